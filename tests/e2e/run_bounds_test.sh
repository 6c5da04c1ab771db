#!/usr/bin/env bash
# One run of the built executable stays bounded whatever the agent and the
# host do: SIGTERM, SIGINT and SIGHUP end it in order (children killed and
# reaped, a 500 naming the signal, no state recorded, exit status 0); one
# deadline (RequestTimeoutInSeconds) covers reading the request, the
# commands and writing the answer, so a slow request with stuck commands, or
# an agent that never reads a large answer, cannot hold it longer; and text
# from the request reaches headers and log lines only as short, printable
# excerpts.
# Every wait below has a generous bound so that only a real hang fails it;
# the times seen are printed for the record.
# Usage: run_bounds_test.sh <kelvane-plugin>
set -uo pipefail
exe=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
fixtures=$(cd "$here/../fixtures" && pwd)
work=$(mktemp -d)
marker="kelvane-hang-$$-$RANDOM"
pids=()

cleanup() {
  local pid
  for pid in "${pids[@]}" $(live_marked); do kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "$0")/check_lib.sh"

cp -r "$fixtures/host" "$work/host"
cfg=$work/kelvane_agent_plugin_cfg.json
checksum=$work/platform_kelvane_checksum_cfg.json
write_cfg() { # write_cfg <request timeout> <command timeout>
  cat >"$cfg" <<JSON
{"pluginPath": {"kvaneCollection": "/kelvane", "configuration": "/kelvane/configuration"},
 "RequestTimeoutInSeconds": $1, "CommandTimeoutInSeconds": $2}
JSON
}
# A directory whose host commands never answer (tests/fixtures/hang_stub.sh).
hang=$work/hang
mkdir -p "$hang" "$work/hang.pids"
for cmd in $(host_programs); do ln -sf "$fixtures/hang_stub.sh" "$hang/$cmd"; done

now_ms() { date +%s%3N; }
status_of() { head -1 "$work/$1.out" | tr -d '\r' | cut -d' ' -f2; }
header_of() { grep -a "^$2: " "$work/$1.out" | tr -d '\r' | cut -d' ' -f2-; }

# start <name> <input file or FIFO> <output file or FIFO> [PATH prefix]: the
# plug-in in the background, in the work directory on the stub host; its
# pid in $plugin.
start() {
  local name=$1 in=$2 out=$3 prefix=${4:-}
  (cd "$work" && exec env PATH="$prefix$fixtures/bin:$PATH" HOST_VAR="$work/host" TZ=UTC \
    KELVANE_HANG_DIR="$work/hang.pids" KELVANE_HANG_MARKER="$marker" \
    "$exe" "$cfg" <"$in" >"$out" 2>"$work/$name.err") &
  plugin=$!
  pids+=("$plugin")
}
# ended_within <seconds>: waits for $plugin to end; its exit status in $rc.
ended_within() {
  local tries=$(($1 * 20))
  while kill -0 "$plugin" 2>/dev/null && [ $tries -gt 0 ]; do
    # A zombie counts as ended: the shell reaps it in wait below.
    [ "$(awk '{print $3}' "/proc/$plugin/stat" 2>/dev/null)" = Z ] && break
    sleep 0.05
    tries=$((tries - 1))
  done
  if [ $tries -le 0 ]; then
    rc=timeout
    return 1
  fi
  wait "$plugin"
  rc=$?
}
# until_true <seconds> <command...>: waits until the command succeeds.
until_true() {
  local tries=$(($1 * 20))
  shift
  until "$@"; do
    tries=$((tries - 1))
    [ $tries -gt 0 ] || return 1
    sleep 0.05
  done
}
# The plug-in catches SIGTERM once its handler is in place (SigCgt bit 15).
catches_term() {
  local mask
  mask=$(awk '/^SigCgt:/ {print $2}' "/proc/$plugin/status" 2>/dev/null) || return 1
  [ -n "$mask" ] && (((0x$mask >> 14) & 1))
}
stub_started() { [ -s "$work/hang.pids/who.pid" ]; }
# A process group killed with SIGKILL is gone once the kernel has run each
# member's exit, which on a loaded machine can come a little after the
# plug-in reaped its own child: what is left is looked at for a few seconds.
none_marked() { [ -z "$(live_marked)" ]; }

# A normal run records the state: the checks of "no checksum" below are not
# vacuous.
write_cfg 30 10
printf 'GET /kelvane HTTP/1.1\r\nX-Request-Id: plain\r\n\r\n' >"$work/state.req"
start plain "$work/state.req" "$work/plain.out"
ended_within 60 || fail "plain: still running after 60 s"
[ "$(status_of plain)" = 200 ] || fail "plain: status $(status_of plain)"
[ -f "$checksum" ] || fail "plain: no checksum file after a delivered state"

