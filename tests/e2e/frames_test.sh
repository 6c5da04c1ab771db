#!/usr/bin/env bash
# Call stacks printed from the executable's frame table are the ones its
# debug information gives. Two copies of the executable run the same
# requests: one keeps only the frame table (debug sections stripped, so a
# frame missing from the table would lose its file and line), the other only
# the debug information. Responses and logs must match up to their time
# stamps. Usage: frames_test.sh <kelvane-plugin>
set -uo pipefail
exe=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
fixtures=$repo/tests/fixtures
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

source "$(dirname "$0")/check_lib.sh"

# OBJCOPY names the executable's own architecture's objcopy in a cross build.
objcopy=${OBJCOPY:-objcopy}
readelf -SW "$exe" >"$work/sections" || fail "readelf $exe"
grep -q ' \.kelvane_frames ' "$work/sections" || fail "no .kelvane_frames section in $exe"
"$objcopy" --strip-debug "$exe" "$work/table-only" || fail "objcopy --strip-debug"
"$objcopy" --remove-section .kelvane_frames "$exe" "$work/debug-only" || fail "objcopy --remove-section"
readelf -SW "$work/table-only" >"$work/sections" || fail "readelf table-only"
grep -q ' \.debug_info ' "$work/sections" && fail "table-only copy kept .debug_info"

# run <variant> <case> <stdin file> <config>: output in $work/<variant>.<case>.{out,err};
# a run still going after 60 s is stopped and fails the check.
run() {
  local variant=$1 name=$2 input=$3 cfg=$4
  (cd "$work/$variant.d" && PATH="$fixtures/bin:$PATH" HOST_VAR="$fixtures/host" TZ=UTC \
    timeout 60 "$work/$variant" "$cfg" <"$input" >"$work/$variant.$name.out" 2>"$work/$variant.$name.err") ||
    [ $? != 124 ] || fail "$variant $name: still running after 60 s"
}

printf 'GET /kelvane HTTP/1.1\r\nX-Request-Id: f1\r\n\r\n' >"$work/state.req"
printf 'GET /kelvane HTTP/9.9\r\n\r\n' >"$work/garbled.req"
: >"$work/empty.req"
cases=(
  # name       stdin        configuration (relative to the variant's directory)
  "empty       empty.req    kelvane_agent_plugin_cfg.json"
  "garbled     garbled.req  kelvane_agent_plugin_cfg.json"
  "no-config   state.req    missing/kelvane_agent_plugin_cfg.json"
  "first-state state.req    kelvane_agent_plugin_cfg.json"
)
for variant in table-only debug-only; do
  mkdir -p "$work/$variant.d"
  cp "$repo/examples/kelvane_agent_plugin_cfg.json" "$work/$variant.d/"
  for c in "${cases[@]}"; do
    read -r name input cfg <<<"$c"
    run "$variant" "$name" "$work/$input" "$cfg"
  done
done

strip_times() {
  sed -E -e 's#^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:.]+ ##' -e 's#"createTimeUTC": "[^"]*"#"createTimeUTC": ""#' "$1"
}
for c in "${cases[@]}"; do
  read -r name _ <<<"$c"
  a=$work/table-only.$name
  b=$work/debug-only.$name
  diff <(strip_times "$a.out") <(strip_times "$b.out") >/dev/null || {
    fail "$name: responses differ"
    diff <(strip_times "$a.out" | cat -A) <(strip_times "$b.out" | cat -A) | head -20 >&2
  }
  diff <(strip_times "$a.err") <(strip_times "$b.err") >/dev/null || {
    fail "$name: logs differ"
    diff <(strip_times "$a.err") <(strip_times "$b.err") | head -20 >&2
  }
done

# The comparison only means something if stacks were printed with positions,
# which name source files relative to the repository.
grep -q $'^\tsrc/msgl/listener\\.cpp:[0-9]\\+\r\\?$' "$work/table-only.empty.out" ||
  fail "empty: no resolved listener frame (src/msgl/listener.cpp:N) in the response"
grep -q $'^\t\tmain$' "$work/table-only.empty.out" || fail "empty: no main frame in the response"
grep -q 'src/config/cfg_service\.cpp:[0-9]' "$work/table-only.no-config.err" ||
  fail "no-config: no resolved configuration frame"
grep -q 'src/common/json/serializer\.cpp:[0-9]' "$work/table-only.first-state.err" ||
  fail "first-state: no resolved frame in the log"

if [ $failures -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "frames: all checks passed"
