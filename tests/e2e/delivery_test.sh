#!/usr/bin/env bash
# The request path of the built executable under an agent that misbehaves:
# a request that never completes (cut short, an announced body that does not
# come, a slow trickle) is answered 500 once RequestTimeoutInSeconds has
# passed, and not before; an oversized body is refused; a state response that never reaches
# the agent (standard output closed, or a reader that has gone away) leaves
# the checksum file as it was, so the next run reports the state again; and
# text from the request cannot break the log lines.
# Usage: delivery_test.sh <kelvane-plugin>
set -uo pipefail
exe=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
fixtures=$(cd "$here/../fixtures" && pwd)
work=$(mktemp -d)
trap 'exec 3>&- 2>/dev/null; rm -rf "$work"' EXIT

source "$(dirname "$0")/check_lib.sh"

# Runs whose request deadline is not what they check have a generous one; the
# checks of that deadline run with their own configuration of 1 s.
cfg=$work/kelvane_agent_plugin_cfg.json
checksum=$work/platform_kelvane_checksum_cfg.json
write_cfg() { # write_cfg <file> <request timeout seconds>
  cat >"$1" <<JSON
{"pluginPath": {"kvaneCollection": "/kelvane", "configuration": "/kelvane/configuration"},
 "urlSuffix": {"kelvaneCollection": "/state-sink"},
 "SendSnapshotInSeconds": 3600, "RequestTimeoutInSeconds": $2}
JSON
}
write_cfg "$cfg" 60
cp "$cfg" "$work/cfg.orig"
mkdir "$work/timed"
timed_cfg=$work/timed/kelvane_agent_plugin_cfg.json
write_cfg "$timed_cfg" 1
cp "$timed_cfg" "$work/timed_cfg.orig"
cp -r "$fixtures/host" "$work/host"

# Every run is bounded by timeout: a run that waits for the rest of a request
# that never comes is still running after the bound (a loaded machine can
# make a normal run take many seconds, so the bound is generous).
run_cfg=$cfg
plugin() { # the plug-in in the work directory on the stub host
  (cd "$work" && PATH="$fixtures/bin:$PATH" HOST_VAR="$work/host" TZ=UTC \
    timeout 120 "$exe" "$run_cfg" "$@")
}
status_of() { head -1 "$work/$1.out" | tr -d '\r' | cut -d' ' -f2; }
header_of() { grep -a "^$2: " "$work/$1.out" | tr -d '\r' | cut -d' ' -f2-; }
body_of() { sed '1,/^\r$/d' "$work/$1.out"; }

# open_run <name> <bytes>: the bytes go to standard input through a FIFO
# whose write end this shell keeps open, so the plug-in never sees the end.
open_run() {
  local name=$1 bytes=$2
  rm -f "$work/in"
  mkfifo "$work/in"
  exec 3<>"$work/in"
  printf '%b' "$bytes" >&3
  plugin <"$work/in" >"$work/$name.out" 2>"$work/$name.err"
  rc=$?
  exec 3>&-
  [ "$rc" = 0 ] || fail "$name: exit status $rc (124: still waiting after 120 s)"
}

# timed_run <name> <open_run or a command>...: runs it on the 1 s
# configuration, then checks it ended at that deadline: not before it, and
# well before the 30 s that only a run waiting for its input would take.
timed_run() {
  local name=$1 start ms
  shift
  run_cfg=$timed_cfg
  start=$(date +%s%N)
  "$@"
  ms=$((($(date +%s%N) - start) / 1000000))
  run_cfg=$cfg
  echo "$name: ended after $ms ms"
  [ "$ms" -ge 1000 ] || fail "$name: ended after $ms ms, before the 1 s deadline"
  [ "$ms" -lt 30000 ] || fail "$name: ended after $ms ms, long after the 1 s deadline"
}

# run <name> <request bytes>: a whole request, then the end of input.
run() {
  printf '%b' "$2" | plugin >"$work/$1.out" 2>"$work/$1.err"
  rc=$?
  [ "$rc" = 0 ] || fail "$1: exit status $rc"
}

timed_out="reading the request timed out after 1 s"

# Header block cut short, standard input left open.
timed_run cut_short open_run cut_short 'GET /kelvane HTTP/1.1\r\nX-Request-Id: 5\r\n'
[ "$(status_of cut_short)" = 500 ] || fail "cut_short: status $(status_of cut_short)"
[ "$(header_of cut_short Corvexa-Plugin-Error-Code)" = ErrKvaneMsgListener ] ||
  fail "cut_short: error code $(header_of cut_short Corvexa-Plugin-Error-Code)"
body_of cut_short | grep -q "^$timed_out\$" || fail "cut_short: body $(body_of cut_short)"

# A body that stops short of its announced length, on the configuration route.
timed_run short_body open_run short_body \
  'POST /kelvane/configuration HTTP/1.1\r\nContent-Length: 100\r\n\r\n{"a":1'
[ "$(status_of short_body)" = 500 ] || fail "short_body: status $(status_of short_body)"
[ "$(header_of short_body Corvexa-Plugin-Error-Code)" = "$timed_out" ] ||
  fail "short_body: error code $(header_of short_body Corvexa-Plugin-Error-Code)"
cmp -s "$timed_cfg" "$work/timed_cfg.orig" || fail "short_body: configuration file changed"