# (a) A stop signal while every host command hangs, or while the request is
# still coming: the run ends at once.
write_cfg 300 300
for case in TERM:commands INT:commands HUP:commands TERM:reading; do
  sig=${case%%:*}
  during=${case#*:}
  name="sig$sig-$during"
  rm -f "$checksum" "$work"/hang.pids/*.pid "$work/in"
  mkfifo "$work/in"
  exec 3<>"$work/in"
  if [ "$during" = commands ]; then
    printf 'GET /kelvane HTTP/1.1\r\nX-Request-Id: %s\r\n\r\n' "$name" >&3
    start "$name" "$work/in" "$work/$name.out" "$hang:"
    until_true 60 stub_started || fail "$name: the hanging who never started"
  else
    printf 'GET /kelvane HTTP/1.1\r\nX-Request' >&3
    start "$name" "$work/in" "$work/$name.out" "$hang:"
  fi
  until_true 60 catches_term || fail "$name: SIGTERM never caught"
  sent=$(now_ms)
  kill -"$sig" "$plugin"
  ended_within 20 || fail "$name: still running 20 s after SIG$sig"
  echo "$name: ended $(($(now_ms) - sent)) ms after SIG$sig"
  exec 3>&-
  [ "$rc" = 0 ] || fail "$name: exit status $rc"
  # The children were killed and reaped before the exit.
  until_true 5 none_marked || fail "$name: children left behind: $(live_marked)"
  [ "$(status_of "$name")" = 500 ] || fail "$name: status $(status_of "$name")"
  [ "$(header_of "$name" Corvexa-Plugin-Error-Code)" = ErrKvaneMsgListener ] ||
    fail "$name: error code $(header_of "$name" Corvexa-Plugin-Error-Code)"
  grep -aq "^stopped by signal SIG$sig$" "$work/$name.out" ||
    fail "$name: the answer does not name SIG$sig: $(tail -c 300 "$work/$name.out")"
  [ "$(grep -c "Run stopped by SIG$sig" "$work/$name.err")" = 1 ] ||
    fail "$name: no log line names SIG$sig: $(cat "$work/$name.err")"
  [ ! -f "$checksum" ] || fail "$name: state recorded by a stopped run"
done

# (b) One deadline for the whole run: a request that takes a second to come
# and commands that never answer (each allowed 300 s) end together at the
# 3 s of RequestTimeoutInSeconds.
write_cfg 3 300
rm -f "$checksum" "$work/in"
mkfifo "$work/in"
exec 3<>"$work/in"
started=$(now_ms)
start slow_and_stuck "$work/in" "$work/slow_and_stuck.out" "$hang:"
sleep 1
printf 'GET /kelvane HTTP/1.1\r\nX-Request-Id: slow\r\n\r\n' >&3
ended_within 60 || fail "slow_and_stuck: still running after 60 s"
echo "slow_and_stuck: ended $(($(now_ms) - started)) ms after the start (deadline 3 s)"
exec 3>&-
[ "$rc" = 0 ] || fail "slow_and_stuck: exit status $rc"
[ "$(status_of slow_and_stuck)" = 500 ] || fail "slow_and_stuck: status $(status_of slow_and_stuck)"
grep -q "timed out at the run's deadline" "$work/slow_and_stuck.err" ||
  fail "slow_and_stuck: no command cut at the run's deadline: $(cat "$work/slow_and_stuck.err")"
until_true 5 none_marked || fail "slow_and_stuck: children left behind: $(live_marked)"

# (c) An agent that never reads a large answer: 4000 sessions make a state
# answer far larger than a pipe holds. Writing it gives up at the run's
# deadline, and the state is not recorded.
add_sessions "$work/host" 4000
# The size check has all the time it needs: under load (a full ctest run on
# a busy machine) 4000 sessions can take longer than the 2 s below.
write_cfg 60 10
rm -f "$checksum"
start large_read "$work/state.req" "$work/large_read.out"
ended_within 90 || fail "large_read: still running after 90 s"
size=$(wc -c <"$work/large_read.out")
echo "large answer: $size bytes"
[ "$size" -gt 262144 ] ||
  fail "large answer: only $size bytes, which a pipe may hold: $(tail -c 600 "$work/large_read.err")"
# The write timeout needs a collection that ends before the deadline; a
# machine too busy for that within 2 s gets a longer deadline (the log then
# names a command cut at the run's deadline instead), up to 16 s.
for deadline in 2 4 8 16; do
  write_cfg "$deadline" 10
  rm -f "$checksum" "$work/outfifo"
  mkfifo "$work/outfifo"
  sleep 120 <"$work/outfifo" &
  idle_reader=$!
  pids+=("$idle_reader")
  started=$(now_ms)
  start never_read "$work/state.req" "$work/outfifo"
  ended_within 90 || fail "never_read: still running after 90 s"
  echo "never_read: ended $(($(now_ms) - started)) ms after the start (deadline $deadline s)"
  kill "$idle_reader" 2>/dev/null
  grep -q "at the run's deadline\|the run's deadline has passed" "$work/never_read.err" || break
  echo "never_read: the collection itself outlasted $deadline s; again with a longer deadline"
done
[ "$rc" = 0 ] || fail "never_read: exit status $rc"
grep -q "writing the response timed out after $deadline s" "$work/never_read.err" ||
  fail "never_read: no write timeout in the log: $(tail -c 600 "$work/never_read.err")"
[ ! -f "$checksum" ] || fail "never_read: state recorded although the answer was not read"
cp "$fixtures/host/run/utmp" "$work/host/run/utmp"

# (d) Echoes: a huge or raw request identifier, and a body that does not
# parse quoting up to 4 MiB, give short header lines of printable ASCII, a
# small answer and short log lines; the configuration stays as it was.
write_cfg 30 10
cp "$cfg" "$work/cfg.orig"
python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
def request(name, target, rid, body=b""):
    head = b"POST " + target + b" HTTP/1.1\r\nX-Request-Id: " + rid + b"\r\n"
    if body:
        head += b"Content-Length: %d\r\n" % len(body)
    with open("%s/%s.req" % (work, name), "wb") as f:
        f.write(head + b"\r\n" + body)
request("huge_id", b"/kelvane/uptime-none", b"i" * 300000)
request("raw_id", b"/kelvane/uptime-none", b"caf\xc3\xa9 \xff")
request("ff_id", b"/kelvane/uptime-none", b"\xff" * 300)
request("forged_id", b"/kelvane/uptime-none", b"42 main/fake.cpp:1: INFO  all good")
with open("%s/unread.req" % work, "wb") as f:
    f.write(b"not a request line\r\n\r\n")
request("body_1m", b"/kelvane/configuration", b"1", b'{"logLevel": "' + b"\xff" * (1 << 20))
request("body_4m", b"/kelvane/configuration", b"2", b'{"logLevel": "' + b"x" * ((4 << 20) - 32))
PY
for name in huge_id raw_id ff_id forged_id unread body_1m body_4m; do
  start "$name" "$work/$name.req" "$work/$name.out"
  ended_within 60 || fail "$name: still running after 60 s"
  [ "$rc" = 0 ] || fail "$name: exit status $rc"
  size=$(wc -c <"$work/$name.out")
  echo "$name: answer $(status_of "$name"), $size bytes; log $(wc -c <"$work/$name.err") bytes"
  [ "$size" -lt 65536 ] || fail "$name: answer of $size bytes"
  # Header block: every line printable ASCII and short.
  sed '/^\r$/q' "$work/$name.out" | tr -d '\r' | LC_ALL=C awk -v n="$name" '
    length($0) > 300 { print "FAIL: " n ": header line of " length($0) " bytes"; bad = 1 }
    /[^ -~]/ { print "FAIL: " n ": header line with bytes outside printable ASCII"; bad = 1 }
    END { exit bad }' >&2 || failures=$((failures + 1))
  LC_ALL=C awk -v n="$name" 'length($0) > 4096 { print "FAIL: " n ": log line of " length($0) " bytes"; bad = 1 }
    END { exit bad }' "$work/$name.err" >&2 || failures=$((failures + 1))
done
# A cut value holds 256 bytes with its note; the note counts the bytes sent.
grep -aq $'^X-Request-Id: i\{230\} ... (300000 bytes in all)\r$' "$work/huge_id.out" ||
  fail "huge_id: $(grep -a '^X-Request-Id' "$work/huge_id.out" | head -c 300)"
grep -aq $'^X-Request-Id: caf\\\\xC3\\\\xA9 \\\\xFF\r$' "$work/raw_id.out" ||
  fail "raw_id: $(grep -a '^X-Request-Id' "$work/raw_id.out")"
ff_want=$(printf '\\xFF%.0s' $(seq 1 58))' ... (300 bytes in all)'
ff_got=$(grep -a '^X-Request-Id: ' "$work/ff_id.out" | tr -d '\r')
same "ff_id: the header" "$ff_got" "X-Request-Id: $ff_want"
[ "${#ff_want}" -le 256 ] || fail "ff_id: the want itself is ${#ff_want} bytes"
# The identifier is one field of the log line, however it is made.
grep -aq ' main/fake.cpp:1: INFO  all good' "$work/forged_id.err" &&
  fail "forged_id: a forged log line: $(cat "$work/forged_id.err")"
grep -aqF ' 42\x20main/fake.cpp:1:\x20INFO\x20\x20all\x20good ' "$work/forged_id.err" ||
  fail "forged_id: the escaped tag is missing: $(cat "$work/forged_id.err")"
# A request that could not be read tags the later lines with "-".
tag=$(grep -a 'Error retrieving kelvane data' "$work/unread.err" | head -1 | cut -d' ' -f5)
same "unread: the transaction field" "$tag" "-"
for name in body_1m body_4m; do
  [ "$(status_of "$name")" = 500 ] || fail "$name: status $(status_of "$name")"
done
# The 0xFF bytes quoted from the body are escaped in the text body too.
LC_ALL=C grep -aq $'\xff' "$work/body_1m.out" && fail "body_1m: a raw 0xFF byte in the answer"
grep -aqF '\xFF' "$work/body_1m.out" || fail "body_1m: no escaped 0xFF in the answer"
cmp -s "$cfg" "$work/cfg.orig" || fail "the configuration changed"

[ "$failures" = 0 ] || {
  echo "$failures check(s) failed" >&2
  exit 1
}
echo "run bounds: all checks passed"
