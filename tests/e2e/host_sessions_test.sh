#!/usr/bin/env bash
# Logged-on users as a real host and a container present them, in a private
# mount namespace with a tmpfs over /run and /var/log, so the machine's own
# login records are neither read nor touched:
#   - no utmp file: the sessions logind records under /run/systemd/sessions;
#   - a container that mounts the host's /var (whose run is a link to /run)
#     and the host's /run elsewhere: without HOST_RUN no users and an error
#     naming HOST_RUN; with HOST_RUN and HOST_ETC the host's users and flags;
#   - adminGroups and skipStaleSessions from the configuration file.
# utmp files are written by utmpdump -r. The other collectors answer from
# the stub commands of tests/fixtures/bin. Needs root (unshare -m, mount).
# Usage: host_sessions_test.sh <kelvane-plugin>
set -uo pipefail
exe=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
fixtures=$(cd "$here/../fixtures" && pwd)
sessions=$fixtures/sessions

if [ "${KELVANE_PRIVATE_MOUNTS:-}" != 1 ]; then
  if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null || ! command -v utmpdump >/dev/null; then
    echo "host_sessions: SKIPPED (needs root, unshare and utmpdump)"
    exit 0
  fi
  source "$here/check_lib.sh"
  private_mounts_or_skip host_sessions 0
  KELVANE_PRIVATE_MOUNTS=1 exec unshare -m --propagation private bash "$0" "$@"