# 1 GB announced, 6 bytes sent: refused without waiting for the rest.
open_run huge_body 'POST /kelvane/configuration HTTP/1.1\r\nContent-Length: 1000000000\r\n\r\n{"a":1'
[ "$(status_of huge_body)" = 500 ] || fail "huge_body: status $(status_of huge_body)"
[ "$(header_of huge_body Corvexa-Plugin-Error-Code)" = "configuration body of 1000000000 bytes refused: the limit is 4194304 bytes" ] ||
  fail "huge_body: error code $(header_of huge_body Corvexa-Plugin-Error-Code)"
cmp -s "$cfg" "$work/cfg.orig" || fail "huge_body: configuration file changed"

# The state route never reads a body: the same announcement does not hold its answer.
open_run huge_state 'GET /kelvane HTTP/1.1\r\nContent-Length: 1000000000\r\n\r\nabcdef'
[ "$(status_of huge_state)" = 200 ] || fail "huge_state: status $(status_of huge_state)"
rm -f "$checksum"

# A slow trickle: a byte every 0.2 s keeps every single read short, but the
# whole request still has one second. The trickle lasts longer than the
# upper bound, so a deadline per read shows.
trickle() {
  rm -f "$work/in"
  mkfifo "$work/in"
  exec 3<>"$work/in"
  (for i in $(seq 250); do printf 'a' >&3 || exit; sleep 0.2; done) &
  trickler=$!
  printf 'GET /kelvane HTTP/1.1\r\nX-Slow: ' >&3
  plugin <"$work/in" >"$work/trickle.out" 2>"$work/trickle.err"
  rc=$?
  kill "$trickler" 2>/dev/null
  wait "$trickler" 2>/dev/null
  exec 3>&-
}
timed_run trickle trickle
[ "$rc" = 0 ] || fail "trickle: exit status $rc (124: still waiting after 120 s)"
[ "$(status_of trickle)" = 500 ] || fail "trickle: status $(status_of trickle)"
body_of trickle | grep -q "^$timed_out\$" || fail "trickle: body $(body_of trickle)"

state_req='GET /kelvane HTTP/1.1\r\nX-Request-Id: s\r\n\r\n'

# Standard output closed: nothing is delivered, nothing is recorded.
printf '%b' "$state_req" | plugin >&- 2>"$work/closed.err"
rc=$?
[ "$rc" = 0 ] || fail "closed: exit status $rc"
[ ! -e "$checksum" ] || fail "closed: checksum file written for an undelivered state"
grep -q "Process method failed: Reason write: Bad file descriptor" "$work/closed.err" ||
  fail "closed: no write failure logged: $(cat "$work/closed.err")"
run after_closed "$state_req"
[ "$(status_of after_closed)" = 200 ] || fail "after_closed: status $(status_of after_closed)"
[ -e "$checksum" ] || fail "after_closed: checksum file not written after delivery"
delivered=$(cat "$checksum")

# The host changes, and the reader is gone before the answer is written.
echo "         system boot  2024-03-06 09:00" >"$work/host/who_b.txt"
printf '%b' "$state_req" >"$work/state.req"
python3 - "$fixtures" "$work/state.req" "$work/gone.err" "$work" "$exe" "$cfg" <<'PY'
import os, subprocess, sys
fixtures, req, err, cwd, *argv = sys.argv[1:]
r, w = os.pipe()
os.close(r)  # nobody will read: every write fails with EPIPE
env = dict(os.environ, PATH=os.path.join(fixtures, "bin") + ":" + os.environ["PATH"],
           HOST_VAR=os.path.join(cwd, "host"), TZ="UTC")
with open(req, "rb") as i, open(err, "wb") as e:
    rc = subprocess.run(argv, stdin=i, stdout=w, stderr=e, cwd=cwd, env=env, timeout=60).returncode
sys.exit(rc)
PY
rc=$?
[ "$rc" = 0 ] || fail "gone: exit status $rc"
grep -q "Process method failed: Reason write: Broken pipe" "$work/gone.err" ||
  fail "gone: no write failure logged: $(cat "$work/gone.err")"
[ "$delivered" = "$(cat "$checksum")" ] || fail "gone: checksum file changed for an undelivered state"
run after_gone "$state_req"
[ "$(status_of after_gone)" = 200 ] || fail "after_gone: status $(status_of after_gone) (the change was lost)"
body_of after_gone | grep -q '"lastBootUpTimeUTC": "2024-03-06T09:00:00Z"' ||
  fail "after_gone: body $(body_of after_gone)"
run same_again "$state_req"
[ "$(status_of same_again)" = 204 ] || fail "same_again: status $(status_of same_again)"

# A request identifier with a line break is refused by the parser; one with
# bytes that are not UTF-8 reaches the log tag, escaped.
run odd_id 'GET /nowhere HTTP/1.1\r\nX-Request-Id: a\xff\xfeb\r\n\r\n'
[ "$(status_of odd_id)" = 404 ] || fail "odd_id: status $(status_of odd_id)"
# The identifier is the line's transaction field, escaped as header values are.
grep -q ' a\\xFF\\xFEb .* Unable to fetch Data Error retrieving kelvane data ErrInvalidPluginPath$' \
  "$work/odd_id.err" || fail "odd_id: log lines $(cat -v "$work/odd_id.err")"
if LC_ALL=C grep -q $'\xff' "$work/odd_id.err"; then fail "odd_id: raw byte in the log"; fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "delivery: all checks passed"
