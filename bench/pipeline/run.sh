#!/bin/sh
# The pipeline benchmark: the time from POST /include to the last outcome event for a
# generated corpus, against the same optimiser chains run directly with nproc+1 parallel
# jobs on a fresh copy of the corpus (the floor for these tools on this machine).
#
#   bench/pipeline/run.sh [runs]     (default 1 run of each; needs the packages of
#                                     scripts/install-deps.sh, curl and python3)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/bench/pipeline
runs=${1:-1}
. "$here/common.sh"

work=$(mktemp -d /tmp/vesk-pipeline.XXXXXX)
trap 'stop_server; rm -rf "$work"' EXIT INT TERM

build_all
"$helper" generate "$work/corpus" ${SMALL:+--small}
jobs=$(($(nproc) + 1))
count=$(wc -l <"$work/corpus/manifest.txt")
bytes=$(du -sb "$work/corpus" | cut -f1)
echo "corpus: $count files, $bytes bytes; $(nproc) processors, floor with $jobs jobs"

for r in $(seq "$runs"); do
  # The floor: the tool chains alone, nproc+1 at a time, in the server's (path) order.
  rm -rf "$work/floor" && cp -r "$work/corpus" "$work/floor"
  start=$(date +%s.%N)
  sort -k2 "$work/floor/manifest.txt" | awk -v d="$work/floor" '{print $1 " " d "/" $2}' |
    xargs -P "$jobs" -n 2 sh "$here/chain.sh" "$tools"
  end=$(date +%s.%N)
  floor=$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}')
  echo "run $r floor wall $floor"
  "$helper" sizes "$work/corpus" "$work/floor" | sed "s/^/run $r floor /"

  # The server, on a fresh copy and an empty cache.
  rm -rf "$work/pics" "$work/cache" && cp -r "$work/corpus" "$work/pics" && rm "$work/pics/manifest.txt"
  start_server "$work/cache" "$work/server.log"
  out=$("$helper" run --port "$port" --dir "$work/pics" --manifest "$work/corpus")
  echo "$out" | sed "s/^/run $r server /"
  echo "run $r server peak memory (VmHWM) $(peak_memory "$server_pid")"
  stop_server
  wall=$(echo "$out" | awk '$1 == "wall" {print $2}')
  echo "run $r ratio server/floor $(awk -v a="$wall" -v b="$floor" 'BEGIN {printf "%.3f", a / b}')"
done
