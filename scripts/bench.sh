#!/usr/bin/env bash
# Builds the benchmarks in Release (no sanitizers) in their own build folder and runs them.
# Arguments go to every benchmark program (for example: --benchmark_filter=Dumps).
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH_DIR=${BENCH_BUILD_DIR:-build-bench}
JOBS=${JOBS:-$(nproc)}
if [ ! -f "$BENCH_DIR/build.ninja" ]; then
  cmake -S . -B "$BENCH_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQORV_BUILD_BENCH=ON \
    -DQORV_BUILD_EXAMPLES=OFF
fi
targets=$(ninja -C "$BENCH_DIR" -t targets all |
  sed -n 's/^\(bench_[A-Za-z0-9_]*\): CXX_EXECUTABLE.*/\1/p')
if [ -z "$targets" ]; then
  echo "bench: no benchmarks (is libbenchmark-dev installed?)" >&2
  exit 1
fi
# shellcheck disable=SC2086
cmake --build "$BENCH_DIR" -j "$JOBS" --target $targets
# Interleaved repetitions of the call-cost benchmark built in folder $1, then the medians and
# each client's ratio to the raw floor.
call_cost() {
  local dir=$1
  shift
  local out="$dir/call_cost.json"
  "$dir/bench_call_cost_bench" --benchmark_repetitions="${CALL_COST_REPETITIONS:-7}" \
    --benchmark_enable_random_interleaving=true --benchmark_out="$out" \
    --benchmark_out_format=json "$@"
  python3 bench/call_cost_ratios.py "$out"
}
for t in $targets; do
  echo "== $t"
  if [ "$t" = bench_call_cost_bench ]; then
    call_cost "$BENCH_DIR" "$@"
  else
    "$BENCH_DIR/$t" "$@"
  fi
done
# The call cost again with the libraries built from a profile of their own calls
# (scripts/pgo_build.sh; BENCH_PGO=0 skips it).
if [ "${BENCH_PGO:-1}" != 0 ]; then
  PGO_DIR=${BENCH_PGO_BUILD_DIR:-build-bench-pgo}
  scripts/pgo_build.sh "$PGO_DIR"
  echo "== bench_call_cost_bench, profile-guided build ($PGO_DIR)"
  call_cost "$PGO_DIR" "$@"
fi
