#!/usr/bin/env bash
# Administrators from the system's group database (adminGroupsFromSystem)
# with a real getent and a name service source besides the files: in a
# private mount namespace, /etc/nsswitch.conf gains libnss-extrausers, whose
# /var/lib/extrausers (a tmpfs here) holds a group kvadmins listing alice and
# a user whose primary group it is. Neither exists in any group file. Checked:
# members and primary group count with the member, not without it; a group
# name getent would take for an option is never passed; an unknown group
# grants nothing and logs nothing; a getent that hangs is killed at the
# command deadline and grants nothing. The sessions are those of
# tests/fixtures/host, the other commands its stubs. Needs root (unshare -m,
# mount) and libnss-extrausers.
# Usage: system_groups_test.sh <kelvane-plugin>
set -uo pipefail
exe=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
fixtures=$(cd "$here/../fixtures" && pwd)

if [ "${KELVANE_PRIVATE_MOUNTS:-}" != 1 ]; then
  if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null || ! command -v getent >/dev/null ||
    [ -z "$(ls /usr/lib/libnss_extrausers.so.2 /usr/lib/*/libnss_extrausers.so.2 2>/dev/null)" ]; then
    echo "system_groups: SKIPPED (needs root, unshare, getent and libnss-extrausers)"
    exit 0
  fi
  KELVANE_PRIVATE_MOUNTS=1 exec unshare -m --propagation private bash "$0" "$@"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$(dirname "$0")/check_lib.sh"

long=averyveryverylongusername_32char
mkdir -p /var/lib/extrausers
mount -t tmpfs -o mode=0755 kelvane-extrausers /var/lib/extrausers ||
  { echo "FAIL: mount /var/lib/extrausers" >&2; exit 1; }
printf 'kvadmins:x:4711:alice\n' >/var/lib/extrausers/group
printf '%s:x:4712:4711::/nonexistent:/usr/sbin/nologin\n' "$long" >/var/lib/extrausers/passwd
sed -E 's/^(passwd|group):(.*)$/\1:\2 extrausers/' /etc/nsswitch.conf >"$work/nsswitch.conf"
grep -q '^group:.* extrausers$' "$work/nsswitch.conf" || printf 'passwd: files extrausers\ngroup: files extrausers\n' >>"$work/nsswitch.conf"
mount --bind "$work/nsswitch.conf" /etc/nsswitch.conf || { echo "FAIL: mount nsswitch.conf" >&2; exit 1; }
[ "$(getent group kvadmins)" = "kvadmins:x:4711:alice" ] || fail "set-up: getent group kvadmins: $(getent group kvadmins)"

# A getent that never answers.
mkdir -p "$work/hang"
printf '#!/bin/sh\necho $$ >"%s/hang/pid"\nexec sleep 60\n' "$work" >"$work/hang/getent"
chmod +x "$work/hang/getent"

# run <name> <configuration JSON> [PATH prefix]: response in $work/<name>.out,
# log in $work/<name>.err; the group file is the sessions fixture's.
run() {
  local name=$1 cfg=$2 prefix=${3:-}
  mkdir -p "$work/$name"
  printf '%s\n' "$cfg" >"$work/$name/kelvane_agent_plugin_cfg.json"
  printf 'GET /kelvane HTTP/1.1\r\nX-Request-Id: %s\r\n\r\n' "$name" |
    (cd "$work/$name" && env -u HOST_RUN -u HOST_PROC PATH="$prefix$fixtures/bin:$PATH" \
      HOST_VAR="$fixtures/host" HOST_ETC="$fixtures/sessions" TZ=UTC \
      timeout 60 "$exe" kelvane_agent_plugin_cfg.json >"$work/$name.out" 2>"$work/$name.err")
  local rc=$?
  [ $rc = 0 ] || fail "$name: exit status $rc"
}
# admins <name>: "user session isAdmin" per logged-on user, then the last
# logged-on user's "user isAdmin".
admins() {
  sed '1,/^\r$/d' "$work/$1.out" | python3 -c '
import json, sys
d = json.load(sys.stdin)
for u in d.get("loggedOnUsers", []):
    print(u["username"], u["sessionID"], str(u["isAdmin"]).lower())
last = d.get("lastLoggedOnUser", {})
print("last", last.get("username", ""), str(last.get("isAdmin", False)).lower())'
}
expect() { # expect <name> <want lines>
  local got
  got=$(admins "$1")
  same "$1: administrator flags" "$got" "$2"
}

flags_none="alice pts/0 false
alice pts/1 false
$long pts/3 false
last $long false"
flags_all="alice pts/0 true
alice pts/1 true
$long pts/3 true
last $long true"

run file '{"adminGroups": ["kvadmins"]}'
expect file "$flags_none"

run system '{"adminGroups": ["kvadmins"], "adminGroupsFromSystem": true}'
expect system "$flags_all"
grep -qE 'admin rights|getent|not a group name' "$work/system.err" && fail "system: logged: $(cat "$work/system.err")"

run option_name '{"adminGroups": ["-s", "kvadmins"], "adminGroupsFromSystem": true}'
expect option_name "$flags_all"
grep -qF 'administrator group "-s" is not a group name' "$work/option_name.err" || fail "option_name: no log line for -s: $(cat "$work/option_name.err")"

run unknown '{"adminGroups": ["kv-no-such-group"], "adminGroupsFromSystem": true}'
expect unknown "$flags_none"
grep -qE 'admin rights|getent|not a group name' "$work/unknown.err" && fail "unknown: logged: $(cat "$work/unknown.err")"

run hang '{"adminGroups": ["kvadmins"], "adminGroupsFromSystem": true, "CommandTimeoutInSeconds": 1}' "$work/hang:"
expect hang "$flags_none"
grep -q 'Unable to find admin rights for user : alice\..*getent group kvadmins' "$work/hang.err" ||
  fail "hang: no log line for the timed-out getent: $(cat "$work/hang.err")"
if [ -s "$work/hang/pid" ]; then
  kill -0 "$(cat "$work/hang/pid")" 2>/dev/null && fail "hang: the getent stub outlived the run"
else
  fail "hang: the getent stub never ran"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "system_groups: all checks passed"
