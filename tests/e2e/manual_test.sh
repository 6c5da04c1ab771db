#!/usr/bin/env bash
# Runs every example of the manual page exactly as the page prints it, in
# the page's order, as an operator following it would, and checks each one's
# answer. The page marks its examples in the roff source:
#   .\" example: NAME          a command block, run here
#   .\" example-output: NAME   an answer as printed, compared with the real one
# Each marker is turned into a visible line, the page is rendered by man as a
# reader sees it, and the block under each marker is taken from that text.
# Examples the page leaves unmarked need a container engine (the container
# run) or systemd as the init system (the example units, which
# systemd_units_test.sh serves through systemd-socket-activate) and are not
# run here.
#
# The host is made in a private mount and network namespace: overlays over
# /etc (where the agent's user is added), /usr/libexec (the executable
# bind-mounted at its packaged path), /usr/share (the example
# configuration), /usr/lib/sysusers.d and /usr/lib/tmpfiles.d (the package's
# user and directory, set up by the package's postinst as an install does)
# and /run (the socket's directory), and a network of the
# loopback device alone, so port 8080 is this test's. who, last, cat and uptime are the stubs of tests/fixtures,
# first on PATH, and the utmp and group files are fixtures too.
# Needs root; says SKIPPED and exits 77 otherwise.
# Usage: manual_test.sh <kelvane-plugin> [<page> [<example configuration> [<postinst>]]]
#   page: default the page the build renders beside the executable
#   (packaging/kelvane-plugin.8); it may be compressed with gzip.
#   postinst: default the one the build writes (packaging/deb/postinst).
set -uo pipefail
exe=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
fixtures=$repo/tests/fixtures
page=$(realpath "${2:-$(dirname "$exe")/packaging/kelvane-plugin.8}")
example_cfg=$(realpath "${3:-$repo/examples/kelvane_agent_plugin_cfg.json}")
postinst=$(realpath "${4:-$(dirname "$exe")/packaging/deb/postinst}")

