#!/usr/bin/env bash
# The state route run after run, as the agent drives it: one process per
# request on standard input, stub host commands first on PATH and HOST_VAR on
# a fixture. Checks change detection across runs (the checksum file beside the
# configuration), snapshot expiry, a host with no history and no utmp file, an
# uptime that cannot be measured, a reader that goes away early, and the
# outputs of RHEL 8's commands.
# Usage: state_test.sh <kelvane-plugin>
set -uo pipefail
exe=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
fixtures=$(cd "$here/../fixtures" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

source "$(dirname "$0")/check_lib.sh"

# A private copy of the host fixture, so a test can change what it reports.
cp -r "$fixtures/host" "$work/host"
cp -r "$fixtures/container" "$work/container"
cp -r "$fixtures/rhel8" "$work/rhel8"
# utmp records are laid out as the executable's architecture has them: an
# arm64 build (ELF machine 0xb7) reads 400-byte records.
if [ "$(od -An -tx1 -j18 -N2 "$exe" | tr -d ' \n')" = b700 ]; then
  cp "$fixtures/host/run/utmp.arm64" "$work/host/run/utmp"
fi
cfg=$work/kelvane_agent_plugin_cfg.json
checksum=$work/platform_kelvane_checksum_cfg.json
write_cfg() { # write_cfg <snapshot seconds>
  cat >"$cfg" <<JSON
{"pluginPath": {"kvaneCollection": "/kelvane", "kelvaneUptime": "/kelvane/uptime"},
 "urlSuffix": {"kelvaneCollection": "/state-sink"}, "SendSnapshotInSeconds": $1}
JSON
}

# run <name> <fixture> <path>: response in $work/<name>.out, log in .err, status in $status.
# Each run is bounded (124: still running after 60 s).
run() {
  local name=$1 fixture=$2 path=$3
  printf 'GET %s HTTP/1.1\r\nX-Request-Id: %s\r\n\r\n' "$path" "$name" |
    (cd "$work" && PATH="$fixtures/bin:$PATH" HOST_VAR="$work/$fixture" TZ=UTC \
      timeout 60 "$exe" "$cfg" >"$work/$name.out" 2>"$work/$name.err")
  local rc=$?
  [ $rc = 0 ] || fail "$name: exit status $rc"
  status=$(head -1 "$work/$name.out" | tr -d '\r' | cut -d' ' -f2)
}
body() { sed '1,/^\r$/d' "$work/$1.out"; }
check_body() { # check_body <name> <python expression over d>
  body "$1" | python3 -c '
import json, sys
d = json.load(sys.stdin)
assert eval(sys.argv[1]), sys.argv[1]' "$2" || fail "$1: body check failed: $2"
}
digest() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["Value"])' "$checksum"; }

# First report: the checksum file appears beside the configuration.
write_cfg 3600
run first host /kelvane
[ "$status" = 200 ] || fail "first: status $status"
grep -q $'^Corvexa-Plugin-Broker-Path: /state-sink\r$' "$work/first.out" || fail "first: broker path"
check_body first 'd["startupStatus"]["lastBootUpTimeUTC"] == "2024-03-05T08:12:00Z"'
check_body first 'len(d["loggedOnUsers"]) == 3 and d["lastLoggedOnUser"]["status"] == "Active"'
[ -f "$checksum" ] || fail "first: no checksum file"
first_digest=$(digest)
[[ "$first_digest" =~ ^[0-9a-f]{32}$ ]] || fail "first: digest '$first_digest'"

# Unchanged host within the period: 204, file untouched.
before=$(cat "$checksum")
run same host /kelvane
[ "$status" = 204 ] || fail "same: status $status"
[ -z "$(body same)" ] || fail "same: 204 with a body"
[ "$before" = "$(cat "$checksum")" ] || fail "same: checksum file rewritten"

# A longer uptime alone is no change.
echo "7200.50 100.00" >"$work/host/cat__proc_uptime.txt"
run longer_uptime host /kelvane
[ "$status" = 204 ] || fail "longer_uptime: status $status"

