#!/usr/bin/env bash
# The write path run: a fresh local backend in build-release/devbackend-write, the bench
# against it, then the backend stopped. Prints the figures.
#   bench/backend_write_path.sh [seconds per run]
# Measure on the plain optimized build (VELM_BUILD_DIR, default build-release/); VELM_DEVSERVER
# runs another devserver binary (an older one, to compare).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELM_BUILD_DIR:-$root/build-release}
dir=$build/devbackend-write
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELM_SANITIZE=OFF -DVELM_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${VELM_JOBS:-2}" --target velm_devserver bench_backend_write_path_bench >/dev/null
trap '"$root/scripts/devbackend" stop --dir "$dir"' EXIT
"$root/scripts/devbackend" start --fresh --dir "$dir" --server "${VELM_DEVSERVER:-$build/velm_devserver}" --rate-limit 1000000 >/dev/null
ulimit -n 4096 2>/dev/null || true
"$build/bench_backend_write_path_bench" "$dir" "${1:-15}"
