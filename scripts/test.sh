#!/usr/bin/env bash
# Configures (if needed), builds with ASan and UBSan, and runs every test through CTest.
# Extra arguments go to ctest (for example: -L qorv_core).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQORV_SANITIZE=ON -DQORV_WERROR=ON
fi
cmake --build "$BUILD_DIR" -j "$JOBS"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$JOBS" --timeout 300 "$@")

# The core library's concurrency primitives also run under ThreadSanitizer (it cannot share
# a build with ASan). Only when the whole suite runs; QORV_SKIP_TSAN=1 skips it.
if [ $# -eq 0 ] && [ "${QORV_SKIP_TSAN:-0}" != 1 ]; then
  TSAN_DIR=${TSAN_BUILD_DIR:-build-tsan}
  if [ ! -f "$TSAN_DIR/build.ninja" ]; then
    cmake -S . -B "$TSAN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQORV_TSAN=ON -DQORV_WERROR=ON \
      -DQORV_BUILD_BENCH=OFF -DQORV_BUILD_EXAMPLES=OFF
  fi
  tsan_targets=$(ninja -C "$TSAN_DIR" -t targets all | sed -n 's/^\(test_qorv_core[A-Za-z0-9_]*\): CXX_EXECUTABLE.*/\1/p')
  if [ -n "$tsan_targets" ]; then
    # shellcheck disable=SC2086
    cmake --build "$TSAN_DIR" -j "$JOBS" --target $tsan_targets
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
    (cd "$TSAN_DIR" && ctest --output-on-failure -j "$JOBS" --timeout 300 -L qorv_core)
  fi
fi
