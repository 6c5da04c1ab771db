#!/usr/bin/env bash
# Configuration updates through the real executable, one process per request
# as the agent runs them, against files on real file systems:
#  - exact whole numbers; an update the record cannot read is refused (500)
#    and leaves the file byte for byte;
#  - the body limit: an announced 1 GB body is refused without waiting for it,
#    a body one byte over the limit is refused, one at the limit is refused
#    when the file would pass its own limit of 4 MiB;
#  - a full disk (a 64 KiB tmpfs in a private mount namespace): 500, the old
#    file intact, no temporary file left;
#  - a read-only bind mount of the configuration directory: 500, file intact,
#    with and without an existing lock file;
#  - a lock held by someone else: the update gives up after its 10 s, or at
#    the run's deadline when that comes first, and at once on SIGTERM;
#  - the operator's control: configurationUpdates false answers 403 and
#    touches nothing (no lock file, no temporary file); a root-owned 0644
#    configuration in a directory the agent may write is not replaced by the
#    agent (500, file and owner unchanged); a request from a browser (Origin,
#    Sec-Fetch-*) is refused with 403 on every route and changes nothing;
#  - kill -9 at random moments of 50 updates while a reader keeps parsing the
#    file: the file is always whole JSON, every acknowledged key is present, and
#    one more clean update leaves no temporary file.
# The mount checks need root and unshare; without them they are reported as
# skipped. Usage: config_update_test.sh <kelvane-plugin>
set -uo pipefail
exe=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
fixtures=$(cd "$here/../fixtures" && pwd)
example=$(cd "$here/../.." && pwd)/examples/kelvane_agent_plugin_cfg.json
work=$(mktemp -d)
reader_pid=""
holder_pid=""
cleanup() {
  [ -n "$reader_pid" ] && kill "$reader_pid" 2>/dev/null
  [ -n "$holder_pid" ] && kill "$holder_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "$0")/check_lib.sh"

# The request helpers, shared with the scripts run inside a mount namespace.
cat >"$work/lib.sh" <<EOF
exe='$exe'
fixtures='$fixtures'
# post <cfg> <out> <body file> [seconds before kill -9]: the response in <out>,
# standard error in <out>.err, the status code in \$status ("" when none).
post() {
  local cfg=\$1 out=\$2 body=\$3 kill_after=\${4:-60}
  { printf 'POST /kelvane/configuration HTTP/1.1\r\nX-Request-Id: %s\r\nContent-Length: %d\r\n\r\n' \\
      "\$(basename "\$out")" "\$(stat -c %s "\$body")"
    cat "\$body"; } |
    (cd "\$(dirname "\$cfg")" && PATH="\$fixtures/bin:\$PATH" HOST_VAR="\$fixtures/host" \\
      timeout -s KILL "\$kill_after" "\$exe" "\$cfg" >"\$out" 2>"\$out.err") 2>/dev/null
  status=\$(head -1 "\$out" 2>/dev/null | tr -d '\r' | cut -s -d' ' -f2)
}
# The value of a response header.
header() { sed -n "s/^\$2: \\(.*\\)\r\$/\\1/p" "\$1" | head -1; }
# Temporary files of the configuration left in a directory.
temps() { find "\$1" -maxdepth 1 -name '*.tmp*' -printf '%f '; }
EOF
source "$work/lib.sh"

body() { printf '%s' "$2" >"$work/$1.json"; }

# ---- exact numbers, refused updates, the body limit ----
mkdir "$work/plain"
cfg=$work/plain/kelvane_agent_plugin_cfg.json
cp "$example" "$cfg"
body exact '{"SendSnapshotInSeconds":9223372036854775807,"big":9007199254740993,"u":18446744073709551615}'
post "$cfg" "$work/exact.out" "$work/exact.json"
[ "$status" = 200 ] || fail "exact: status $status: $(cat "$work/exact.out" "$work/exact.out.err")"
grep -qx '   "SendSnapshotInSeconds": 9223372036854775807,' "$cfg" || fail "exact: int64 max not kept"
grep -qx '   "big": 9007199254740993,' "$cfg" || fail "exact: 2^53+1 not kept"
grep -qx '   "u": 18446744073709551615,' "$cfg" || fail "exact: uint64 max not kept"
# The next run reads the record without an error, period included.
post "$cfg" "$work/again.out" "$work/exact.json"
grep -q 'plugin config error' "$work/again.out.err" && fail "again: $(cat "$work/again.out.err")"

cp "$cfg" "$work/before.json"
while IFS='|' read -r name text want; do
  body "$name" "$text"
  post "$cfg" "$work/$name.out" "$work/$name.json"
  [ "$status" = 500 ] || fail "$name: status $status"
  got=$(header "$work/$name.out" Corvexa-Plugin-Error-Code)
  [ "$got" = "$want" ] || fail "$name: error code '$got', want '$want'"
  cmp -s "$cfg" "$work/before.json" || fail "$name: file changed"
done <<'CASES'
paths_text|{"pluginPath":"x"}|json: cannot unmarshal string into field pluginPath of type object
fraction|{"MaxLogFileSizeInMB":1.5}|json: cannot unmarshal number 1.5 into field MaxLogFileSizeInMB of type int64
two_to_64|{"OldLogFileToKeep":18446744073709551616}|json: cannot unmarshal number 18446744073709551616 into field OldLogFileToKeep of type int64
groups_text|{"adminGroups":"wheel"}|json: cannot unmarshal string into field adminGroups of type []string
flag_number|{"bootTimeFromKernel":1}|json: cannot unmarshal number 1 into field bootTimeFromKernel of type bool
level_number|{"logLevel":5}|json: cannot unmarshal number 5 into field logLevel of type string
level_object|{"logLevel":{"DEBUG":true}}|json: cannot unmarshal object into field logLevel of type string
CASES

# Announced 1 GB and sent nothing: refused at once, not after waiting for it.
start=$(date +%s%N)
printf 'POST /kelvane/configuration HTTP/1.1\r\nX-Request-Id: big\r\nContent-Length: 1073741824\r\n\r\n{' |
  (cd "$work/plain" && timeout -s KILL 20 "$exe" "$cfg" >"$work/announced.out" 2>/dev/null)
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
status=$(head -1 "$work/announced.out" | tr -d '\r' | cut -s -d' ' -f2)
[ "$status" = 500 ] || fail "announced 1 GB: status $status"
want='configuration body of 1073741824 bytes refused: the limit is 4194304 bytes'
[ "$(header "$work/announced.out" Corvexa-Plugin-Error-Code)" = "$want" ] ||
  fail "announced 1 GB: $(header "$work/announced.out" Corvexa-Plugin-Error-Code)"
python3 -c 'import sys; sys.stdout.write("{\"pad\":\"" + "x" * (4194304 - 10) + "\"}")' >"$work/limit.json"
python3 -c 'import sys; sys.stdout.write("{\"pad\":\"" + "x" * (4194304 - 9) + "\"}")' >"$work/over.json"
post "$cfg" "$work/over.out" "$work/over.json"
[ "$status" = 500 ] || fail "4 MiB + 1: status $status"
[ "$(header "$work/over.out" Corvexa-Plugin-Error-Code)" = \
  "configuration body of 4194305 bytes refused: the limit is 4194304 bytes" ] ||
  fail "4 MiB + 1: code $(header "$work/over.out" Corvexa-Plugin-Error-Code)"
# The same body chunked: its length shows only while it is read.
{ printf 'POST /kelvane/configuration HTTP/1.1\r\nX-Request-Id: chunked\r\n'
  printf 'Transfer-Encoding: chunked\r\n\r\n%x\r\n' "$(stat -c %s "$work/over.json")"
  cat "$work/over.json"
  printf '\r\n0\r\n\r\n'; } |
  (cd "$work/plain" && timeout -s KILL 60 "$exe" "$cfg" >"$work/chunked.out" 2>/dev/null)
status=$(head -1 "$work/chunked.out" | tr -d '\r' | cut -s -d' ' -f2)
[ "$status" = 500 ] || fail "chunked 4 MiB + 1: status $status"
[ "$(header "$work/chunked.out" Corvexa-Plugin-Error-Code)" = \
  "configuration body refused: larger than the limit of 4194304 bytes" ] ||
  fail "chunked 4 MiB + 1: code $(header "$work/chunked.out" Corvexa-Plugin-Error-Code)"
cmp -s "$cfg" "$work/before.json" || fail "4 MiB + 1: file changed"
# A body of exactly 4 MiB is read, but the file may not hold more than 4 MiB
# either, and this one adds the rest of the configuration.
post "$cfg" "$work/limit.out" "$work/limit.json"
[ "$status" = 500 ] || fail "exactly 4 MiB: status $status"
[ "$(header "$work/limit.out" Corvexa-Plugin-Error-Code)" = \
  "configuration update refused: the configuration file would be larger than the limit of 4194304 bytes" ] ||
  fail "exactly 4 MiB: code $(header "$work/limit.out" Corvexa-Plugin-Error-Code)"
cmp -s "$cfg" "$work/before.json" || fail "exactly 4 MiB: file changed"
python3 -c 'import sys; sys.stdout.write("{\"pad\":\"" + "x" * (4194304 - 2048) + "\"}")' >"$work/fits.json"
post "$cfg" "$work/fits.out" "$work/fits.json"
[ "$status" = 200 ] || fail "4 MiB less 2 KiB: status $status"
echo "body limit: announced 1 GB refused in ${elapsed_ms} ms"

# ---- a lock held by another process ----
# hold_lock: another process takes the configuration's update lock for 60 s
# (holder_pid); returns once it holds it, or after 10 s with $work/held absent.
hold_lock() {
  rm -f "$work/held"
  python3 - "$cfg.lock" "$work/held" <<'PY' &
import fcntl, sys, time
with open(sys.argv[1]) as f:
    fcntl.flock(f, fcntl.LOCK_EX)
    open(sys.argv[2], "w").close()
    time.sleep(60)
PY
  holder_pid=$!
  for _ in $(seq 1 100); do [ -e "$work/held" ] && break; sleep 0.1; done
}
cp "$example" "$cfg"
body small '{"k":1}'
post "$cfg" "$work/first.out" "$work/small.json" # creates the lock file
hold_lock
[ -e "$work/held" ] || fail "the lock holder did not start"
start=$(date +%s)
post "$cfg" "$work/locked.out" "$work/small.json" 40
waited=$(($(date +%s) - start))
kill "$holder_pid" 2>/dev/null
wait "$holder_pid" 2>/dev/null
holder_pid=""
[ "$status" = 500 ] || fail "locked: status $status"
[ "$(header "$work/locked.out" Corvexa-Plugin-Error-Code)" = ErrKelvanePluginConfigLock ] ||
  fail "locked: code $(header "$work/locked.out" Corvexa-Plugin-Error-Code)"
grep -q 'still locked by another update' "$work/locked.out" || fail "locked: body"
{ [ "$waited" -ge 9 ] && [ "$waited" -le 25 ]; } || fail "locked: gave up after $waited s"
echo "held lock: the update gave up after $waited s"

# The run's deadline ends the wait before the 10 s, and a stop at once;
# either way the file stays as it was.
hold_lock
[ -e "$work/held" ] || fail "the second lock holder did not start"
printf '{"k":1,"RequestTimeoutInSeconds":2}' >"$cfg"
cp "$cfg" "$work/short-before.json"
start=$(date +%s)
post "$cfg" "$work/short.out" "$work/small.json" 40
waited=$(($(date +%s) - start))
[ "$status" = 500 ] || fail "run deadline: status $status"
grep -q "still locked by another update at the run's deadline" "$work/short.out" ||
  fail "run deadline: body $(head -c 600 "$work/short.out")"
# Before the 10 s of the lock's own wait: the run's deadline ended it.
[ "$waited" -lt 9 ] || fail "run deadline: gave up after $waited s, the run's deadline is 2 s"
echo "held lock, run deadline 2 s: the update gave up after $waited s"
cp "$example" "$cfg"
cp "$cfg" "$work/stop-before.json"
req=$work/stop.req
{ printf 'POST /kelvane/configuration HTTP/1.1\r\nX-Request-Id: stop\r\nContent-Length: %d\r\n\r\n' \
    "$(stat -c %s "$work/small.json")"
  cat "$work/small.json"; } >"$req"
(cd "$work/plain" && exec "$exe" "$cfg" <"$req" >"$work/stop.out" 2>"$work/stop.out.err") &
stop_pid=$!
sleep 1
sent=$(date +%s%N)
kill -TERM "$stop_pid" || fail "stop: no process to signal"
for _ in $(seq 1 200); do kill -0 "$stop_pid" 2>/dev/null || break; sleep 0.05; done
kill -KILL "$stop_pid" 2>/dev/null && fail "stop: still running 10 s after SIGTERM"
wait "$stop_pid"
ended_ms=$((($(date +%s%N) - sent) / 1000000))
kill "$holder_pid" 2>/dev/null
wait "$holder_pid" 2>/dev/null
holder_pid=""
status=$(head -1 "$work/stop.out" | tr -d '\r' | cut -s -d' ' -f2)
[ "$status" = 500 ] || fail "stop: status $status"
grep -q 'stopped by signal SIGTERM' "$work/stop.out" || fail "stop: body $(head -c 600 "$work/stop.out")"
cmp -s "$cfg" "$work/stop-before.json" || fail "stop: file changed"
# Well before the 9 s left of the lock's wait: the signal ended it.
[ "$ended_ms" -lt 8000 ] || fail "stop: ended ${ended_ms} ms after SIGTERM"
echo "held lock, SIGTERM: the update ended ${ended_ms} ms after the signal"

# ---- the operator's control and browsers ----
dir=$work/control
mkdir "$dir"
cfg=$dir/kelvane_agent_plugin_cfg.json
printf '{"configurationUpdates": false, "logLevel": "INFO"}\n' >"$cfg"
cp "$cfg" "$work/off-before.json"
post "$cfg" "$work/off.out" "$work/small.json"
[ "$status" = 403 ] || fail "updates off: status $status"
[ "$(header "$work/off.out" Corvexa-Plugin-Error-Code)" = ErrConfigurationUpdatesOff ] ||
  fail "updates off: code $(header "$work/off.out" Corvexa-Plugin-Error-Code)"
grep -q 'configuration updates are turned off' "$work/off.out" || fail "updates off: body"
cmp -s "$cfg" "$work/off-before.json" || fail "updates off: file changed"
[ "$(ls -A "$dir")" = kelvane_agent_plugin_cfg.json ] || fail "updates off: files made: $(ls -A "$dir")"

cp "$example" "$cfg"
cp "$cfg" "$work/browser-before.json"
# A cross-origin "simple" POST as a page's script sends it, and a read after
# DNS rebinding: refused, nothing written, no state recorded.
for case in 'POST|/kelvane/configuration|Origin: http://evil.example|Content-Type: text/plain' \
  'GET|/kelvane|Sec-Fetch-Site: same-origin|Sec-Fetch-Mode: cors'; do
  IFS='|' read -r method path h1 h2 <<<"$case"
  printf '%s %s HTTP/1.1\r\nHost: rebound.example:8080\r\n%s\r\n%s\r\nContent-Length: 7\r\n\r\n{"k":9}' \
    "$method" "$path" "$h1" "$h2" |
    (cd "$dir" && PATH="$fixtures/bin:$PATH" HOST_VAR="$fixtures/host" \
      timeout -s KILL 60 "$exe" "$cfg" >"$work/browser.out" 2>/dev/null)
  status=$(head -1 "$work/browser.out" | tr -d '\r' | cut -s -d' ' -f2)
  [ "$status" = 403 ] || fail "browser $method $path: status $status"
  [ "$(header "$work/browser.out" Corvexa-Plugin-Error-Code)" = ErrBrowserRequest ] ||
    fail "browser $method $path: code $(header "$work/browser.out" Corvexa-Plugin-Error-Code)"
  # The header named is the first by name: Origin, or one Sec-Fetch-*.
  grep -q "the browser header ${h1%%[-:]*}" "$work/browser.out" || fail "browser $method $path: body"
done
cmp -s "$cfg" "$work/browser-before.json" || fail "browser: file changed"
[ "$(ls -A "$dir")" = kelvane_agent_plugin_cfg.json ] || fail "browser: files made: $(ls -A "$dir")"

# A configuration the operator gave to root, mode 0644, in a directory the
# agent's user may write: the agent's update must not replace it.
if [ "$(id -u)" = 0 ] && id nobody >/dev/null 2>&1 && command -v setpriv >/dev/null; then
  group=$(id -gn nobody)
  chown "nobody:$group" "$dir"
  chown root:root "$cfg"
  chmod 0644 "$cfg"
  chmod a+rx "$work"
  body small '{"k":1}'
  chmod a+r "$work/small.json"
  { printf 'POST /kelvane/configuration HTTP/1.1\r\nContent-Length: %d\r\n\r\n' "$(stat -c %s "$work/small.json")"
    cat "$work/small.json"; } |
    (cd "$dir" && timeout -s KILL 60 setpriv --reuid=nobody --regid="$group" --clear-groups \
      "$exe" "$cfg" >"$work/readonly.out" 2>/dev/null)
  status=$(head -1 "$work/readonly.out" | tr -d '\r' | cut -s -d' ' -f2)
  [ "$status" = 500 ] || fail "read-only: status $status"
  [ "$(header "$work/readonly.out" Corvexa-Plugin-Error-Code)" = ErrKelvanePluginConfigReadOnly ] ||
    fail "read-only: code $(header "$work/readonly.out" Corvexa-Plugin-Error-Code)"
  grep -qF "configuration file $cfg is not writable by this process (Permission denied)" "$work/readonly.out" ||
    fail "read-only: body $(head -c 600 "$work/readonly.out")"
  cmp -s "$cfg" "$work/browser-before.json" || fail "read-only: file changed"
  [ "$(stat -c '%U %G %a' "$cfg")" = "root root 644" ] || fail "read-only: now $(stat -c '%U %G %a' "$cfg")"
  [ -z "$(temps "$dir")" ] || fail "read-only: temporary files left: $(temps "$dir")"
else
  echo "SKIPPED: read-only configuration (needs root, the user nobody and setpriv)"
fi

# ---- full disk and read-only mount, in a private mount namespace ----
if [ "$(id -u)" = 0 ] && unshare -m --propagation private true 2>/dev/null; then
  cat >"$work/mounts.sh" <<'EOF'
set -uo pipefail
source "$1/lib.sh"
work=$1 example=$2
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# A full disk: 64 KiB of tmpfs, filled after the first update.
mkdir "$work/full"
mount -t tmpfs -o size=64k tmpfs "$work/full" || { echo "FAIL: mount tmpfs" >&2; exit 1; }
cfg=$work/full/kelvane_agent_plugin_cfg.json
cp "$example" "$cfg"
printf '{"k":1}' >"$work/small.json"
post "$cfg" "$work/full1.out" "$work/small.json"
[ "$status" = 200 ] || fail "full disk: first update $status"
cp "$cfg" "$work/full-before.json"
dd if=/dev/zero of="$work/full/filler" bs=4k 2>/dev/null
python3 -c 'import sys; sys.stdout.write("{\"pad\":\"" + "y" * 20000 + "\"}")' >"$work/pad.json"
post "$cfg" "$work/full2.out" "$work/pad.json"
[ "$status" = 500 ] || fail "full disk: status $status"
grep -q 'No space left on device' "$work/full2.out" || fail "full disk: body $(head -c 600 "$work/full2.out")"
cmp -s "$cfg" "$work/full-before.json" || fail "full disk: file changed"
python3 -c 'import json,sys; json.load(open(sys.argv[1]))' "$cfg" || fail "full disk: not JSON"
[ -z "$(temps "$work/full")" ] || fail "full disk: temporary files left: $(temps "$work/full")"
echo "full disk: $(header "$work/full2.out" Corvexa-Plugin-Error-Code)"

# A read-only bind mount, with the lock file already there and without it.
for lock in existing missing; do
  dir=$work/ro-$lock
  mkdir "$dir"
  cfg=$dir/kelvane_agent_plugin_cfg.json
  cp "$example" "$cfg"
  [ "$lock" = existing ] && : >"$cfg.lock"
  cp "$cfg" "$work/ro-before.json"
  mount --bind "$dir" "$dir" && mount -o remount,bind,ro "$dir" || { fail "ro mount"; continue; }
  post "$cfg" "$work/ro-$lock.out" "$work/small.json"
  [ "$status" = 500 ] || fail "read-only, lock $lock: status $status"
  grep -q 'Read-only file system' "$work/ro-$lock.out" || fail "read-only, lock $lock: body"
  cmp -s "$cfg" "$work/ro-before.json" || fail "read-only, lock $lock: file changed"
  echo "read-only, lock $lock: $(header "$work/ro-$lock.out" Corvexa-Plugin-Error-Code)"
  umount "$dir"
done
umount "$work/full"
exit "$failures"
EOF
  unshare -m --propagation private bash "$work/mounts.sh" "$work" "$example" ||
    fail "mount checks ($? failed)"
else
  echo "SKIPPED: full disk and read-only mount (need root and unshare -m)"
fi

# ---- kill -9 at random moments ----
dir=$work/kill
mkdir "$dir"
cfg=$dir/kelvane_agent_plugin_cfg.json
cp "$example" "$cfg"
# A padded body, so that the write of each update takes a while.
pad=$(head -c 60000 /dev/zero | tr '\0' z)
printf '{"pad":"%s","k0":0}' "$pad" >"$work/k.json"
# Calibrate: how long one update takes here, so the kills land anywhere in it.
start=$(date +%s%N)
post "$cfg" "$work/k0.out" "$work/k.json"
one_ms=$((($(date +%s%N) - start) / 1000000 + 1))
[ "$status" = 200 ] || fail "calibration update: status $status"

# The reader: parses the file over and over until told to stop (at most 120 s).
python3 - "$cfg" "$work/stop" >"$work/reader.out" 2>&1 <<'PY' &
import json, os, sys, time
path, stop = sys.argv[1], sys.argv[2]
reads = bad = 0
deadline = time.time() + 120
while not os.path.exists(stop) and time.time() < deadline:
    try:
        with open(path, "rb") as f:
            data = f.read()
        json.loads(data)
    except ValueError as e:
        bad += 1
        print("partial read:", e, data[:80])
    reads += 1
    time.sleep(0.002)  # leave the processor to the updates
print(f"reads={reads} bad={bad}")
sys.exit(1 if bad else 0)
PY
reader_pid=$!

acked=() killed=0 ran=0
deadline=$(($(date +%s) + 60))
for i in $(seq 1 50); do
  [ "$(date +%s)" -lt "$deadline" ] || break
  printf '{"pad":"%s","k%d":%d}' "$pad" "$i" "$i" >"$work/k.json"
  ms=$((1 + RANDOM % (one_ms * 3 / 2 + 1))) # timeout takes 0 as "never"
  post "$cfg" "$work/k.out" "$work/k.json" "$(printf '%d.%03d' $((ms / 1000)) $((ms % 1000)))"
  if [ "$status" = 200 ]; then acked+=("k$i"); else killed=$((killed + 1)); fi
  ran=$i
done
: >"$work/stop"
wait "$reader_pid" || fail "reader saw a partial file: $(cat "$work/reader.out")"
reader_pid=""
echo "kill loop: one update ${one_ms} ms, $ran updates, ${#acked[@]} acknowledged, $killed killed," \
  "reader $(tail -1 "$work/reader.out")"
[ "$ran" -ge 10 ] || fail "only $ran updates within the time limit"

python3 - "$cfg" "${acked[@]}" <<'PY' || fail "file after the kill loop"
import json, sys
cfg = json.load(open(sys.argv[1]))
missing = [k for k in sys.argv[2:] if cfg.get(k) != int(k[1:])]
assert not missing, f"acknowledged but missing: {missing}"
assert cfg["pluginPath"]["configuration"] == "/kelvane/configuration", cfg["pluginPath"]
PY
body clean '{"clean":true}'
post "$cfg" "$work/clean.out" "$work/clean.json"
[ "$status" = 200 ] || fail "clean update: status $status"
[ -z "$(temps "$dir")" ] || fail "temporary files left after a clean update: $(temps "$dir")"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "config updates: all checks passed"
