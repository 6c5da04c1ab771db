#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into fuzz-build/ and runs each one
# for FUZZ_SECONDS (default 60) from its seed corpus in fuzz/corpus/<target>.
# FUZZ_RUNS=N runs each target for N executions instead. FUZZ_ARGS adds
# libFuzzer flags, ASAN_OPTIONS replaces the default "detect_leaks=1".
# Crashes are written to fuzz-build/crashes/<target>/ and fail the script.
#   scripts/fuzz.sh [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
if [ ! -f fuzz-build/build.ninja ]; then
  CC=clang CXX=clang++ cmake -S . -B fuzz-build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKELVANE_FUZZ=ON >/dev/null
fi
cmake --build fuzz-build --parallel "$(nproc)"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(find src -name '*_fuzz.cpp' -printf '%f\n' | sed 's/\.cpp$//' | sort)
fi
status=0
for t in "${targets[@]}"; do
  corpus=fuzz/corpus/$t
  work=fuzz-build/corpus/$t
  crashes=fuzz-build/crashes/$t
  mkdir -p "$corpus" "$work" "$crashes"
  limit=(-max_total_time="${FUZZ_SECONDS:-60}")
  [ -n "${FUZZ_RUNS:-}" ] && limit=(-runs="$FUZZ_RUNS")
  echo "== $t"
  # shellcheck disable=SC2086 # FUZZ_ARGS is a list of flags
  if ! ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      "fuzz-build/$t" "${limit[@]}" -rss_limit_mb=2048 -timeout=10 ${FUZZ_ARGS:-} -print_final_stats=1 \
      -artifact_prefix="$crashes/" "$work" "$corpus" 2>"fuzz-build/$t.log"; then
    echo "$t: FAILED (see fuzz-build/$t.log and $crashes)"
    tail -40 "fuzz-build/$t.log"
    status=1
  fi
  grep -E 'stat::number_of_executed_units|Done [0-9]+ runs' "fuzz-build/$t.log" | tail -2 || true
done
exit $status
