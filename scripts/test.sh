#!/usr/bin/env bash
# Checks the tree, builds every configuration, then runs every test. Extra arguments go to
# ctest (for example: -L qorv_core) and limit the run to the main build and its tests; without
# any, the consumer project is built every way, the clang tree's fuzz entries run, and the core
# tests run again under ThreadSanitizer.
#
# Every build comes before the first test, and a failed stage does not stop the ones after it
# (a test stage whose build failed is skipped): a failed run still fills the compiler cache, so
# the next clone compiles only what changed. Each stage prints its wall and CPU time and its
# compiler-cache hits; the run ends with a table of the stages and ctest's closing line of the
# main tests, and exits non-zero when any stage failed.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
# One test more than there are jobs: many suites spend part of their time waiting on their
# loopback peers, and the longest ones (tests/suite_costs.txt) start first.
TEST_JOBS=${TEST_JOBS:-$((JOBS + 1))}
CLANG_DIR=${CLANG_BUILD_DIR:-build-clang}
TSAN_DIR=${TSAN_BUILD_DIR:-build-tsan}
FULL=1
[ $# -gt 0 ] && FULL=0
RUN_CLANG=$FULL
[ "${QORV_SKIP_CLANG:-0}" = 1 ] && RUN_CLANG=0
RUN_TSAN=$FULL
[ "${QORV_SKIP_TSAN:-0}" = 1 ] && RUN_TSAN=0

# Compiles at once (CMake's QORV_COMPILE_JOBS): JOBS, but at most one per 3.5 GiB of memory.
# g++'s collection floor per compile (QORV_GCC_GC_HEAP_MB): half the memory per compile, at
# most 4 GiB, so the compiles at their peak still fit.
MEMORY_MB=$(awk '/^MemTotal:/ { print int($2 / 1024) }' /proc/meminfo)
COMPILE_JOBS=${COMPILE_JOBS:-$(( MEMORY_MB / 3584 < JOBS ? MEMORY_MB / 3584 : JOBS ))}
[ "$COMPILE_JOBS" -ge 1 ] || COMPILE_JOBS=1
if [ -z "${QORV_GCC_GC_HEAP_MB+set}" ]; then
  QORV_GCC_GC_HEAP_MB=$(( MEMORY_MB / COMPILE_JOBS / 2 > 4096 ? 4096 : MEMORY_MB / COMPILE_JOBS / 2 ))
fi
export QORV_GCC_GC_HEAP_MB
# glibc's malloc asks for transparent huge pages (where the kernel gives them on request):
# a compile of this tree allocates gigabytes, and g++ runs about 5 % faster with fewer TLB
# misses and page faults. The sanitized programs bring their own allocator.
export GLIBC_TUNABLES=${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
run_start=$EPOCHREALTIME
summary=()
failed=()
declare -A stage_ok

# children_cpu VAR: sets VAR to the user and sys CPU seconds of this shell's finished children
# so far. `times` in a pipeline or $(...) would report a subshell's children, so it runs here
# and writes to a file.
children_cpu() {
  times >"$WORK/times"
  printf -v "$1" '%s' "$(tail -1 "$WORK/times" | awk '
    function secs(t,  m) { m = t; sub(/m.*/, "", m); sub(/^[0-9]+m/, "", t); sub(/s$/, "", t); return m * 60 + t }
    { printf "%.1f %.1f", secs($1), secs($2) }')"
}

# stage NAME COMMAND...: runs COMMAND with its own compiler-cache statistics log and records
# how it went. Returns COMMAND's status.
stage() {
  local name=$1
  shift
  local log="$WORK/ccache-${name//[^A-Za-z0-9]/_}.log"
  local cpu_before wall_start status=0
  children_cpu cpu_before
  wall_start=$EPOCHREALTIME
  echo "=== stage $name"
  CCACHE_STATSLOG=$log "$@" || status=$?
  local wall cpu_after user sys cache="no compiles"
  wall=$(awk -v a="$wall_start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
  children_cpu cpu_after
  read -r user sys < <(awk -v b="$cpu_before" -v a="$cpu_after" 'BEGIN {
    split(b, x, " "); split(a, y, " "); printf "%.1f %.1f", y[1] - x[1], y[2] - x[2] }')
  if [ -s "$log" ] && command -v ccache >/dev/null; then
    cache=$(CCACHE_STATSLOG=$log ccache --show-log-stats 2>/dev/null | awk '
      /^ *Hits:/ && !h { h = $2; n = $4; h_seen = 1 }
      END { if (h_seen) printf "cache %d/%d hits (%.0f%%)", h, n, n ? 100 * h / n : 100 }')
    [ -n "$cache" ] || cache="no compiles"
  fi
  local verdict=ok
  if [ "$status" -ne 0 ]; then
    verdict="FAILED ($status)"
    failed+=("$name")
    stage_ok[$name]=0
  else
    stage_ok[$name]=1
  fi
  local line
  line=$(printf '%-22s %-11s wall %7.1f s   CPU %7.1f s (user %.1f, sys %.1f)   %s' \
    "$name" "$verdict" "$wall" "$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')" \
    "$user" "$sys" "$cache")
  summary+=("$line")
  echo "=== $line"
  return "$status"
}

# skip NAME WHY: a stage that cannot run because what it needs failed.
skip() {
  summary+=("$(printf '%-22s %-11s (%s)' "$1" skipped "$2")")
  failed+=("$1")
  echo "=== stage $1 skipped: $2"
}

# configure DIR ARGS... [-- NAME=VALUE...]: configures DIR with ARGS and the settings after
# "--" when it is not configured yet. A tree configured before (scripts/setup.sh configures
# the main tree without this script's settings) gets only the settings that differ, and
# cmake runs only then: ARGS may name the compiler, which a configured tree must not be
# given again.
configure() {
  local dir=$1 args=() settings=() setting stale=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do args+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  for setting in "$@"; do settings+=("-D$setting"); done
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja "${args[@]}" "${settings[@]}"
    return
  fi
  for setting in "$@"; do
    grep -qxE "${setting%%=*}:[A-Z]+=${setting#*=}" "$dir/CMakeCache.txt" || stale+=("-D$setting")
  done
  [ ${#stale[@]} -eq 0 ] || cmake -S . -B "$dir" "${stale[@]}"
}

build_main() {
  configure "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Debug -DQORV_SANITIZE=ON -DQORV_WERROR=ON \
    -- QORV_GCC_GC_HEAP_MB="$QORV_GCC_GC_HEAP_MB" QORV_COMPILE_JOBS="$COMPILE_JOBS" &&
    cmake --build "$BUILD_DIR" -j "$JOBS"
}

# clang 16 (libstdc++) builds the core libraries and the fuzz entries with libFuzzer (the
# libraries instrumented for it), without debug information: what the fuzz entries and the
# core-only consumer link, no component. No clang test build: the sanitized g++ build stays
# the main one.
build_clang() {
  configure "$CLANG_DIR" -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DCMAKE_BUILD_TYPE=Debug -DQORV_WERROR=ON -DQORV_DEBUG_INFO=OFF -DQORV_LIBFUZZER=ON \
    -DQORV_WITH_COMPONENTS=OFF -DQORV_BUILD_TESTS=OFF -DQORV_BUILD_EXAMPLES=OFF \
    -DQORV_BUILD_FUZZERS=ON -- QORV_COMPILE_JOBS="$COMPILE_JOBS" &&
    cmake --build "$CLANG_DIR" -j "$JOBS"
}

# ThreadSanitizer cannot share a build with ASan: only the core tests and what they link.
build_tsan() {
  configure "$TSAN_DIR" -DCMAKE_BUILD_TYPE=Debug -DQORV_TSAN=ON -DQORV_WERROR=ON \
    -DQORV_DEBUG_INFO=OFF -DQORV_BUILD_EXAMPLES=OFF \
    -- QORV_GCC_GC_HEAP_MB="$QORV_GCC_GC_HEAP_MB" QORV_COMPILE_JOBS="$COMPILE_JOBS" || return
  local targets
  targets=$(ninja -C "$TSAN_DIR" -t targets all |
    sed -n 's/^\(test_qorv_core[A-Za-z0-9_]*\): CXX_EXECUTABLE.*/\1/p')
  [ -n "$targets" ] || { echo "test.sh: no qorv_core test target in $TSAN_DIR" >&2; return 1; }
  # shellcheck disable=SC2086
  cmake --build "$TSAN_DIR" -j "$JOBS" --target $targets
}

ctest_main() {
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$TEST_JOBS" --timeout 300 "$@" |
    tee "$WORK/ctest-main.out"
}

# Each fuzz entry runs for a fixed time, so JOBS of them run at once (one core each).
fuzz_one() {
  local program=$1 fuzz_work=$2 name
  name=${program##*/fuzz_}
  mkdir -p "$fuzz_work/$name/new" "$fuzz_work/$name/artifacts"
  if ! "$program" -max_total_time="${QORV_FUZZ_SECONDS:-5}" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$fuzz_work/$name/artifacts/" \
      "$fuzz_work/$name/new" "tests/fixtures/fuzz/$name" 2>"$fuzz_work/$name/log"; then
    { echo "fuzz $name FAILED:"; tail -40 "$fuzz_work/$name/log"; } >&2
    return 1
  fi
  echo "fuzz $name: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$fuzz_work/$name/log" |
    grep -o '[0-9]*$') runs"
}

fuzz_all() {
  local fuzz_work="$CLANG_DIR/fuzz-work" program status=0 running=0
  rm -rf "$fuzz_work"
  for program in "$CLANG_DIR"/fuzz_*; do
    if [ "$running" -ge "$JOBS" ]; then
      wait -n || status=1
      running=$((running - 1))
    fi
    fuzz_one "$program" "$fuzz_work" &
    running=$((running + 1))
  done
  while [ "$running" -gt 0 ]; do
    wait -n || status=1
    running=$((running - 1))
  done
  return "$status"
}

ctest_tsan() {
  TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
    ctest --test-dir "$TSAN_DIR" --output-on-failure -j "$TEST_JOBS" --timeout 300 -L qorv_core
}

# --- checks -----------------------------------------------------------------------------------
# The g++ 12 coroutine fault: no braced temporary inside an awaited expression.
stage check-co-await sh -c 'python3 scripts/check_co_await.py --self-test >/dev/null &&
  python3 scripts/check_co_await.py'
# Includes point down the layer order (the table is in the script).
stage check-layers sh -c 'python3 scripts/check_layers.py --self-test >/dev/null &&
  python3 scripts/check_layers.py'

# --- every build ------------------------------------------------------------------------------
stage build-main build_main
if [ "$FULL" = 1 ]; then
  # The usage examples of the public headers compile; those of the components, processors
  # and invokers run against the main build.
  if [ "${stage_ok[build-main]}" = 1 ]; then
    stage header-examples python3 scripts/check_header_examples.py -j "$JOBS" --build "$BUILD_DIR"
  else
    stage header-examples python3 scripts/check_header_examples.py -j "$JOBS" --no-run
  fi
fi
[ "$RUN_CLANG" = 1 ] && stage build-clang build_clang
[ "$RUN_TSAN" = 1 ] && stage build-tsan build_tsan

# --- every test -------------------------------------------------------------------------------
if [ "${stage_ok[build-main]}" = 1 ]; then
  stage test-main ctest_main "$@"
else
  skip test-main "build-main failed"
fi
if [ "$FULL" = 1 ]; then
  # Another project uses the tree: installed package, add_subdirectory and pkg-config.
  if [ "${stage_ok[build-main]}" = 1 ]; then
    stage consumer env BUILD_DIR="$BUILD_DIR" JOBS="$JOBS" bash scripts/consumer_test.sh
  else
    skip consumer "build-main failed"
  fi
fi
if [ "$RUN_CLANG" = 1 ]; then
  if [ "${stage_ok[build-clang]}" = 1 ]; then
    stage consumer-clang env BUILD_DIR="$CLANG_DIR" JOBS="$JOBS" CONSUMER_WAYS=package-core \
      bash scripts/consumer_test.sh
    stage fuzz fuzz_all
  else
    skip consumer-clang "build-clang failed"
    skip fuzz "build-clang failed"
  fi
fi
if [ "$RUN_TSAN" = 1 ]; then
  if [ "${stage_ok[build-tsan]}" = 1 ]; then
    stage test-tsan ctest_tsan
  else
    skip test-tsan "build-tsan failed"
  fi
fi

# --- summary ----------------------------------------------------------------------------------
echo
echo "test.sh: stages (wall, CPU of the stage's commands, compiler-cache hits of its compiles)"
for line in "${summary[@]}"; do echo "  $line"; done
children_cpu total_cpu
echo "test.sh: total wall $(awk -v a="$run_start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }') s, CPU $(echo "$total_cpu" | awk '{ printf "%.1f s (user %.1f, sys %.1f)", $1 + $2, $1, $2 }'), ${JOBS} jobs"
status=0
if [ ${#failed[@]} -gt 0 ]; then
  echo "test.sh: FAILED: ${failed[*]}"
  status=1
fi
# The main tests' closing line comes last.
if [ -s "$WORK/ctest-main.out" ]; then
  grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$WORK/ctest-main.out" | tail -1
fi
exit "$status"
