#!/usr/bin/env bash
# Profile-guided Release build of the libraries, with the benchmarks, in one folder: an
# instrumented build, a training run, and the build optimised with its profile.
#   scripts/pgo_build.sh [BUILD_DIR]        (default: build-bench-pgo)
# The training run is the SDK's kept clients of the call-cost benchmark over loopback:
# standard, streamed and tool-calling calls of both APIs, as a service that keeps its clients
# makes them. PGO_TRAIN_FILTER replaces it (a --benchmark_filter pattern).
set -euo pipefail
cd "$(dirname "$0")/.."
DIR=${1:-build-bench-pgo}
JOBS=${JOBS:-$(nproc)}
mkdir -p "$DIR"
PROFILE="$(cd "$DIR" && pwd)/pgo-profile"
common=(-S . -B "$DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQORV_BUILD_BENCH=ON
        -DQORV_BUILD_EXAMPLES=OFF "-DQORV_PGO_DIR=$PROFILE")
# Counts add up over runs: a profile of older code would only be partly used.
rm -rf "$PROFILE"
cmake "${common[@]}" -DQORV_PGO=GENERATE >/dev/null
cmake --build "$DIR" -j "$JOBS" --target bench_call_cost_bench
CALL_COST_MIN_TIME=0.2 "$DIR/bench_call_cost_bench" \
  --benchmark_filter="${PGO_TRAIN_FILTER:-BM_SdkPersistent/}" >/dev/null
cmake "${common[@]}" -DQORV_PGO=USE >/dev/null
cmake --build "$DIR" -j "$JOBS" --target bench_call_cost_bench
