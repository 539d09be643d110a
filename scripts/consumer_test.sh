#!/usr/bin/env bash
# Builds and runs tests/consumer, a tiny project of another folder, every way another project
# uses this tree: find_package of the tree installed from BUILD_DIR (cmake --install) with no
# component named and with the core alone, add_subdirectory of the source tree, and a plain
# g++ build through pkg-config. Each consumer makes one model call to a loopback server.
# Needs no network. CONSUMER_WAYS picks some of: package package-core subdirectory pkgconfig.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
WORK=${CONSUMER_DIR:-$BUILD_DIR/consumer}
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
WAYS=${CONSUMER_WAYS:-package package-core subdirectory pkgconfig}
wanted() {
  [[ " $WAYS " == *" $1 "* ]]
}

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  echo "consumer: $BUILD_DIR is not configured (run scripts/setup.sh or scripts/test.sh)" >&2
  exit 1
fi

# The consumer's own unit goes through the same compiler cache as the tree.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER="cmake;-E;env;CCACHE_BASEDIR=$ROOT;CCACHE_NOHASHDIR=true;CCACHE_DEPEND=true;ccache")
fi
# The add_subdirectory build uses BUILD_DIR's options and sits beside it, so its library
# units are the very commands BUILD_DIR compiled (same flags, same paths relative to the
# build folder) and come from the compiler cache instead of being compiled a second time.
option_of() {
  sed -n "s/^$1:[A-Z]*=//p" "$BUILD_DIR/CMakeCache.txt"
}
SUB_DIR=$(dirname "$BUILD_DIR")/$(basename "$BUILD_DIR")-consumer
subdirectory_options=(
  -DCMAKE_BUILD_TYPE="$(option_of CMAKE_BUILD_TYPE)"
  -DQORV_SANITIZE="$(option_of QORV_SANITIZE)" -DQORV_TSAN="$(option_of QORV_TSAN)"
  -DQORV_WERROR="$(option_of QORV_WERROR)" -DQORV_CCACHE=ON
)
# A consumer compiled by the sanitized tree's compiler is linked with the same sanitizers.
CXX_BIN=$(option_of CMAKE_CXX_COMPILER)

# The model server every consumer calls.
port_file="$WORK/server.port"
rm -f "$port_file"
python3 tests/consumer/loopback_server.py --port-file "$port_file" &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [ -s "$port_file" ] && break
  sleep 0.1
done
[ -s "$port_file" ] || { echo "consumer: the loopback server did not start" >&2; exit 1; }
BASE_URL="http://127.0.0.1:$(cat "$port_file")/v1"

seconds_since() {
  awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }'
}

way_start=$EPOCHREALTIME
# took WHAT: the wall time since the previous step, so a slow way shows in CI's log.
took() {
  echo "consumer: $1 took $(seconds_since "$way_start") s"
  way_start=$EPOCHREALTIME
}

echo "consumer: installed package"
rm -rf "$WORK/prefix" "$WORK/package" "$WORK/package-core" "$WORK/pkgconfig"
library_targets=$(ninja -C "$BUILD_DIR" -t targets all |
  sed -n 's/^\(qorv_[a-z_]*\): phony$/\1/p' | grep -v -e '^qorv_test')
# shellcheck disable=SC2086
cmake --build "$BUILD_DIR" -j "$JOBS" --target $library_targets
cmake --install "$BUILD_DIR" --prefix "$WORK/prefix" >/dev/null

# Nothing of the source tree may leak into the package: its targets name only installed paths.
if grep -rqF "$ROOT/" "$WORK/prefix/lib/cmake/qorv_inference" "$WORK/prefix/lib/pkgconfig"; then
  echo "consumer: the installed package names the source tree:" >&2
  grep -rnF "$ROOT/" "$WORK/prefix/lib/cmake/qorv_inference" "$WORK/prefix/lib/pkgconfig" >&2
  exit 1
fi
took "build and install"

# Each way is a function run in a process of its own (see the end): the ways are
# independent once the package is installed, and run side by side.

# No component named: everything, as before components existed.
way_package() {
  local start=$EPOCHREALTIME
  cmake -S tests/consumer -B "$WORK/package" -G Ninja -DQORV_CONSUMER_MODE=package \
    -DCMAKE_PREFIX_PATH="$WORK/prefix" -DCMAKE_CXX_COMPILER="$CXX_BIN" "${launcher[@]}" >/dev/null
  echo "consumer: package, all components: configured in $(seconds_since "$start") s"
  cmake --build "$WORK/package" -j "$JOBS"
  "$WORK/package/consumer" "$BASE_URL"
}

