#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR). Extra arguments go to cmake,
# and giving any configures again, so a changed -D option always takes effect;
# without arguments an already configured directory is only built.
# BUILD_TARGET=name builds that target alone (default: everything).
set -euo pipefail
cd "$(dirname "$0")/.."
"$(dirname "$0")/deps.sh"
BUILD_DIR=${BUILD_DIR:-build}
if [ $# -gt 0 ] || [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja "$@" >/dev/null
fi
cmake --build "$BUILD_DIR" --parallel "$(nproc)" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
