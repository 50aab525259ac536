# Shared by run.sh and load.sh: builds the server, the tools and the helper, and starts
# and stops the server on a free port. Sourced; expects $root (the source tree).
build=${BUILD_DIR:-$root/build}
helper_build=$build/bench-pipeline
helper=$helper_build/pipeline_bench
tools=$build/tools

build_all() {
  cmake -S "$root" -B "$build" >/dev/null
  cmake --build "$build" --target vesk cjpeg-mod pngquant-mod -j"$(nproc)" >/dev/null
  cmake -S "$root/bench/pipeline" -B "$helper_build" >/dev/null
  cmake --build "$helper_build" -j"$(nproc)" >/dev/null
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# start_server CACHE_DIR LOG: sets $server_pid and $port, waits for /info.
start_server() {
  port=$(free_port)
  "$build/vesk" -port "$port" -binDir "$tools" -cacheDir "$1" >"$2" 2>&1 &
  server_pid=$!
  i=0
  until curl -fs "http://127.0.0.1:$port/info" >/dev/null 2>&1; do
    i=$((i + 1))
    if [ $i -gt 300 ] || ! kill -0 "$server_pid" 2>/dev/null; then
      echo "server did not start; see $2" >&2
      exit 1
    fi
    sleep 0.05
  done
}

stop_server() {
  if [ -n "${server_pid:-}" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}

peak_memory() {
  grep VmHWM "/proc/$1/status" | awk '{print $2 " " $3}'
}
