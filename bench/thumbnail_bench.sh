#!/bin/sh
# Builds the thumbnail benchmark, makes two 12-megapixel photo-like pictures (JPEG and PNG)
# and times this code's thumbnails against vipsthumbnail and ImageMagick's convert.
# Usage: bench/thumbnail_bench.sh [runs]   (the other programs: bench/install-bench-deps.sh)
set -eu
cd "$(dirname "$0")/.."
runs="${1:-7}"

# The real ImageMagick convert lives in /usr/bin; a different program of that name may
# come first on PATH.
convert=/usr/bin/convert
vips="$(command -v vipsthumbnail || true)"
[ -x "$convert" ] || { echo "no $convert: run bench/install-bench-deps.sh" >&2; exit 1; }
[ -n "$vips" ] || { echo "no vipsthumbnail: run bench/install-bench-deps.sh" >&2; exit 1; }

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target thumbnail_bench -j 2 >/dev/null

work="$(mktemp -d /tmp/thumbnail_bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT
build/bench/thumbnail_bench generate "$work"
echo "load before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
build/bench/thumbnail_bench run --runs "$runs" --vips "$vips" --convert "$convert" --single \
  "$work/photo.jpg" "$work/photo.png"
