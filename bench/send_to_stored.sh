#!/usr/bin/env bash
# The send-to-stored latency run: a fresh local backend in build-release/devbackend-latency,
# the bench against it, then the backend stopped. Prints the figures.
#   bench/send_to_stored.sh [samples]
# Measure on the plain optimized build (VELM_BUILD_DIR, default build-release/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELM_BUILD_DIR:-$root/build-release}
dir=$build/devbackend-latency
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELM_SANITIZE=OFF -DVELM_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${VELM_JOBS:-3}" --target velm_devserver bench_send_to_stored_bench >/dev/null
trap '"$root/scripts/devbackend" stop --dir "$dir"' EXIT
"$root/scripts/devbackend" start --fresh --dir "$dir" --server "$build/velm_devserver" >/dev/null
"$build/bench_send_to_stored_bench" "$dir" "${1:-200}"
