#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (skips what is present),
# then configures the build tree.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build ccache lld pkg-config git
  clang-16 libclang-rt-16-dev lld-16
  libboost1.81-dev libboost-url1.81-dev libssl-dev openssl
  nlohmann-json3-dev
  libmagic-dev
  libavformat-dev libavcodec-dev libavdevice-dev libswresample-dev libswscale-dev libsoxr-dev
  libstb-dev libjpeg-dev libwebp-dev
  libzip-dev libyaml-cpp-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev
  libicu-dev
  libpcre2-dev libre2-dev
  libspdlog-dev libfmt-dev
  alsa-utils portaudio19-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  curl python3 python3-jinja2 python3-jsonschema python3-aiohttp python3-websockets
  json-schema-test-suite ffmpeg sox
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi

BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQORV_SANITIZE=ON -DQORV_WERROR=ON
