#!/usr/bin/env bash
# The systemd units the package installs (source examples/systemd/):
# systemd-analyze finds nothing to say about them, their sandbox keeps a low
# exposure, the two units agree with each other, with the package's paths
# and with the user and directory the package makes, and served the way they
# describe (systemd-socket-activate in accept mode, the connection as
# standard input and output, as an unprivileged user, with the environment
# systemd would give) the plug-in answers on the Unix socket.
# Needs root (to run as another user); says SKIPPED and exits 77 otherwise.
# Usage: systemd_units_test.sh <kelvane-plugin>
set -uo pipefail
exe=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
units=$repo/examples/systemd
socket_unit=$units/kelvane-plugin.socket
service_unit=$units/kelvane-plugin@.service
packaged_exe=/usr/libexec/kelvane-plugin/kelvane-plugin
# The longest run the configuration allows (RequestTimeoutInSeconds).
max_request_seconds=300
# The unprivileged user the served plug-in runs as.
run_uid=65534
run_gid=65534

if [ "$(id -u)" != 0 ]; then
  echo "systemd_units: SKIPPED (needs root to run the plug-in as another user)"
  exit 77
fi
for tool in systemd-analyze systemd-socket-activate setpriv socat; do
  if ! command -v "$tool" >/dev/null; then
    echo "systemd_units: SKIPPED ($tool is not installed)"
    exit 77
  fi
done

