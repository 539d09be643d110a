#!/usr/bin/env bash
# Builds and runs tests/consumer, a tiny project of another folder, both ways another project
# uses this tree: find_package of the tree installed from BUILD_DIR (cmake --install), and
# add_subdirectory of the source tree. Needs no network.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
WORK=${CONSUMER_DIR:-$BUILD_DIR/consumer}
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  echo "consumer: $BUILD_DIR is not configured (run scripts/setup.sh or scripts/test.sh)" >&2
  exit 1
fi

# The consumer's own unit goes through the same compiler cache as the tree.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER="cmake;-E;env;CCACHE_BASEDIR=$ROOT;CCACHE_NOHASHDIR=true;ccache")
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

echo "consumer: installed package"
rm -rf "$WORK/prefix" "$WORK/package"
cmake --build "$BUILD_DIR" -j "$JOBS" --target qorv_inference
cmake --install "$BUILD_DIR" --prefix "$WORK/prefix" >/dev/null
cmake -S tests/consumer -B "$WORK/package" -G Ninja -DQORV_CONSUMER_MODE=package \
  -DCMAKE_PREFIX_PATH="$WORK/prefix" "${launcher[@]}" >/dev/null
cmake --build "$WORK/package" -j "$JOBS"
"$WORK/package/consumer"

# Nothing of the source tree may leak into the package: its targets name only installed paths.
if grep -rqF "$ROOT/" "$WORK/prefix/lib/cmake/qorv_inference"; then
  echo "consumer: the installed package names the source tree:" >&2
  grep -rnF "$ROOT/" "$WORK/prefix/lib/cmake/qorv_inference" >&2
  exit 1
fi

echo "consumer: add_subdirectory"
cmake -S tests/consumer -B "$SUB_DIR" -G Ninja -DQORV_CONSUMER_MODE=subdirectory \
  -DQORV_CONSUMER_SOURCE="$ROOT" "${subdirectory_options[@]}" "${launcher[@]}" >/dev/null
cmake --build "$SUB_DIR" -j "$JOBS" --target consumer
"$SUB_DIR/consumer"
echo "consumer: both ways built and ran"
