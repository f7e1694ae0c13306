#!/usr/bin/env bash
# The hostile load run: a fresh local backend in build-release/devbackend-hostile, the load
# program against it (1100 held sockets, 10000 private joins, 1000 channels by default), then
# the backend stopped. Prints the figures.
#   bench/hostile_load.sh [held sockets] [private joins] [channels]
# Measure on the plain optimized build (VELM_BUILD_DIR, default build-release/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELM_BUILD_DIR:-$root/build-release}
dir=$build/devbackend-hostile
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELM_SANITIZE=OFF -DVELM_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${VELM_JOBS:-3}" --target velm_devserver bench_hostile_load_bench >/dev/null
trap '"$root/scripts/devbackend" stop --dir "$dir"' EXIT
"$root/scripts/devbackend" start --fresh --dir "$dir" --server "$build/velm_devserver" \
  --extra-sql "$root/tests/backend/sql" >/dev/null
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
"$build/bench_hostile_load_bench" "$dir" "${1:-1100}" "${2:-10000}" "${3:-1000}"