fi
mount -t tmpfs -o mode=0755 kelvane-run /run || { echo "FAIL: mount /run" >&2; exit 1; }
mount -t tmpfs -o mode=0755 kelvane-log /var/log || { echo "FAIL: mount /var/log" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$(dirname "$0")/check_lib.sh"

# run <name> <configuration JSON> [VAR=value...]: a state request in a fresh
# directory; response in $work/<name>.out, log in $work/<name>.err.
run() {
  local name=$1 cfg=$2
  shift 2
  mkdir -p "$work/$name"
  printf '%s\n' "$cfg" >"$work/$name/kelvane_agent_plugin_cfg.json"
  printf 'GET /kelvane HTTP/1.1\r\nX-Request-Id: %s\r\n\r\n' "$name" |
    (cd "$work/$name" && env -u HOST_VAR -u HOST_RUN -u HOST_ETC -u HOST_PROC \
      PATH="$fixtures/bin:$PATH" KELVANE_FIXTURE="$fixtures/host" TZ=UTC "$@" \
      "$exe" kelvane_agent_plugin_cfg.json >"$work/$name.out" 2>"$work/$name.err")
  local rc=$?
  [ $rc = 0 ] || fail "$name: exit status $rc"
  local status
  status=$(head -1 "$work/$name.out" | tr -d '\r' | cut -d' ' -f2)
  [ "$status" = 200 ] || fail "$name: status $status"
  if grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' "$work/$name.err"; then
    fail "$name: sanitizer report: $(cat "$work/$name.err")"
  fi
}
# users <name>: the logged-on users of the response, one per line:
# "user session logonTime isAdmin".
users() {
  sed '1,/^\r$/d' "$work/$1.out" | python3 -c '
import json, sys
for u in json.load(sys.stdin).get("loggedOnUsers", []):
    print(u.get("username", ""), u.get("sessionID", ""), u.get("logonTime", ""),
          str(u.get("isAdmin", False)).lower())'
}
expect_users() { # expect_users <name> <expected lines>
  local got
  got=$(users "$1")
  same "$1: users" "$got" "$2"
}

hostetc=$work/host-etc
mkdir -p "$hostetc"
cp "$sessions/group" "$hostetc/group"

# (a) The host keeps no utmp file: logind's records are the sessions. The
# greeter's record is no login.
mkdir -p /run/systemd/sessions
cp "$sessions"/logind/* /run/systemd/sessions/
mkfifo /run/systemd/sessions/3.ref /run/systemd/sessions/c2.ref
[ ! -e /var/run/utmp ] || fail "logind: /var/run/utmp exists in the private /run"
run logind '{}' HOST_ETC="$hostetc"
expect_users logind "alice pts/0 2024-03-05T09:00:00Z true
bob tty2 2024-03-05T09:30:00Z false"
grep -q 'Users.Info()' "$work/logind.err" && fail "logind: users failed: $(cat "$work/logind.err")"

# No utmp file and no logind records: the utmp open error, as always.
rm -rf /run/systemd
run no_sessions '{}' HOST_ETC="$hostetc"
expect_users no_sessions ""
grep -q 'Unable to fetch Data Users.Info() open /var/run/utmp: No such file or directory' \
  "$work/no_sessions.err" || fail "no_sessions: no open error: $(cat "$work/no_sessions.err")"

# (b) A container: the host's /var at host-var, with run -> /run, which here
# is the container's own /run holding a session of its own; the host's /run
# at host-run.
mkdir -p "$work/host-var" "$work/host-run"
ln -s /run "$work/host-var/run"
utmpdump -r <"$sessions/host-utmp.txt" >"$work/host-run/utmp" 2>/dev/null
utmpdump -r <"$sessions/container-utmp.txt" >/run/utmp 2>/dev/null
run container_no_host_run '{}' HOST_VAR="$work/host-var" HOST_ETC="$hostetc"
expect_users container_no_host_run ""
errline=$(grep 'Users.Info()' "$work/container_no_host_run.err")
[ "$(printf '%s\n' "$errline" | grep -c .)" = 1 ] ||
  fail "container_no_host_run: want one error line, got: $errline"
case $errline in
*"Unable to fetch Data Users.Info() $work/host-var/run is a link to /run"*"set HOST_RUN"*) ;;
*) fail "container_no_host_run: error line: $errline" ;;
esac

run container '{}' HOST_VAR="$work/host-var" HOST_RUN="$work/host-run" HOST_ETC="$hostetc"
expect_users container "alice pts/0 2024-03-05T09:00:00Z true
bob pts/1 2024-03-05T09:30:00Z false"
grep -q 'HOST_RUN' "$work/container.err" && fail "container: $(cat "$work/container.err")"

# (c) Administrator groups from the configuration.
host=(HOST_VAR="$work/host-var" HOST_RUN="$work/host-run" HOST_ETC="$hostetc")
run wheel '{"adminGroups": ["wheel"]}' "${host[@]}"
expect_users wheel "alice pts/0 2024-03-05T09:00:00Z false
bob pts/1 2024-03-05T09:30:00Z true"
run two_groups '{"adminGroups": ["wheel", "sudo"]}' "${host[@]}"
expect_users two_groups "alice pts/0 2024-03-05T09:00:00Z true
bob pts/1 2024-03-05T09:30:00Z true"
run no_groups '{"adminGroups": []}' "${host[@]}"
expect_users no_groups "alice pts/0 2024-03-05T09:00:00Z false
bob pts/1 2024-03-05T09:30:00Z false"
run wrong_type '{"adminGroups": "wheel"}' "${host[@]}"
grep -q '^plugin config error' "$work/wrong_type.err" ||
  fail "wrong_type: no configuration error: $(cat "$work/wrong_type.err")"
expect_users wrong_type "alice pts/0 2024-03-05T09:00:00Z true
bob pts/1 2024-03-05T09:30:00Z false"

# Stale sessions: one utmp session of a live process (this shell), one of a
# process that has ended.
sleep 0 &
dead=$!
wait "$dead"
kill -0 "$dead" 2>/dev/null && fail "stale: pid $dead still exists"
mkdir -p "$work/stale-run"
printf '[7] [%05d] [ts/0] [alice   ] [pts/0       ] [10.0.0.1            ] [10.0.0.1       ] [2024-03-05T09:00:00,000000+00:00]\n[7] [%05d] [ts/1] [bob     ] [pts/1       ] [10.0.0.2            ] [10.0.0.2       ] [2024-03-05T09:30:00,000000+00:00]\n' \
  "$$" "$dead" | utmpdump -r >"$work/stale-run/utmp" 2>/dev/null
stale=(HOST_RUN="$work/stale-run" HOST_ETC="$hostetc")
run stale_kept '{}' "${stale[@]}"
expect_users stale_kept "alice pts/0 2024-03-05T09:00:00Z true
bob pts/1 2024-03-05T09:30:00Z false"
run stale_skipped '{"skipStaleSessions": true}' "${stale[@]}"
expect_users stale_skipped "alice pts/0 2024-03-05T09:00:00Z true"
run stale_off '{"skipStaleSessions": false}' "${stale[@]}"
expect_users stale_off "alice pts/0 2024-03-05T09:00:00Z true
bob pts/1 2024-03-05T09:30:00Z false"
# Under HOST_PROC only the host's process directory counts.
mkdir -p "$work/host-proc/$dead"
run stale_host_proc '{"skipStaleSessions": true}' "${stale[@]}" HOST_PROC="$work/host-proc"
expect_users stale_host_proc "bob pts/1 2024-03-05T09:30:00Z false"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "host_sessions: all checks passed"