source "$here/check_lib.sh"
work=$(mktemp -d)
activate_pid=""
cleanup() {
  if [ -n "$activate_pid" ]; then
    kill "$activate_pid" 2>/dev/null
    wait "$activate_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# key <unit file> <key>: the values of every assignment of key, one a line.
key() { sed -n "s/^$2=//p" "$1"; }
one() { key "$@" | tail -n 1; }

# systemd-analyze verify, on a root holding this machine's system units, the
# two units where the package installs them and the executable at its
# packaged path (verify checks that ExecStart can be run). Any remark fails.
root=$work/root
mkdir -p "$root/usr/lib/systemd" "$root$(dirname "$packaged_exe")"
cp -a /usr/lib/systemd/system "$root/usr/lib/systemd/"
cp "$socket_unit" "$service_unit" "$root/usr/lib/systemd/system/"
cp "$exe" "$root$packaged_exe"
verify=$(systemd-analyze verify --man=no --root="$root" kelvane-plugin.socket kelvane-plugin@.service 2>&1)
rc=$?
[ $rc = 0 ] && [ -z "$verify" ] || fail "systemd-analyze verify (exit status $rc): $verify"

# The sandbox: an exposure that grows past 1.0 means a protection was lost.
security=$(systemd-analyze security --offline=yes --no-pager "$service_unit" 2>&1)
exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$security")
if [ -z "$exposure" ]; then
  fail "systemd-analyze security printed no exposure: $security"
elif ! awk -v e="$exposure" 'BEGIN { exit !(e <= 1.0) }'; then
  fail "exposure $exposure, want at most 1.0:
$(grep '✗' <<<"$security")"
fi

# The units agree: the socket's owner is the service's user, the executable
# is where the package installs it, the configuration's directory (where the
# checksum file and the lock are written) is writable under ProtectSystem=,
# one connection is one plug-in whose standard input and output are the
# connection, and the outer time bound leaves the longest run alone.
same "SocketUser= of the socket against User= of the service" \
  "$(one "$socket_unit" SocketUser)" "$(one "$service_unit" User)"
# The user is the one the package's sysusers.d file makes (a "u" line, which
# makes the group of the same name too); the socket's group, which the
# agent's user is given, and the service's group are that group, and the
# package's tmpfiles.d line gives /etc/kelvane to them.
read -r kind sys_user _ <<<"$(grep -v '^#' "$repo/packaging/kelvane-plugin.sysusers" | grep .)"
same "the sysusers.d line" "$kind" u
same "User= of the service against the package's system user" "$(one "$service_unit" User)" "$sys_user"
same "SocketGroup= and Group=" "$(one "$socket_unit" SocketGroup) $(one "$service_unit" Group)" \
  "$sys_user $sys_user"
same "SocketMode=" "$(one "$socket_unit" SocketMode)" 0660
read -r -a exec_start <<<"$(one "$service_unit" ExecStart)"
same "ExecStart= executable" "${exec_start[0]:-}" "$packaged_exe"
cfg_arg=${exec_start[1]:-}
writable=no
for dir in $(key "$service_unit" ReadWritePaths); do
  [ "$(dirname "$cfg_arg")" = "${dir#-}" ] && writable=yes
done
[ "$writable" = yes ] || fail "the configuration $cfg_arg is not in ReadWritePaths= ($(key "$service_unit" ReadWritePaths))"
read -r kind path mode owner group _ <<<"$(grep -v '^#' "$repo/packaging/kelvane-plugin.tmpfiles" | grep .)"
same "the tmpfiles.d line for the configuration's directory" "$kind $path $mode $owner $group" \
  "d $(dirname "$cfg_arg") 2775 $sys_user $sys_user"
same "Accept= of the socket" "$(one "$socket_unit" Accept)" yes
same "StandardInput= and StandardOutput= of the service" \
  "$(one "$service_unit" StandardInput) $(one "$service_unit" StandardOutput)" "socket socket"
max_connections=$(one "$socket_unit" MaxConnections)
[[ "$max_connections" =~ ^[0-9]+$ ]] && [ "$max_connections" -ge 1 ] && [ "$max_connections" -le 64 ] ||
  fail "MaxConnections= is '$max_connections', want a small bound (1 to 64)"
runtime_max=$(one "$service_unit" RuntimeMaxSec)
[[ "$runtime_max" =~ ^[0-9]+$ ]] && [ "$runtime_max" -gt "$max_request_seconds" ] ||
  fail "RuntimeMaxSec= is '$runtime_max', want a bound above the longest run ($max_request_seconds s)"

# Served as the units describe. The socket's path and the configuration's
# directory are moved into the scratch directory, the executable is this
# build's; the plug-in gets only the environment given here, as under systemd,
# with the fixture host's commands and records.
listen=$(one "$socket_unit" ListenStream)
sock=$work/run/$(basename "$listen")
etc=$work/etc
mkdir -p "$work/run" "$etc"
cp "$repo/examples/kelvane_agent_plugin_cfg.json" "$etc/$(basename "$cfg_arg")"
chown -R "$run_uid:$run_gid" "$work/run" "$etc"
chmod 0755 "$work"
argv=("$exe")
for arg in "${exec_start[@]:1}"; do
  argv+=("${arg/#$(dirname "$cfg_arg")/$etc}")
done
(cd "$etc" && exec timeout 120 setpriv --reuid="$run_uid" --regid="$run_gid" --clear-groups -- \
  systemd-socket-activate --accept --inetd --listen="$sock" \
  -E PATH="$repo/tests/fixtures/bin:/usr/bin:/bin" -E HOST_VAR="$repo/tests/fixtures/host" -E TZ=UTC \
  "${argv[@]}") >"$work/activate.out" 2>"$work/activate.err" &
activate_pid=$!
for _ in $(seq 1 100); do
  [ -S "$sock" ] && break
  kill -0 "$activate_pid" 2>/dev/null || break
  sleep 0.05
done
[ -S "$sock" ] || fail "systemd-socket-activate made no socket: $(cat "$work/activate.err")"

# ask <name> <request>: the request on the socket, the answer in $work/<name>.
ask() {
  printf '%b' "$2" | timeout 60 socat -t 60 - "UNIX-CONNECT:$sock" >"$work/$1" 2>"$work/$1.err" ||
    fail "$1: socat: $(cat "$work/$1.err")"
}
status_of() { head -n 1 "$1" | tr -d '\r'; }
ask nowhere 'GET /nowhere HTTP/1.1\r\nX-Request-Id: 7\r\n\r\n'
same "a path no route takes" "$(status_of "$work/nowhere")" "HTTP/1.1 404 Not Found"
grep -q $'^X-Request-Id: 7\r$' "$work/nowhere" || fail "404: no request identifier: $(cat "$work/nowhere")"
ask state 'GET /kelvane HTTP/1.1\r\nX-Request-Id: 8\r\n\r\n'
same "the state" "$(status_of "$work/state")" "HTTP/1.1 200 OK"
grep -q '"username": "alice"' "$work/state" || fail "state: alice is not logged on: $(head -c 800 "$work/state")"
checksum=$etc/platform_kelvane_checksum_cfg.json
same "the checksum file's owner" "$(stat -c %u:%g "$checksum" 2>&1)" "$run_uid:$run_gid"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "systemd_units: all checks passed"
