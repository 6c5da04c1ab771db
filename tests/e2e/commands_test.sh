#!/usr/bin/env bash
# The plug-in's child commands stay bounded and clean: a host command that
# never answers is killed at the configured CommandTimeoutInSeconds and the
# collectors fall back as for any failed command; a plug-in killed by SIGKILL
# leaves no child behind; a command's child that leaves for a session of its
# own does not outlive the plug-in; and a caller's BASH_ENV, exported bash functions
# and message language do not reach the commands.
# Usage: commands_test.sh <kelvane-plugin>
set -uo pipefail
exe=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
fixtures=$(cd "$here/../fixtures" && pwd)
work=$(mktemp -d)
marker="kelvane-hang-$$-$RANDOM"

# A stub that outlived a failed check is ended by its own pid.
cleanup() {
  local pid
  for pid in $(live_marked); do kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "$0")/check_lib.sh"

cp -r "$fixtures/host" "$work/host"
cfg=$work/kelvane_agent_plugin_cfg.json
write_cfg() { # write_cfg <command timeout seconds>
  cat >"$cfg" <<JSON
{"pluginPath": {"kvaneCollection": "/kelvane"}, "logLevel": "DEBUG",
 "CommandTimeoutInSeconds": $1}
JSON
}

# hang_bin <name> <command...>: a directory whose commands never answer.
hang_bin() {
  local dir=$work/$1 cmd
  shift
  mkdir -p "$dir" "$dir.pids"
  for cmd in "$@"; do ln -sf "$fixtures/hang_stub.sh" "$dir/$cmd"; done
}

# run <name> <hang dir or ""> [env assignments...]: one state request, bounded
# by `timeout`; response in $work/<name>.out, log in .err, status in $status,
# wall time in $elapsed_ms.
run() {
  local name=$1 hang=$2
  shift 2
  local path=$fixtures/bin:$PATH
  [ -n "$hang" ] && path=$work/$hang:$path
  local start
  start=$(date +%s%N)
  printf 'GET /kelvane HTTP/1.1\r\nX-Request-Id: %s\r\n\r\n' "$name" |
    (cd "$work" && env "$@" PATH="$path" HOST_VAR="$work/host" TZ=UTC \
      KELVANE_HANG_DIR="$work/$hang.pids" KELVANE_HANG_MARKER="$marker" \
      timeout -s KILL 60 "$exe" "$cfg" >"$work/$name.out" 2>"$work/$name.err")
  local rc=$?
  elapsed_ms=$((($(date +%s%N) - start) / 1000000))
  [ $rc = 0 ] || fail "$name: exit status $rc (137: killed after 60 s)"
  status=$(head -1 "$work/$name.out" | tr -d '\r' | cut -d' ' -f2)
  echo "$name: status $status after $elapsed_ms ms"
}
# ended_at_deadline <name> <seconds>: the run waited for a hanging command
# until its deadline, and not much longer (the upper bound leaves room for a
# loaded machine).
ended_at_deadline() {
  [ "$elapsed_ms" -ge $(($2 * 1000)) ] || fail "$1: ended after $elapsed_ms ms, before the $2 s deadline"
  [ "$elapsed_ms" -lt 30000 ] || fail "$1: ended after $elapsed_ms ms, long after the $2 s deadline"
}
body() { sed '1,/^\r$/d' "$work/$1.out"; }
check_body() { # check_body <name> <python expression over d>
  body "$1" | python3 -c '
import json, sys
d = json.load(sys.stdin)
assert eval(sys.argv[1]), sys.argv[1]' "$2" || fail "$1: body check failed: $2"
}
# The plug-in has killed and reaped its child before it answers; the wait
# only gives a failing check time to show and keeps it bounded.
gone_within() { # gone_within <seconds>: no marked process is left
  local tries=$(($1 * 10))
  while [ -n "$(live_marked)" ] && [ $tries -gt 0 ]; do
    sleep 0.1
    tries=$((tries - 1))
  done
  [ -z "$(live_marked)" ]
}

# (a) who -b never answers: it is killed at the deadline and the boot time
# comes from `last reboot -1 -F`, as for any failed who. The other commands
# are the quick fixture stubs, which must still answer within the deadline:
# 5 s leaves them room on a busy machine (under a sanitizer build on a loaded
# machine a stub once needed more than 2 s).
write_cfg 5
hang_bin who_hangs who
run who_hangs who_hangs
ended_at_deadline who_hangs 5
[ "$status" = 200 ] || fail "who_hangs: status $status"
check_body who_hangs 'd["startupStatus"]["lastBootUpTimeUTC"] == "2024-03-05T08:12:44Z"'
check_body who_hangs 'd["uptime"]["systemUptime"] == 3600'
[ -f "$work/who_hangs.pids/who.pid" ] || fail "who_hangs: the hanging who never ran"
grep -q "bash -c 'who -b' timed out after 5 s" "$work/who_hangs.err" ||
  fail "who_hangs: no timeout in the log: $(cat "$work/who_hangs.err")"
