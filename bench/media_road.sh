#!/usr/bin/env bash
# The media road's peak memory between two accounts: a fresh local backend in
# build-release/devbackend-media, the bench against it, then the backend stopped.
#   bench/media_road.sh
# Measure on the plain optimized build (VELM_BUILD_DIR, default build-release/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELM_BUILD_DIR:-$root/build-release}
dir=$build/devbackend-media
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELM_SANITIZE=OFF -DVELM_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${VELM_JOBS:-2}" --target velm_devserver bench_media_road_bench >/dev/null
trap '"$root/scripts/devbackend" stop --dir "$dir"' EXIT
"$root/scripts/devbackend" start --fresh --dir "$dir" --server "$build/velm_devserver" >/dev/null
"$build/bench_media_road_bench" "$dir"
