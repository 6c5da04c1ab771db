#!/usr/bin/env bash
# Running out of memory never aborts a run. A utmp file of 110,000 sessions
# (inside its 64 MiB cap) is asked for under address-space limits from
# generous to tight: every run exits 0 with a whole answer, 200 when the
# memory sufficed, else 500 (never a signal and no answer). A sanitizer
# build reserves terabytes of address space for its shadow memory, so there
# the check is skipped.
# Usage: memory_test.sh <kelvane-plugin>
set -uo pipefail
exe=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
fixtures=$(cd "$here/../fixtures" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

source "$(dirname "$0")/check_lib.sh"

if grep -aq __asan_init "$exe"; then
  echo "SKIPPED: sanitizer build, which cannot run under an address-space limit"
  exit 0
fi

cp -r "$fixtures/host" "$work/host"
add_sessions "$work/host" 110000
echo "utmp: $(stat -c %s "$work/host/run/utmp") bytes"
cat >"$work/kelvane_agent_plugin_cfg.json" <<'JSON'
{"pluginPath": {"kvaneCollection": "/kelvane"}, "SendSnapshotInSeconds": 0,
 "RequestTimeoutInSeconds": 120}
JSON
printf 'GET /kelvane HTTP/1.1\r\nX-Request-Id: mem\r\n\r\n' >"$work/state.req"

seen=""
for limit in 1024M 256M 160M 96M 64M; do
  rm -f "$work/platform_kelvane_checksum_cfg.json"
  (cd "$work" && PATH="$fixtures/bin:$PATH" HOST_VAR="$work/host" TZ=UTC \
    timeout -s KILL 200 prlimit --as="$(numfmt --from=iec "$limit")" \
    "$exe" "$work/kelvane_agent_plugin_cfg.json" <"$work/state.req" >"$work/$limit.out" \
    2>"$work/$limit.err")
  rc=$?
  status=$(head -1 "$work/$limit.out" | tr -d '\r' | cut -s -d' ' -f2)
  echo "limit $limit: exit $rc, status ${status:-none}, answer $(wc -c <"$work/$limit.out") bytes"
  [ $rc = 0 ] || fail "limit $limit: exit status $rc: $(tail -c 400 "$work/$limit.err")"
  case $status in
    200)
      [ "$(grep -ac '"username": "user' "$work/$limit.out")" = 110000 ] ||
        fail "limit $limit: the 200 answer does not hold every session"
      ;;
    500) ;;
    *) fail "limit $limit: no answer: $(tail -c 400 "$work/$limit.err")" ;;
  esac
  seen="$seen $status"
done
# The generous limit answers; the tightest cannot.
case $seen in
  " 200"*) ;;
  *) fail "the run under 1024M did not answer 200:$seen" ;;
esac
case $seen in
  *" 500") ;;
  *) fail "the run under 64M did not run out of memory:$seen" ;;
esac

[ "$failures" = 0 ] || {
  echo "$failures check(s) failed" >&2
  exit 1
}
echo "memory: all checks passed"
