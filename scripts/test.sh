#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest: first
# the normal build, then the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer. SKIP_SANITIZERS=1 runs only the first pass.
# Sources must be formatted with the project's .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh

# Formatting first: it is the cheapest failure.
find src tools -name '*.h' -o -name '*.cpp' | sort | xargs clang-format --dry-run --Werror

jobs=$(nproc)
BUILD_DIR=build ./scripts/build.sh
(cd build && ctest --output-on-failure --parallel "$jobs")

if [ "${SKIP_SANITIZERS:-0}" != 1 ]; then
  BUILD_DIR=build-asan ./scripts/build.sh -DCMAKE_BUILD_TYPE=Debug -DKELVANE_SANITIZE=ON
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  (cd build-asan && ctest --output-on-failure --parallel "$jobs")
fi

if [ -x scripts/fuzz.sh ] && [ "${SKIP_FUZZ:-0}" != 1 ]; then
  FUZZ_SECONDS=${FUZZ_SECONDS:-4} ./scripts/fuzz.sh
fi