# The core alone must not look for the components' libraries: the configure trace shows
# every pkg-config module asked for and every file read.
way_package_core() {
  local start=$EPOCHREALTIME media_reads pattern heavy
  cmake -S tests/consumer -B "$WORK/package-core" -G Ninja -DQORV_CONSUMER_MODE=package \
    -DQORV_CONSUMER_COMPONENTS=core -DCMAKE_PREFIX_PATH="$WORK/prefix" \
    -DCMAKE_CXX_COMPILER="$CXX_BIN" "${launcher[@]}" \
    --trace-expand --trace-redirect="$WORK/package-core.trace" >/dev/null
  echo "consumer: package, core only: configured in $(seconds_since "$start") s (traced)"
  pattern='pkg_check_modules\(.*(libav|libsw|stb|libjpeg|libwebp|soxr|grpc|protobuf|portaudio)'
  media_reads=$(grep -E "$pattern" "$WORK/package-core.trace" || true)
  # gRPC and protobuf through CMake's own lookups too: a find_package or find_dependency of
  # them, or any of their package files read.
  media_reads+=$(grep -iE '(find_package|find_dependency)\( *(grpc|protobuf)\b' \
    "$WORK/package-core.trace" || true)
  media_reads+=$(grep -iE '^[^(]*(grpc[a-z-]*config|protobuf[a-z-]*config|findprotobuf|findgrpc)[a-z-]*\.cmake\(' \
    "$WORK/package-core.trace" || true)
  media_reads+=$(grep -E 'qorv_inference-[a-z]+-targets\.cmake' "$WORK/package-core.trace" |
    grep -v 'qorv_inference-core-targets' || true)
  if [ -n "$media_reads" ]; then
    echo "consumer: the core-only package looked for a component's dependencies:" >&2
    echo "$media_reads" | head -20 >&2
    exit 1
  fi
  cmake --build "$WORK/package-core" -j "$JOBS"
  "$WORK/package-core/consumer" "$BASE_URL"
  # The public headers the consumer includes bring no Beast, OpenSSL, FFmpeg, image library
  # or gRPC header with them (the awaitable's Asio headers only).
  heavy=$("$CXX_BIN" -std=c++20 -fsyntax-only -H -I"$WORK/prefix/include/qorv_inference" \
    -DBOOST_ASIO_HAS_CO_AWAIT tests/consumer/main.cpp 2>&1 |
    sed "s|$WORK/prefix/include/qorv_inference/||" |
    grep -E '^\.+ .*(boost/beast|openssl/|libav|libsw|stb/|jpeglib|webp/|grpc|google/protobuf|portaudio)' || true)
  if [ -n "$heavy" ]; then
    echo "consumer: a public header includes an implementation library's header:" >&2
    echo "$heavy" | head -20 >&2
    exit 1
  fi
  if ldd "$WORK/package-core/consumer" | grep -E 'libav|libsw|libjpeg|libwebp|libstb|grpc|protobuf|portaudio'; then
    echo "consumer: the core-only consumer loads a component's libraries" >&2
    exit 1
  fi
  # Each component's entry class (the content policy's image and audio constraints, the xAI
  # invoker, every realtime session) links with the core alone and raises the
  # missing-package error naming its extra; nothing of a component comes with them.
  if ! "$WORK/package-core/entry_classes"; then
    echo "consumer: a core-only program cannot use a component's entry class as documented" >&2
    exit 1
  fi
  if ldd "$WORK/package-core/entry_classes" | grep -E 'libav|libsw|libjpeg|libwebp|libstb|grpc|protobuf|portaudio'; then
    echo "consumer: the core-only entry classes load a component's libraries" >&2
    exit 1
  fi
}

way_subdirectory() {
  echo "consumer: add_subdirectory"
  cmake -S tests/consumer -B "$SUB_DIR" -G Ninja -DQORV_CONSUMER_MODE=subdirectory \
    -DQORV_CONSUMER_SOURCE="$ROOT" "${subdirectory_options[@]}" "${launcher[@]}" >/dev/null
  cmake --build "$SUB_DIR" -j "$JOBS" --target consumer
  "$SUB_DIR/consumer" "$BASE_URL"
}

way_pkgconfig() {
  local core_requires
  echo "consumer: pkg-config"
  export PKG_CONFIG_PATH="$WORK/prefix/lib/pkgconfig"
  # The core's .pc names no component's module, so a core-only build never probes gRPC.
  core_requires=$(pkg-config --print-requires qorv_inference-core)
  if grep -E 'libav|libsw|stb|libjpeg|libwebp|soxr|grpc|protobuf|portaudio' <<<"$core_requires"; then
    echo "consumer: qorv_inference-core.pc requires a component's module" >&2
    exit 1
  fi
  # The README's line for the core, as written, then the module with every component.
  # shellcheck disable=SC2046
  "$CXX_BIN" -std=c++20 tests/consumer/main.cpp -o "$WORK/pkgconfig-core-consumer" \
    $(pkg-config --cflags --libs qorv_inference-core)
  "$WORK/pkgconfig-core-consumer" "$BASE_URL"
  # shellcheck disable=SC2046
  "$CXX_BIN" -std=c++20 tests/consumer/main.cpp -o "$WORK/pkgconfig-consumer" \
    $(pkg-config --cflags --libs qorv_inference)
  "$WORK/pkgconfig-consumer" "$BASE_URL"
}

# All wanted ways at once, each with its own log, printed in order when it is done.
declare -A way_pid
for way in package package-core subdirectory pkgconfig; do
  wanted "$way" || continue
  ( way_start=$EPOCHREALTIME
    "way_${way//-/_}"
    took "$way" ) >"$WORK/way-$way.log" 2>&1 &
  way_pid[$way]=$!
done
failed_ways=()
for way in package package-core subdirectory pkgconfig; do
  [ -n "${way_pid[$way]:-}" ] || continue
  status=0
  wait "${way_pid[$way]}" || status=$?
  cat "$WORK/way-$way.log"
  if [ "$status" -ne 0 ]; then
    echo "consumer: $way FAILED ($status)" >&2
    failed_ways+=("$way")
  fi
done
if [ ${#failed_ways[@]} -gt 0 ]; then
  echo "consumer: failed: ${failed_ways[*]}" >&2
  exit 1
fi
echo "consumer: built and ran: $WAYS"
