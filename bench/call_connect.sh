#!/usr/bin/env bash
# The call connect run: two of the program's call connections from offer to connected on
# loopback, beside two raw webrtcbin pipelines, interleaved; then a call of two engines whose
# addresses change under it, in a network namespace of its own (unshare -rn): the time from
# the change to both sides connected again. No backend needed.
#   bench/call_connect.sh [runs]
# VELM_BUILD_DIR names the build (default build-release/, configured with the benchmarks on).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELM_BUILD_DIR:-$root/build-release}
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELM_SANITIZE=OFF -DVELM_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${VELM_JOBS:-2}" --target bench_call_connect_bench >/dev/null
"$build/bench_call_connect_bench" "${1:-7}"
