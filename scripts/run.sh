#!/bin/sh
# Installs what the project needs, builds the server and runs it on port 8080.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
exec build/vesk -port 8080 -binDir "$PWD/build/tools" "$@"