gone_within 5 || fail "who_hangs: left behind: $(live_marked)"

# Every command hangs: each is cut at the deadline (1 s here, named in the
# answer); the boot time and the last user are left out and the uptime's
# failure is the answer, as when the commands fail.
write_cfg 1
hang_bin all_hang $(host_programs)
run all_hang all_hang
ended_at_deadline all_hang 1
[ "$status" = 500 ] || fail "all_hang: status $status"
grep -q $'^Corvexa-Plugin-Error-Code: failed to collect uptime, error : bash -c \'uptime -s\' timed out after 1 s\r$' \
  "$work/all_hang.out" || fail "all_hang: error code header: $(grep Error-Code "$work/all_hang.out")"
gone_within 5 || fail "all_hang: left behind: $(live_marked)"

# (b) The plug-in is killed with SIGKILL while its child hangs: the child dies
# with it.
write_cfg 300
hang_bin killed_hang who
rm -f "$work/killed_hang.pids/who.pid"
printf 'GET /kelvane HTTP/1.1\r\n\r\n' >"$work/req"
env PATH="$work/killed_hang:$fixtures/bin:$PATH" HOST_VAR="$work/host" \
  KELVANE_HANG_DIR="$work/killed_hang.pids" KELVANE_HANG_MARKER="$marker" \
  "$exe" "$cfg" <"$work/req" >/dev/null 2>&1 &
plugin=$!
tries=300
while [ ! -s "$work/killed_hang.pids/who.pid" ] && [ $tries -gt 0 ]; do
  sleep 0.1
  tries=$((tries - 1))
done
child=$(cat "$work/killed_hang.pids/who.pid" 2>/dev/null)
if [ -z "$child" ]; then
  fail "killed: the hanging who never started"
else
  [ "$(awk '{print $4}' "/proc/$child/stat" 2>/dev/null)" = "$plugin" ] ||
    fail "killed: the hanging who ($child) is not the plug-in's ($plugin) own child"
fi
# The shell's report of the killed job goes to the redirected standard error.
{
  kill -KILL "$plugin"
  wait "$plugin"
} 2>/dev/null
[ -z "$child" ] || gone_within 10 || fail "killed: the plug-in's child outlived it: $(live_marked)"

# (c) who starts a hanging process in a session of its own, out of reach of
# the kill of its process group, and then answers as the fixture's who. The
# run does not wait for that process, and it is gone once the plug-in has
# exited.
write_cfg 10
mkdir -p "$work/escape" "$work/escape.pids"
ln -sf "$fixtures/hang_stub.sh" "$work/escape/escaped"
cat >"$work/escape/who" <<SH
#!/usr/bin/env bash
setsid "$work/escape/escaped" </dev/null >/dev/null 2>&1 &
until [ -s "$work/escape.pids/escaped.pid" ]; do sleep 0.05; done
exec "$fixtures/bin/who" "\$@"
SH
chmod +x "$work/escape/who"
run escape escape
[ "$status" = 200 ] || fail "escape: status $status"
check_body escape 'd["startupStatus"]["lastBootUpTimeUTC"] == "2024-03-05T08:12:00Z"'
[ -s "$work/escape.pids/escaped.pid" ] || fail "escape: the escaping process never started"
gone_within 5 || fail "escape: outlived the plug-in: $(live_marked)"

# A caller's BASH_ENV, an exported function standing in for who, and a
# message language all stay away from the commands: who -b is the real stub.
cat >"$work/bash_env.sh" <<'SH'
echo "system boot  1999-01-01 00:00"
touch "${KELVANE_BASH_ENV_MARK:?}"
SH
write_cfg 10
# The same state as the escape run's: without its record the answer is a
# first report, not a 204 that depends on whether a second has passed since.
rm -f "$work/platform_kelvane_checksum_cfg.json"
run clean_env "" BASH_ENV="$work/bash_env.sh" ENV="$work/bash_env.sh" \
  KELVANE_BASH_ENV_MARK="$work/bash_env_ran" \
  'BASH_FUNC_who%%=() {  echo "system boot  1999-01-01 00:00"; }' \
  LANGUAGE=de LC_ALL=de_DE.UTF-8
[ "$status" = 200 ] || fail "clean_env: status $status"
check_body clean_env 'd["startupStatus"]["lastBootUpTimeUTC"] == "2024-03-05T08:12:00Z"'
[ ! -e "$work/bash_env_ran" ] || fail "clean_env: BASH_ENV ran"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "commands: all checks passed"
