#!/usr/bin/env bash
# The call connect run: two of the program's call connections from offer to connected on
# loopback, beside two raw webrtcbin pipelines, interleaved. No backend needed.
#   bench/call_connect.sh [runs]
# VELM_BUILD_DIR names the build (default build-release/, configured with the benchmarks on).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELM_BUILD_DIR:-$root/build-release}
cmake --build "$build" -j "${VELM_JOBS:-2}" --target bench_call_connect_bench >/dev/null
"$build/bench_call_connect_bench" "${1:-7}"