if [ "${KELVANE_PRIVATE_MOUNTS:-}" != 1 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "manual: SKIPPED (needs root for the private namespaces and the agent's user)"
    exit 77
  fi
  for tool in unshare runuser useradd usermod socat curl ip ss man python3 systemd-sysusers systemd-tmpfiles; do
    if ! command -v "$tool" >/dev/null; then
      echo "manual: SKIPPED ($tool is not installed)"
      exit 77
    fi
  done
  source "$here/check_lib.sh"
  private_mounts_or_skip manual 77
  for f in "$page" "$postinst"; do
    [ -f "$f" ] || {
      echo "FAIL: no $f" >&2
      exit 1
    }
  done
  # The scratch directory is only a mount point: its tmpfs ends with the namespace.
  scratch=$(mktemp -d)
  KELVANE_PRIVATE_MOUNTS=1 KELVANE_SCRATCH=$scratch unshare -m -n --propagation private \
    bash "$0" "$exe" "$page" "$example_cfg" "$postinst"
  rc=$?
  rmdir "$scratch"
  exit $rc
fi

source "$here/check_lib.sh"
scratch=$KELVANE_SCRATCH
socat_pid=""
listener_pid=""
cleanup() {
  if [ -n "$listener_pid" ]; then kill "$listener_pid" 2>/dev/null; fi
  if [ -n "$socat_pid" ]; then
    kill "$socat_pid" 2>/dev/null
    wait "$socat_pid" 2>/dev/null
  fi
}
trap cleanup EXIT
die() {
  echo "FAIL: $*" >&2
  exit 1
}

mount -t tmpfs -o mode=0755 kelvane-manual "$scratch" || die "mount tmpfs on $scratch"
for dir in /etc /usr/libexec /usr/share /usr/lib/sysusers.d /usr/lib/tmpfiles.d /run; do
  name=${dir//\//_}
  mkdir -p "$scratch/upper$name" "$scratch/work$name"
  mount -t overlay overlay \
    -o "lowerdir=$dir,upperdir=$scratch/upper$name,workdir=$scratch/work$name" "$dir" ||
    die "overlay over $dir"
done
ip link set lo up || die "ip link set lo up"

# The installed package, as far as the examples reach it.
mkdir -p /usr/libexec/kelvane-plugin /usr/share/kelvane-plugin
touch /usr/libexec/kelvane-plugin/kelvane-plugin
mount --bind "$exe" /usr/libexec/kelvane-plugin/kelvane-plugin || die "bind-mount $exe"
cp "$example_cfg" /usr/share/kelvane-plugin/kelvane_agent_plugin_cfg.json
cp "$repo/packaging/kelvane-plugin.sysusers" /usr/lib/sysusers.d/kelvane-plugin.conf
cp "$repo/packaging/kelvane-plugin.tmpfiles" /usr/lib/tmpfiles.d/kelvane-plugin.conf
# A configuration of this machine's own is out of the way (the overlay keeps
# the removal private).
rm -rf /etc/kelvane /etc/tmpfiles.d/kelvane-plugin.conf
if ! id agent >/dev/null 2>&1; then
  useradd --system --no-create-home --shell /usr/sbin/nologin agent || die "useradd agent"
fi
# The package's set-up, as dpkg runs it; DPKG_ROOT=/ keeps it from asking
# this machine's systemd to reload.
DPKG_ROOT=/ sh "$postinst" configure >"$scratch/postinst.log" 2>&1 ||
  die "postinst configure: $(cat "$scratch/postinst.log")"

# The host: the stub commands, the utmp file (alice on pts/0 and pts/1, a
# 32-byte user name on pts/3) and a group file in which alice is in sudo,
# copied where the agent's user can read them.
host=$scratch/host
mkdir -p "$host/etc"
cp -r "$fixtures/bin" "$fixtures/stub_common.sh" "$fixtures/commands.tsv" "$host/"
cp -r "$fixtures/host" "$host/var"
cp "$fixtures/sessions/group" "$host/etc/group"
chmod -R a+rX "$host"
export PATH="$host/bin:$PATH" HOST_VAR="$host/var" HOST_ETC="$host/etc" TZ=UTC
unset HOST_RUN HOST_PROC

# The page as man prints it, each marker made a line of its own.
work=$scratch/work
mkdir -p "$work"
zcat -f "$page" | sed -E 's/^\.\\" (example(-output)?): ([a-z-]+)$/.PP\n@@\1 \3@@/' >"$work/page.8"
MANWIDTH=80 man -l "$work/page.8" >"$work/page.txt" 2>"$work/man.err" || die "man -l: $(cat "$work/man.err")"
python3 - "$work/page.txt" "$work" <<'PY' || die "examples could not be taken from the page"
import os, re, sys
text = open(sys.argv[1]).read().split("\n")
out = sys.argv[2]
names = []
i = 0
while i < len(text):
    # man may print the marker's hyphen as U+2010.
    m = re.fullmatch(r"\s*@@(example|example.output) ([a-z-]+)@@", text[i])
    i += 1
    if not m:
        continue
    while i < len(text) and not text[i].strip():
        i += 1
    block = []
    while i < len(text) and text[i].strip():
        block.append(text[i])
        i += 1
    indent = min(len(l) - len(l.lstrip(" ")) for l in block)
    kind = "cmd" if m.group(1) == "example" else "out"
    name = m.group(2)
    with open(os.path.join(out, f"{kind}.{name}"), "w") as f:
        f.write("\n".join(l[indent:] for l in block) + "\n")
    names.append(f"{kind}.{name}")
with open(os.path.join(out, "names"), "w") as f:
    f.write("\n".join(names) + "\n")
PY

# The examples the page must hold, in its order; a new example needs a row
# in run_example below and here.
expected="cmd.setup cmd.state cmd.uptime cmd.configure cmd.serve cmd.fetch cmd.serve-tcp cmd.fetch-tcp out.state out.uptime"
[ "$(grep '^cmd\.' "$work/names" | tr '\n' ' ')$(grep '^out\.' "$work/names" | tr '\n' ' ')" = "$expected " ] ||
  fail "the page's examples are $(tr '\n' ' ' <"$work/names"), want $expected"

# run <name>: the example's text run by bash, as a shell would run it pasted
# in; its output in $work/<name>.out, errors in $work/<name>.err.
run() {
  (cd "$work" && timeout 60 bash "$work/cmd.$1" >"$work/$1.out" 2>"$work/$1.err")
  local rc=$?
  [ $rc = 0 ] || fail "$1: exit status $rc: $(cat "$work/$1.err")"
  if grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' "$work/$1.err"; then
    fail "$1: sanitizer report: $(cat "$work/$1.err")"
  fi
}
# head_of <file>: the status line and headers, CR removed.
head_of() { sed -n '1,/^\r\{0,1\}$/p' "$1" | tr -d '\r' | sed '/^$/d'; }
body_of() { sed '1,/^\r\{0,1\}$/d' "$1"; }
expect_head() { # expect_head <name> <want>
  local got
  got=$(head_of "$work/$1.out")
  same "$1: headers" "$got" "$2"
}
owner_of() { stat -c '%U:%G %a' "$1" 2>/dev/null; }
cfg=/etc/kelvane/kelvane_agent_plugin_cfg.json

# setup: the package made the directory and the configuration the plug-in's
# user's and group's; the example puts the agent's user in the group.
run setup
[ "$(owner_of /etc/kelvane)" = "_kelvane:_kelvane 2775" ] || fail "setup: /etc/kelvane is $(owner_of /etc/kelvane)"
[ "$(owner_of "$cfg")" = "_kelvane:_kelvane 664" ] || fail "setup: $cfg is $(owner_of "$cfg")"
cmp -s "$cfg" "$example_cfg" || fail "setup: $cfg differs from the example configuration"
id -nG agent | grep -qw _kelvane || fail "setup: agent is not in the group _kelvane: $(id -nG agent)"

# state: the first report, in full, leaves the checksum file to the agent.
run state
expect_head state "HTTP/1.1 200 OK
Connection: close
Content-Type: text/json
Corvexa-Plugin-Broker-Path: /kelvane
Corvexa-Plugin-Persist-Data: true
X-Request-Id: 42"
body_of "$work/state.out" >"$work/state.json"
python3 - "$work/state.json" <<'PY' || fail "state: unexpected body: $(head -c 800 "$work/state.json")"
import json, sys
s = json.load(open(sys.argv[1]))
assert s["type"] == "kelvaneCollection", s["type"]
assert s["uptime"] == {"systemUptime": 3600}, s["uptime"]
assert s["startupStatus"] == {"lastBootUpTimeUTC": "2024-03-05T08:12:00Z"}, s["startupStatus"]
users = [(u["username"], u["sessionID"], u["isAdmin"], u["logonTime"]) for u in s["loggedOnUsers"]]
long = "averyveryverylongusername_32char"
assert users == [("alice", "pts/0", True, "2024-03-05T09:00:00Z"),
                 ("alice", "pts/1", True, "2024-03-05T09:30:00Z"),
                 (long, "pts/3", False, "2024-03-05T10:15:30Z")], users
assert s["lastLoggedOnUser"] == {"username": long, "logonTime": "2024-03-05T10:15:30Z",
                                 "status": "Active", "isAdmin": False}, s["lastLoggedOnUser"]
PY
checksum=/etc/kelvane/platform_kelvane_checksum_cfg.json
[ "$(owner_of "$checksum" | cut -d' ' -f1)" = "agent:_kelvane" ] ||
  fail "state: checksum file is ${checksum}: $(owner_of "$checksum")"

# uptime: the example configuration's uptime path and destination.
run uptime
expect_head uptime "HTTP/1.1 200 OK
Connection: close
Content-Type: text/json
Corvexa-Plugin-Broker-Path: /kelvane/uptime
Corvexa-Plugin-Persist-Data: true
X-Request-Id: 43"
body_of "$work/uptime.out" >"$work/uptime.json"

# The answers the page prints have the members of the real ones, in the same
# order and of the same types; the values are the page's own.
python3 - "$work" <<'PY' || fail "the answers printed on the page differ in form from the program's"
import json, os, sys
work = sys.argv[1]
def form(v):
    if isinstance(v, dict):
        return {k: form(x) for k, x in v.items()}, list(v)
    if isinstance(v, list):
        return [form(x) for x in v]
    return type(v).__name__
ok = True
for name in ("state", "uptime"):
    printed = json.load(open(os.path.join(work, "out." + name)))
    real = json.load(open(os.path.join(work, name + ".json")))
    if form(printed) != form(real):
        print(f"{name}:\n  page    {form(printed)}\n  program {form(real)}", file=sys.stderr)
        ok = False
sys.exit(0 if ok else 1)
PY

# configure: stored for the next run; the lock belongs to the agent's user.
run configure
expect_head configure "HTTP/1.1 200 OK
Connection: close
Content-Type: text/json
X-Request-Id: "
[ "$(body_of "$work/configure.out")" = '{"result":"success"}' ] ||
  fail "configure: body $(body_of "$work/configure.out")"
python3 -c 'import json, sys; assert json.load(open(sys.argv[1]))["logLevel"] == "DEBUG"' "$cfg" ||
  fail "configure: logLevel not stored: $(cat "$cfg")"
[ "$(owner_of "$cfg.lock" | cut -d' ' -f1)" = "agent:_kelvane" ] || fail "configure: lock file is $(owner_of "$cfg.lock")"

# serve_example <name> <listening check>: runs the serving example in the
# background and waits until the check (a command) succeeds.
serve_example() {
  (cd "$work" && exec timeout 120 bash "$work/cmd.$1") >"$work/$1.out" 2>"$work/$1.err" &
  socat_pid=$!
  for _ in $(seq 1 600); do
    "${@:2}" && return 0
    kill -0 "$socat_pid" 2>/dev/null || break
    sleep 0.05
  done
  "${@:2}"
}
serve_stop() {
  kill "$listener_pid" "$socat_pid" 2>/dev/null
  wait "$socat_pid" 2>/dev/null
  listener_pid=""
  socat_pid=""
}
# Plug-ins running now for the configuration of the examples, in this test's
# own network namespace: another run of this test on the machine has the
# same paths in a namespace of its own.
plugins_running() { pgrep -c --ns $$ --nslist net -f "^/usr/libexec/kelvane-plugin/kelvane-plugin $cfg" || true; }
# idle_bound <name> <socat address>: clients that connect and send nothing
# hold at most 16 plug-ins (the examples' max-children); the one past that
# waits unserved until they go.
idle_bound() {
  local name=$1 address=$2 clients=() i held
  # The clients read a pipe that this shell holds open and never writes.
  rm -f "$work/idle"
  mkfifo "$work/idle"
  exec 9<>"$work/idle"
  for i in $(seq 1 17); do
    timeout 60 socat -u - "$address" <"$work/idle" >/dev/null 2>&1 &
    clients+=($!)
  done
  for _ in $(seq 1 600); do
    [ "$(plugins_running)" -ge 16 ] && break
    sleep 0.05
  done
  sleep 1
  held=$(plugins_running)
  [ "$held" = 16 ] || fail "$name: 17 idle connections hold $held plug-ins, want 16 (max-children)"
  kill "${clients[@]}" 2>/dev/null
  wait "${clients[@]}" 2>/dev/null
  exec 9>&-
  for _ in $(seq 1 600); do
    [ "$(plugins_running)" = 0 ] && break
    sleep 0.05
  done
}

# serve and fetch: socat on a Unix socket of the plug-in's user and group
# alone, which the agent's user reaches through the group; the state has not
# changed since the state example, so the answer is 204.
sock=/run/kelvane-plugin/plugin.sock
serve_example serve test -S "$sock" || fail "serve: no socket at $sock: $(cat "$work/serve.err")"
[ "$(owner_of "$sock")" = "_kelvane:_kelvane 660" ] ||
  fail "serve: the socket is $(owner_of "$sock"), want _kelvane:_kelvane 660"
listener_pid=$(ss -Hlxp "src $sock" 2>/dev/null | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2)
listener_user=$(ps -o user= -p "${listener_pid:-0}" 2>/dev/null)
[ "$listener_user" = _kelvane ] || fail "serve: the listener runs as '$listener_user', want _kelvane"
# Another user cannot connect.
printf 'GET /kelvane HTTP/1.1\r\n\r\n' | timeout 10 runuser -u nobody -- socat -t 5 - "UNIX-CONNECT:$sock" \
  >"$work/stranger.out" 2>&1 && fail "serve: another user reached the socket: $(cat "$work/stranger.out")"
expect_fetch() {
  run "$1"
  expect_head "$1" "HTTP/1.1 204 No Content
Connection: close
Content-Type: text/json
Corvexa-Plugin-Broker-Path: /kelvane
Corvexa-Plugin-Persist-Data: true
X-Request-Id: 42"
  [ -z "$(body_of "$work/$1.out")" ] || fail "$1: a body after 204: $(body_of "$work/$1.out")"
}
expect_fetch fetch
idle_bound serve "UNIX-CONNECT:$sock"
serve_stop

# serve-tcp and fetch-tcp: socat on the loopback address, as the plug-in's user.
tcp_listening() { ss -Hltn 'sport = :8080' 2>/dev/null | grep -q .; }
serve_example serve-tcp tcp_listening
listening=$(ss -Hltn 'sport = :8080' 2>/dev/null | awk '{print $4}')
[ "$listening" = "127.0.0.1:8080" ] || fail "serve-tcp: listening on '$listening', want 127.0.0.1:8080: $(cat "$work/serve-tcp.err")"
listener_pid=$(ss -Hltnp 'sport = :8080' 2>/dev/null | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2)
listener_user=$(ps -o user= -p "${listener_pid:-0}" 2>/dev/null)
[ "$listener_user" = _kelvane ] || fail "serve-tcp: the listener runs as '$listener_user', want _kelvane"
expect_fetch fetch-tcp
# A page whose name was rebound to 127.0.0.1 sends its own name as Host: the
# recipe hands the plug-in the TCP connection, so it is refused.
timeout 30 curl -si -H 'Host: rebind.attacker.example:8080' http://127.0.0.1:8080/kelvane >"$work/rebind.out" 2>&1 ||
  fail "serve-tcp: no answer to a foreign Host: $(cat "$work/rebind.out")"
head -n 1 "$work/rebind.out" | grep -q '^HTTP/1.1 403 ' && grep -q 'ErrForeignHost' "$work/rebind.out" ||
  fail "serve-tcp: a foreign Host was not refused: $(head -c 600 "$work/rebind.out")"
idle_bound serve-tcp "TCP:127.0.0.1:8080"
serve_stop

# The diagnostics the page describes, provoked one by one: each message as
# the page prints it must be what the program prints in that situation, with
# the scenario's directories and deadlines in place of the page's.
tr -s ' \n' '  ' <"$work/page.txt" >"$work/page.flat"
# says <case> <output file> <text> [<program's text> <page's text>]...
says() {
  local name=$1 file=$2 text=$3 got
  shift 3
  grep -qF -- "$text" "$work/page.flat" || fail "$name: the page does not print: $text"
  got=$(cat "$file" "$file.log" 2>/dev/null | tr -s ' \n' '  ')
  while [ $# -ge 2 ]; do
    got=${got//"$1"/"$2"}
    shift 2
  done
  grep -qF -- "$text" <<<"$got" || fail "$name: the program does not print: $text
--- it printed
$(head -c 1500 "$file.log")"
}
diag=$scratch/diag
mkdir -p "$diag"
state_request() { printf 'GET /kelvane HTTP/1.1\r\nX-Request-Id: d\r\n\r\n'; }
update_request() { printf 'POST /kelvane/configuration HTTP/1.1\r\nContent-Length: %d\r\n\r\n%s' "${#1}" "$1"; }
# as_agent <dir> <output name> <configuration> [VAR=value...]: the request on
# standard input, the answer in <dir>/<output name>, the log in the same .log.
as_agent() {
  local dir=$1 out=$2 config=$3
  shift 3
  (cd "$dir" && env "$@" timeout 60 runuser -u agent -- \
    /usr/libexec/kelvane-plugin/kelvane-plugin "$config" >"$dir/$out" 2>"$dir/$out.log")
}
status_of() { head -n 1 "$1" | tr -d '\r'; }
# agent_dir <name>: a directory of the agent's user with the example configuration.
agent_dir() {
  install -d -o agent -g agent "$diag/$1"
  install -o agent -g agent -m 0644 "$example_cfg" "$diag/$1/kelvane_agent_plugin_cfg.json"
}

# A first state request, and the checksum file that cannot be written.
agent_dir first
state_request | as_agent "$diag/first" out "$diag/first/kelvane_agent_plugin_cfg.json"
says first-run "$diag/first/out" "Unable to Parse Data Error in GetCheckSumConfig file JSONFileNotFound"
says first-run "$diag/first/out" \
  "open /etc/kelvane/platform_kelvane_checksum_cfg.json: No such file or directory" "$diag/first" /etc/kelvane
install -d -m 0755 "$diag/rootdir"
install -m 0644 "$example_cfg" "$diag/rootdir/kelvane_agent_plugin_cfg.json"
for i in 1 2; do
  state_request | as_agent "$diag/rootdir" "out$i" kelvane_agent_plugin_cfg.json
  [ "$(status_of "$diag/rootdir/out$i")" = "HTTP/1.1 200 OK" ] ||
    fail "checksum not writable: request $i: $(status_of "$diag/rootdir/out$i")"
done
says checksum-not-writable "$diag/rootdir/out2" \
  "Unable to fetch Data Error occured while validating checksum. Reason : ErrJSONFileCreateError"

# A lock file made by a run as root is the configuration owner's and
# readable, so the agent's updates go on; a root-only lock file (as earlier
# versions left) stops them until it is removed.
agent_dir lock
update_request '{"logLevel": "INFO"}' | (cd "$diag/lock" && /usr/libexec/kelvane-plugin/kelvane-plugin \
  kelvane_agent_plugin_cfg.json >"$diag/lock/root" 2>"$diag/lock/root.log")
[ "$(status_of "$diag/lock/root")" = "HTTP/1.1 200 OK" ] || fail "lock: root's update: $(status_of "$diag/lock/root")"
update_request '{"logLevel": "DEBUG"}' | as_agent "$diag/lock" after-root "$diag/lock/kelvane_agent_plugin_cfg.json"
[ "$(status_of "$diag/lock/after-root")" = "HTTP/1.1 200 OK" ] ||
  fail "lock: the agent's update after root's: $(status_of "$diag/lock/after-root")"
rm "$diag/lock/kelvane_agent_plugin_cfg.json.lock"
install -m 0600 /dev/null "$diag/lock/kelvane_agent_plugin_cfg.json.lock"
update_request '{"logLevel": "WARN"}' | as_agent "$diag/lock" out "$diag/lock/kelvane_agent_plugin_cfg.json"
[ "$(status_of "$diag/lock/out")" = "HTTP/1.1 500 Internal Server Error" ] ||
  fail "lock: $(status_of "$diag/lock/out")"
grep -q $'^Corvexa-Plugin-Error-Code: ErrKelvanePluginConfigLock\r$' "$diag/lock/out" || fail "lock: error code"
says lock "$diag/lock/out" \
  "open /etc/kelvane/kelvane_agent_plugin_cfg.json.lock: Permission denied" "$diag/lock" /etc/kelvane
grep -qF "rm /etc/kelvane/kelvane_agent_plugin_cfg.json.lock" "$work/page.flat" || fail "lock: the page's remedy changed"
rm "$diag/lock/kelvane_agent_plugin_cfg.json.lock"
update_request '{"logLevel": "WARN"}' | as_agent "$diag/lock" again "$diag/lock/kelvane_agent_plugin_cfg.json"
[ "$(status_of "$diag/lock/again")" = "HTTP/1.1 200 OK" ] || fail "lock: after removing it: $(status_of "$diag/lock/again")"

# The operator's controls of the configuration route, and a browser's request.
agent_dir readonly
chown root:root "$diag/readonly/kelvane_agent_plugin_cfg.json"
cp "$diag/readonly/kelvane_agent_plugin_cfg.json" "$diag/readonly/before"
update_request '{"logLevel": "DEBUG"}' |
  as_agent "$diag/readonly" out "$diag/readonly/kelvane_agent_plugin_cfg.json"
[ "$(status_of "$diag/readonly/out")" = "HTTP/1.1 500 Internal Server Error" ] ||
  fail "read-only: $(status_of "$diag/readonly/out")"
says read-only "$diag/readonly/out" \
  "configuration file /etc/kelvane/kelvane_agent_plugin_cfg.json is not writable by this process (Permission denied); it is left as it is" \
  "$diag/readonly" /etc/kelvane
cmp -s "$diag/readonly/kelvane_agent_plugin_cfg.json" "$diag/readonly/before" || fail "read-only: file changed"
agent_dir off
printf '{"configurationUpdates": false}\n' >"$diag/off/kelvane_agent_plugin_cfg.json"
update_request '{"configurationUpdates": true}' | as_agent "$diag/off" out kelvane_agent_plugin_cfg.json
[ "$(status_of "$diag/off/out")" = "HTTP/1.1 403 Forbidden" ] || fail "updates off: $(status_of "$diag/off/out")"
says updates-off "$diag/off/out" \
  "configuration updates are turned off: the operator set configurationUpdates to false; nothing was read or written"
agent_dir browser
printf 'POST /kelvane/configuration HTTP/1.1\r\nOrigin: http://evil.example\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}' |
  as_agent "$diag/browser" out kelvane_agent_plugin_cfg.json
[ "$(status_of "$diag/browser/out")" = "HTTP/1.1 403 Forbidden" ] || fail "browser: $(status_of "$diag/browser/out")"
says browser "$diag/browser/out" \
  "request refused: it carries the browser header Origin; only the agent may call the plug-in"

# Configuration files that are missing, broken or hold a wrong type.
agent_dir missing
rm "$diag/missing/kelvane_agent_plugin_cfg.json"
state_request | as_agent "$diag/missing" out "$diag/missing/kelvane_agent_plugin_cfg.json"
says missing-configuration "$diag/missing/out" "plugin config error ErrKelvanePluginConfig"
says missing-configuration "$diag/missing/out" \
  "open /etc/kelvane/kelvane_agent_plugin_cfg.json: No such file or directory" "$diag/missing" /etc/kelvane
agent_dir broken
echo '{' >"$diag/broken/kelvane_agent_plugin_cfg.json"
state_request | as_agent "$diag/broken" out kelvane_agent_plugin_cfg.json
says broken-configuration "$diag/broken/out" \
  "[json.exception.parse_error.101] parse error at line 2, column 1: syntax error while parsing object key - unexpected end of input; expected string literal"
update_request '{"logLevel": "INFO"}' | as_agent "$diag/broken" update kelvane_agent_plugin_cfg.json
grep -q $'^Corvexa-Plugin-Error-Code: JSONFailedToDeserialize\r$' "$diag/broken/update" ||
  fail "broken configuration: the update's answer: $(head -c 300 "$diag/broken/update")"
agent_dir wrongtype
echo '{"MaxLogFileSizeInMB": "10"}' >"$diag/wrongtype/kelvane_agent_plugin_cfg.json"
state_request | as_agent "$diag/wrongtype" out kelvane_agent_plugin_cfg.json
says wrong-type "$diag/wrongtype/out" "json: cannot unmarshal string into field MaxLogFileSizeInMB of type int64"
update_request '{"MaxLogFileSizeInMB": "10"}' | as_agent "$diag/wrongtype" update kelvane_agent_plugin_cfg.json
grep -q $'^Corvexa-Plugin-Error-Code: json: cannot unmarshal string into field MaxLogFileSizeInMB of type int64\r$' \
  "$diag/wrongtype/update" || fail "wrong type: the update's answer: $(head -c 300 "$diag/wrongtype/update")"

# Every command hangs: each runs to its deadline, and without an uptime the
# answer is 500.
agent_dir hang
echo '{"CommandTimeoutInSeconds": 1}' >"$diag/hang/kelvane_agent_plugin_cfg.json"
install -d -o agent "$diag/hang/bin" "$diag/hang/pids"
cp "$fixtures/hang_stub.sh" "$diag/hang/hang_stub.sh"
for c in $(host_programs); do ln -sf "$diag/hang/hang_stub.sh" "$diag/hang/bin/$c"; done
chmod -R a+rX "$diag/hang"
state_request | as_agent "$diag/hang" out kelvane_agent_plugin_cfg.json \
  PATH="$diag/hang/bin:$PATH" KELVANE_HANG_DIR="$diag/hang/pids" KELVANE_HANG_MARKER=kelvane-manual-hang
[ "$(status_of "$diag/hang/out")" = "HTTP/1.1 500 Internal Server Error" ] || fail "hang: $(status_of "$diag/hang/out")"
for text in "Unable to fetch Data LastBootup.Info() bash -c 'last reboot -1 -F' timed out after 10 s" \
  "Command Execution failed command last -10 execution failed due to :" \
  "Command Execution failed failed to collect uptime using proc filesystem, error :" \
  "Unable to fetch Data Uptime.Info() failed to collect uptime, error :"; do
  says timeout "$diag/hang/out" "$text" "timed out after 1 s" "timed out after 10 s"
done
grep -q "last -w -25' timed out after 1 s" "$diag/hang/out.log" || fail "hang: last -w -25 did not time out"

# Container layouts: the host's /var without HOST_RUN, a /run without
# sessions, an /etc without a group file. Sessions that cannot be read give
# the answer of a host where nobody is logged on.
container=$diag/container
mkdir -p "$container/var" "$container/run" "$container/etc"
ln -s /run "$container/var/run"
agent_dir link
state_request | as_agent "$diag/link" out kelvane_agent_plugin_cfg.json HOST_VAR="$container/var"
says host-run "$diag/link/out" \
  "Unable to fetch Data Users.Info() /host/var/run is a link to /run, which leads outside the host's /var mounted at HOST_VAR=/host/var and would show this container's sessions; set HOST_RUN to where the host's /run is mounted" \
  "$container" /host
agent_dir nosessions
state_request | as_agent "$diag/nosessions" out kelvane_agent_plugin_cfg.json HOST_RUN="$container/run"
says no-sessions "$diag/nosessions/out" \
  "Unable to fetch Data Users.Info() open /host/run/utmp: No such file or directory" "$container" /host
python3 - "$diag/nosessions/out" <<'PY' || fail "no sessions: the answer is not that of an empty host"
import json, sys
raw = open(sys.argv[1]).read()
s = json.loads(raw[raw.index("\n{") + 1:raw.rindex("}") + 1])
assert "loggedOnUsers" not in s, s
assert s["lastLoggedOnUser"]["status"] == "Inactive", s["lastLoggedOnUser"]
assert s["lastLoggedOnUser"]["logonTime"] == "0001-01-01T00:00:00Z", s["lastLoggedOnUser"]
PY
agent_dir nogroup
state_request | as_agent "$diag/nogroup" out kelvane_agent_plugin_cfg.json HOST_ETC="$container/etc"
says no-group "$diag/nogroup/out" \
  "Unable to fetch Data Unable to find admin rights for user : alice. Reason : open /host/etc/group: No such file or directory" \
  "$container" /host
grep -q '"isAdmin": true' "$diag/nogroup/out" && fail "no group file: an administrator: $(cat "$diag/nogroup/out")"

# A request that does not arrive in time.
agent_dir slow
echo '{"RequestTimeoutInSeconds": 1}' >"$diag/slow/kelvane_agent_plugin_cfg.json"
{
  printf 'GET /kelvane HTTP/1.1\r\n'
  sleep 3
} | as_agent "$diag/slow" out kelvane_agent_plugin_cfg.json
grep -q $'^Corvexa-Plugin-Error-Code: ErrKvaneMsgListener\r$' "$diag/slow/out" || fail "slow request: error code"
says slow-request "$diag/slow/out" "reading the request timed out after 30 s" "after 1 s" "after 30 s"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "manual: all checks passed"
