#!/usr/bin/env bash
# The school sync run: a fresh local backend in $build/devbackend-school, the bench against
# it, then the backend stopped. Prints the figures.
#   bench/school_sync.sh [rounds]
# VELM_BUILD_DIR names the build (default build-release/, configured with the benchmarks on).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELM_BUILD_DIR:-$root/build-release}
dir=$build/devbackend-school
cmake --build "$build" -j "${VELM_JOBS:-2}" --target velm_devserver bench_school_sync_bench >/dev/null
trap '"$root/scripts/devbackend" stop --dir "$dir"' EXIT
"$root/scripts/devbackend" start --fresh --dir "$dir" --server "$build/velm_devserver" >/dev/null
"$build/bench_school_sync_bench" "$dir" "${1:-5}"
