#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest: first
# the normal build, then the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer. SKIP_SANITIZERS=1 runs only the first pass.
# The package check packs the first pass's build (no build of its own); the
# sanitizer pass leaves it out. Sources must be formatted with the project's
# .clang-format, pass the checks of .clang-tidy (over the plain build's
# compile_commands.json), and every relative link of the Markdown
# documentation must resolve (scripts/check_links.py). Prints how long each
# stage took.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh

# Documentation links and formatting first: they are the cheapest failures.
./scripts/check_links.py
find src tools -name '*.h' -o -name '*.cpp' | sort | xargs clang-format --dry-run --Werror

jobs=$(nproc)
took() { echo "test.sh: $1 took $((SECONDS - $2)) s"; }
t=$SECONDS
BUILD_DIR=build ./scripts/build.sh
took "plain build" "$t"
# Static analysis of the sources under src/ but the unit tests, which the
# suites below run under the sanitizers anyway (analysing them too would
# double the time), and of the headers they include from src/, never
# third-party ones; any finding fails the run. clang looks in the
# compiler's own include directory last, for libbacktrace's header.
t=$SECONDS
run-clang-tidy -quiet -j 2 -p build -extra-arg="-idirafter$(c++ -print-file-name=include)" \
  "^$PWD/src/.*(?<!_test)\.cpp$" >build/clang-tidy.log 2>&1 || {
  grep -E 'warning:|error:' build/clang-tidy.log | sort -u >&2 || true
  echo "test.sh: clang-tidy found the above (whole output in build/clang-tidy.log)" >&2
  exit 1
}
took "static analysis" "$t"
t=$SECONDS
(cd build && ctest --output-on-failure --parallel "$jobs")
took "plain CTest" "$t"

if [ "${SKIP_SANITIZERS:-0}" != 1 ]; then
  t=$SECONDS
  BUILD_DIR=build-asan ./scripts/build.sh -DCMAKE_BUILD_TYPE=Debug -DKELVANE_SANITIZE=ON
  took "sanitizer build" "$t"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  t=$SECONDS
  (cd build-asan && ctest --output-on-failure --parallel "$jobs")
  took "sanitizer CTest" "$t"
fi

if [ -x scripts/fuzz.sh ] && [ "${SKIP_FUZZ:-0}" != 1 ]; then
  t=$SECONDS
  FUZZ_SECONDS=${FUZZ_SECONDS:-4} ./scripts/fuzz.sh
  took "fuzz build and runs" "$t"
fi