# A new boot time is a change: reported at once, new digest stored.
echo "         system boot  2024-03-06 09:00" >"$work/host/who_b.txt"
run rebooted host /kelvane
[ "$status" = 200 ] || fail "rebooted: status $status"
check_body rebooted 'd["startupStatus"]["lastBootUpTimeUTC"] == "2024-03-06T09:00:00Z"'
[ "$(digest)" != "$first_digest" ] || fail "rebooted: digest unchanged"

# A period of 0 runs out as soon as a whole second has passed.
write_cfg 0
sleep 1.1
run expired host /kelvane
[ "$status" = 200 ] || fail "expired: status $status"
grep -q 'snapshot expired for data' "$work/expired.err" || fail "expired: no expiry log line"

# A host with no reboot in its history and no utmp file: no boot time, no
# user named after the history file, and still a well-formed report.
rm -f "$checksum"
run container container /kelvane
[ "$status" = 200 ] || fail "container: status $status"
check_body container '"startupStatus" not in d and "loggedOnUsers" not in d'
check_body container 'd["lastLoggedOnUser"].get("username", "") == "" and d["lastLoggedOnUser"]["status"] == "Inactive"'
check_body container 'd["lastLoggedOnUser"]["logonTime"] == "0001-01-01T00:00:00Z"'

# Neither uptime source works: 500 with the collector's message, and the
# checksum file stays as it was, since no state reached the agent.
rm -f "$checksum"
rm -f "$work/host/cat__proc_uptime.txt" "$work/host/uptime_s.txt"
echo "cat: /proc/uptime: No such file or directory" >"$work/host/cat__proc_uptime.err"
echo 1 >"$work/host/cat__proc_uptime.rc"
echo "uptime: cannot read" >"$work/host/uptime_s.err"
echo 1 >"$work/host/uptime_s.rc"
run no_uptime host /kelvane
[ "$status" = 500 ] || fail "no_uptime: status $status"
grep -q $'^Corvexa-Plugin-Error-Code: failed to collect uptime, error : uptime: cannot read\r$' \
  "$work/no_uptime.out" || fail "no_uptime: error code header: $(grep Error-Code "$work/no_uptime.out")"
[ ! -f "$checksum" ] || fail "no_uptime: checksum file written for a state that was not delivered"
run no_uptime_route host /kelvane/uptime
[ "$status" = 500 ] || fail "no_uptime_route: status $status"

# An agent that stops reading at once: the write fails, the exit status stays 0.
printf 'GET /kelvane HTTP/1.1\r\n\r\n' |
  (cd "$work" && PATH="$fixtures/bin:$PATH" HOST_VAR="$work/container" timeout 60 "$exe" "$cfg" 2>/dev/null
   echo $? >"$work/early.rc") | true
[ "$(cat "$work/early.rc")" = 0 ] || fail "early close: exit status $(cat "$work/early.rc")"

# RHEL 8's forms: kernel release names longer than last's 16-character host
# column, cut there by "last reboot -1 -F" and printed whole by "last -w",
# which shifts the columns of its reboot lines. No utmp file here: the
# history's user is reported as not logged on.
rm -f "$checksum"
run rhel8 rhel8 /kelvane
[ "$status" = 200 ] || fail "rhel8: status $status"
check_body rhel8 'd["startupStatus"]["lastBootUpTimeUTC"] == "2024-03-05T08:12:00Z"'
check_body rhel8 'd["lastLoggedOnUser"]["username"] == "carol" and d["lastLoggedOnUser"]["status"] == "Inactive"'
: >"$work/rhel8/who_b.txt"
rm -f "$checksum"
run rhel8_last_boot rhel8 /kelvane
check_body rhel8_last_boot 'd["startupStatus"]["lastBootUpTimeUTC"] == "2024-03-05T08:12:44Z"'

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "state: all checks passed"
