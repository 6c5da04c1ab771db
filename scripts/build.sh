#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR). Extra arguments go to cmake,
# and giving any configures again, so a changed -D option always takes effect;
# without arguments an already configured directory is only built.
# BUILD_TARGET=name builds that target alone (default: everything).
set -euo pipefail
cd "$(dirname "$0")/.."
"$(dirname "$0")/deps.sh"
# BUILD_ARCH=arm64 cross-builds into build-arm64/ with Debian's cross
# toolchain; its tests run through qemu-user-static.
case ${BUILD_ARCH:-} in
  "" | "$(dpkg --print-architecture)") toolchain=() ;;
  arm64)
    BUILD_DIR=${BUILD_DIR:-build-arm64}
    toolchain=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake")
    ;;
  *) echo "build.sh: BUILD_ARCH=$BUILD_ARCH is not supported (arm64 is)" >&2; exit 2 ;;
esac
BUILD_DIR=${BUILD_DIR:-build}
if [ $# -gt 0 ] || [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja "${toolchain[@]}" "$@" >/dev/null
fi
cmake --build "$BUILD_DIR" --parallel "$(nproc)" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
