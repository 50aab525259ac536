#!/bin/sh
# The load check: 200 HTTP clients mix GET /images, GET /image/ID/thumbnail and
# POST /include while a corpus compresses, and 50 WebSocket clients must each receive every
# event. Prints latency percentiles per kind of request; exits non-zero on any error, on a
# missing event or when the compressions do not all end.
#
#   bench/pipeline/load.sh [clients] [websocket-clients]     (default 200 and 50)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/bench/pipeline
clients=${1:-200}
wsclients=${2:-50}
. "$here/common.sh"

work=$(mktemp -d /tmp/vesk-load.XXXXXX)
trap 'stop_server; rm -rf "$work"' EXIT INT TERM

build_all
"$helper" generate "$work/pics" ${SMALL:+--small} >/dev/null
rm "$work/pics/manifest.txt"
# Every connection has a descriptor of its own in the server and here.
ulimit -n 4096 2>/dev/null || true
start_server "$work/cache" "$work/server.log"
status=0
"$helper" load --port "$port" --dir "$work/pics" --clients "$clients" --ws "$wsclients" || status=$?
echo "server peak memory (VmHWM) $(peak_memory "$server_pid")"
exit $status
