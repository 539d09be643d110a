#!/usr/bin/env bash
# Checks the tree, configures (if needed), builds with ASan and UBSan and runs every test
# through CTest. Extra arguments go to ctest (for example: -L qorv_core); without any, the
# consumer project is built both ways and the core tests run again under ThreadSanitizer.
# Prints the build and test times at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}

build_seconds=0
test_seconds=0
# timed build|test COMMAND...: runs COMMAND, adding its wall time to that account.
timed() {
  local account=$1 start=$EPOCHREALTIME
  shift
  local status=0
  "$@" || status=$?
  local spent
  spent=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
  if [ "$account" = build ]; then
    build_seconds=$(awk -v a="$build_seconds" -v b="$spent" 'BEGIN { printf "%.1f", a + b }')
  else
    test_seconds=$(awk -v a="$test_seconds" -v b="$spent" 'BEGIN { printf "%.1f", a + b }')
  fi
  return $status
}
report() {
  # `times` in a pipeline or $(...) would report a subshell's children: write it to a file.
  local file cpu
  file=$(mktemp)
  times >"$file"
  cpu=$(tail -1 "$file" | awk '{ print $1 " user, " $2 " sys" }')
  rm -f "$file"
  echo "test.sh: build ${build_seconds} s, test ${test_seconds} s (wall); CPU of all steps: ${cpu}"
}
trap report EXIT

# The g++ 12 coroutine fault: no braced temporary inside an awaited expression.
python3 scripts/check_co_await.py --self-test >/dev/null
python3 scripts/check_co_await.py
# The usage examples of the public headers compile (one compiler process, -fsyntax-only).
timed build python3 scripts/check_header_examples.py

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  timed build cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQORV_SANITIZE=ON \
    -DQORV_WERROR=ON
fi
timed build cmake --build "$BUILD_DIR" -j "$JOBS"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
timed test ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 300 "$@"

if [ $# -gt 0 ]; then
  exit 0
fi

# Another project uses the tree: installed package and add_subdirectory.
timed build env BUILD_DIR="$BUILD_DIR" JOBS="$JOBS" bash scripts/consumer_test.sh

# clang 16 (libstdc++) builds the libraries, a core-only consumer and the fuzz entries with
# libFuzzer (the libraries instrumented for it); each entry fuzzes its corpus for
# QORV_FUZZ_SECONDS (default 5), new inputs going to a scratch folder. No clang test build:
# the sanitized g++ build stays the main one. QORV_SKIP_CLANG=1 skips.
if [ "${QORV_SKIP_CLANG:-0}" != 1 ]; then
  CLANG_DIR=${CLANG_BUILD_DIR:-build-clang}
  clang_start=$EPOCHREALTIME
  if [ ! -f "$CLANG_DIR/build.ninja" ]; then
    timed build cmake -S . -B "$CLANG_DIR" -G Ninja -DCMAKE_C_COMPILER=clang-16 \
      -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=Debug -DQORV_WERROR=ON \
      -DQORV_LIBFUZZER=ON -DQORV_BUILD_TESTS=OFF -DQORV_BUILD_EXAMPLES=OFF -DQORV_BUILD_FUZZERS=ON
  fi
  timed build cmake --build "$CLANG_DIR" -j "$JOBS"
  timed build env BUILD_DIR="$CLANG_DIR" JOBS="$JOBS" CONSUMER_WAYS=package-core \
    bash scripts/consumer_test.sh
  fuzz_work="$CLANG_DIR/fuzz-work"
  rm -rf "$fuzz_work"
  for program in "$CLANG_DIR"/fuzz_*; do
    name=${program##*/fuzz_}
    mkdir -p "$fuzz_work/$name/new" "$fuzz_work/$name/artifacts"
    timed test "$program" -max_total_time="${QORV_FUZZ_SECONDS:-5}" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$fuzz_work/$name/artifacts/" \
      "$fuzz_work/$name/new" "tests/fixtures/fuzz/$name" 2>"$fuzz_work/$name/log" ||
      { tail -40 "$fuzz_work/$name/log" >&2; exit 1; }
    echo "fuzz $name: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$fuzz_work/$name/log" |
      grep -o '[0-9]*$') runs"
  done
  echo "test.sh: clang step $(awk -v a="$clang_start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }') s"
fi

# The core library's concurrency primitives also run under ThreadSanitizer (it cannot share
# a build with ASan). Only the core tests and what they link are built. QORV_SKIP_TSAN=1 skips.
if [ "${QORV_SKIP_TSAN:-0}" != 1 ]; then
  TSAN_DIR=${TSAN_BUILD_DIR:-build-tsan}
  if [ ! -f "$TSAN_DIR/build.ninja" ]; then
    timed build cmake -S . -B "$TSAN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQORV_TSAN=ON \
      -DQORV_WERROR=ON -DQORV_BUILD_EXAMPLES=OFF
  fi
  tsan_targets=$(ninja -C "$TSAN_DIR" -t targets all |
    sed -n 's/^\(test_qorv_core[A-Za-z0-9_]*\): CXX_EXECUTABLE.*/\1/p')
  if [ -n "$tsan_targets" ]; then
    # shellcheck disable=SC2086
    timed build cmake --build "$TSAN_DIR" -j "$JOBS" --target $tsan_targets
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
    timed test ctest --test-dir "$TSAN_DIR" --output-on-failure -j "$JOBS" --timeout 300 \
      -L qorv_core
  fi
fi
