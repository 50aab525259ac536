#!/bin/sh
# chain.sh TOOLS_DIR CHAIN FILE: runs one format's optimiser chain on FILE in place, with
# the command lines the server uses, and nothing else (no backup, no bookkeeping).
set -eu
tools=$1 chain=$2 f=$3
case $chain in
  png)         "$tools/pngquant-mod" "$f" "--output=$f" --quality=10-98 -f && "$tools/advpng" -z -3 "$f" >/dev/null ;;
  png-profile) "$tools/pngquant-mod" "$f" "--output=$f" --quality=10-98 -f && "$tools/advdef" -z -3 "$f" >/dev/null ;;
  jpg)         "$tools/cjpeg-mod" -optimize -quality 67 -sample 1x1 -quant-table 3 "$f" >"$f.tmp" && mv "$f.tmp" "$f" ;;
  gif)         "$tools/gifsicle" -O5 --lossy=30 -o "$f" "$f" ;;
  *)           echo "unknown chain $chain" >&2; exit 2 ;;
esac
