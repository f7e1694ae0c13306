#!/usr/bin/env bash
# The realtime load run: a fresh local backend in build/devbackend-load, the load program
# against it (200 clients by default), then the backend stopped. Prints the figures.
#   bench/realtime_load.sh [clients] [rows]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELM_BUILD_DIR:-$root/build}
dir=$build/devbackend-load
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELM_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${VELM_JOBS:-3}" --target velm_devserver bench_realtime_load_bench >/dev/null
trap '"$root/scripts/devbackend" stop --dir "$dir"' EXIT
"$root/scripts/devbackend" start --fresh --dir "$dir" --server "$build/velm_devserver" \
  --extra-sql "$root/tests/backend/sql" >/dev/null
ulimit -n 4096 2>/dev/null || true
"$build/bench_realtime_load_bench" "$dir" "${1:-200}" "${2:-400}"
