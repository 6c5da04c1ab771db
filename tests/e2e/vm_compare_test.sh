#!/usr/bin/env bash
# The booted machine check's comparison (scripts/vm_check.py compare) on
# records captured from booted guests (tests/fixtures/booted): the captured
# answer as it was, then answers changed one member at a time, each of which
# must be reported as a difference of that member and of no other.
# Usage: vm_compare_test.sh <kelvane-plugin> (the executable is not used)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/e2e/check_lib.sh
. "$here/check_lib.sh"
repo=$(cd "$here/../.." && pwd)
booted=$repo/tests/fixtures/booted
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# edit DIR PYTHON: runs PYTHON with the state answer's body as `s`, the
# uptime answer's as `u` and the phase directory as `d`, and writes both
# answers back with their heads.
edit() {
  python3 - "$1" "$2" <<'EOF'
import json, os, sys
d, code = sys.argv[1], sys.argv[2]
def load(name):
    raw = open(os.path.join(d, name), newline="").read()
    head, _, body = raw.partition("\r\n\r\n")
    return head, json.loads(body)
hs, s = load("answer.state")
hu, u = load("answer.uptime")
exec(code)
for name, head, body in (("answer.state", hs, s), ("answer.uptime", hu, u)):
    with open(os.path.join(d, name), "w", newline="") as f:
        f.write(head + "\r\n\r\n" + json.dumps(body, indent=3) + "\n")
EOF
}

# case NAME SUITE PHASE-FIXTURE PHASE-ARGUMENT PYTHON WANT: WANT is the list
# of FAIL lines' members expected (empty: every line PASS).
case_() {
  local name=$1 suite=$2 fixture=$3 phase=$4 code=$5 want=$6 d out got
  d=$work/$name
  cp -r "$booted/$suite/$fixture" "$d"
  [ -z "$code" ] || edit "$d" "$code" || { fail "$name: the edit failed"; return; }
  out=$(python3 "$repo/scripts/vm_check.py" compare "$suite" "$phase" "$d")
  local rc=$?
  got=$(printf '%s\n' "$out" | sed -n "s/^FAIL $phase \([^:]*\): .*/\1/p" | sort | paste -sd'|')
  same "$name: the members reported" "$got" "$want"
  if [ -z "$want" ]; then
    [ "$rc" = 0 ] || fail "$name: exit status $rc with no difference"
  else
    [ "$rc" = 1 ] || fail "$name: exit status $rc with differences"
  fi
  [ "$(printf '%s\n' "$out" | grep -cvE '^(PASS|FAIL) ')" = 0 ] ||
    fail "$name: lines that are neither PASS nor FAIL:
$out"
}

T=trixie
F=first-boot
# Debian 13, first boot: root on ttyS0, alice twice and bob over ssh; who
# prints "sshd" with no terminal for the ssh logins, so no sessionID is due.
# The state answer took longer than the probe's reading window allowed; a
# reading taken before the request puts it inside.
base='open(os.path.join(d, "proc_uptime.state.before"), "w").write("236.20 200.00\n")'
case_ t13-as-captured $T $F $F "$base" ""
case_ t13-logon-second $T $F $F "$base; s['loggedOnUsers'][1]['logonTime'] = '2026-12-17T06:11:16Z'" \
  "loggedOnUsers alice (no sessionID) logonTime second"
case_ t13-logon-minute $T $F $F "$base; s['loggedOnUsers'][0]['logonTime'] = '2026-12-17T06:11:35Z'" \
  "loggedOnUsers root ttyS0 logonTime minute|loggedOnUsers root ttyS0 logonTime second"
case_ t13-admin $T $F $F "$base; s['loggedOnUsers'][2]['isAdmin'] = True" \
  "loggedOnUsers bob (no sessionID) isAdmin"
case_ t13-missing-user $T $F $F "$base; del s['loggedOnUsers'][0]" \
  "loggedOnUsers against logind|loggedOnUsers names|loggedOnUsers root ttyS0"
case_ t13-wrong-terminal $T $F $F "$base; s['loggedOnUsers'][0]['sessionID'] = 'tty1'" \
  "loggedOnUsers root tty1 sessionID"
case_ t13-boot-minute $T $F $F "$base; s['startupStatus']['lastBootUpTimeUTC'] = '2026-12-17T06:09:00Z'" \
  "startupStatus.lastBootUpTimeUTC"
case_ t13-uptime $T $F $F "$base; u['uptime']['systemUptime'] = 243" "uptime uptime.systemUptime"
case_ t13-uptime-s $T $F $F "$base; s['uptime']['systemUptime'] = 220" \
  "state uptime.systemUptime|uptime against uptime -s"
case_ t13-last-user $T $F $F "$base; s['lastLoggedOnUser']['username'] = 'bob'" \
  "lastLoggedOnUser.username"
case_ t13-last-status $T $F $F "$base; s['lastLoggedOnUser']['status'] = 'Inactive'" \
  "lastLoggedOnUser.status"
# who found the terminal of an ssh login (as Debian 13's who does when the
# session's processes show it) while the answer has none.
case_ t13-who-terminal $T $F $F \
  "$base; w = open(os.path.join(d, 'who.txt')).read(); open(os.path.join(d, 'who.txt'), 'w').write(w.replace('bob      sshd        ', 'bob      sshd pts/2  ', 1))" \
  "loggedOnUsers bob (no sessionID) sessionID"
# The same records read as a soft reboot's: boot time plus uptime must come
# out at the moment of the answer.
case_ t13-soft-reboot $T $F soft-reboot "" ""
case_ t13-soft-reboot-kernel $T $F soft-reboot "s['uptime']['systemUptime'] += 300; u['uptime']['systemUptime'] += 300" \
  "state uptime.systemUptime|uptime uptime.systemUptime"

# Debian 12, first boot: utmp, so every ssh login has its terminal.
B=bookworm
case_ b12-as-captured $B $F $F "" ""
case_ b12-logon-second $B $F $F "s['loggedOnUsers'][1]['logonTime'] = '2026-12-17T06:21:22Z'" \
  "loggedOnUsers alice pts/0 logonTime second"
case_ b12-no-terminal $B $F $F "del s['loggedOnUsers'][2]['sessionID']" \
  "loggedOnUsers bob (no sessionID) sessionID"
case_ b12-last-user $B $F $F "s['lastLoggedOnUser'].update(username='alice', isAdmin=True)" \
  "lastLoggedOnUser.isAdmin|lastLoggedOnUser.username"

[ "$failures" = 0 ] || exit 1
echo "vm_compare: all cases behave"
