#!/usr/bin/env bash
# Host files that are not regular files: each file the plug-in reads from the
# host (utmp, a logind record, the group file, the kernel's statistics file of
# the boot time fallback) replaced by a FIFO that no process writes. Opening
# such a FIFO for reading waits for a writer, so a reader that opens before
# it checks would hang; every run must instead end with the file refused by
# name. Then the group file is swapped for a FIFO between runs and while runs
# are under way, and every run must end.
# Usage: host_files_test.sh <kelvane-plugin>
set -uo pipefail
exe=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
fixtures=$(cd "$here/../fixtures" && pwd)
work=$(mktemp -d)
swapper=
cleanup() {
  [ -n "$swapper" ] && kill "$swapper" 2>/dev/null && wait "$swapper" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "$0")/check_lib.sh"

cfg=$work/kelvane_agent_plugin_cfg.json
# A run that does not end within this bound counts as hung; a sound run takes
# a fraction of a second.
bound=30

# run <name> <fixture> [VAR=value ...]: one state request with the stub
# commands and HOST_VAR on tests/fixtures/<fixture> (never the machine's own
# login records), the variables given after; log in $work/<name>.err.
run() {
  local name=$1 fixture=$2
  shift 2
  printf 'GET /kelvane HTTP/1.1\r\nX-Request-Id: %s\r\n\r\n' "$name" |
    (cd "$work" && env PATH="$fixtures/bin:$PATH" KELVANE_FIXTURE="$fixtures/$fixture" TZ=UTC \
      HOST_VAR="$fixtures/$fixture" "$@" timeout -s KILL "$bound" "$exe" "$cfg" >"$work/$name.out" 2>"$work/$name.err")
  local rc=$?
  [ $rc = 0 ] || fail "$name: exit status $rc (137: still running after ${bound}s)"
  status=$(head -1 "$work/$name.out" | tr -d '\r' | cut -d' ' -f2)
}
logged() { grep -qF -- "$2" "$work/$1.err" || fail "$1: no log line with '$2'"; }

echo '{"bootTimeFromKernel": true, "SendSnapshotInSeconds": 0}' >"$cfg"

# utmp as a FIFO: the users member is left out, the rest is answered.
mkdir -p "$work/var/run"
mkfifo "$work/var/run/utmp"
run utmp host HOST_VAR="$work/var"
[ "$status" = 200 ] || fail "utmp: status $status"
logged utmp "Users.Info() read $work/var/run/utmp: not a regular file"

# A logind record as a FIFO (no utmp file): skipped and named; the record
# beside it and the session's own .ref FIFO are read and skipped as ever.
mkdir -p "$work/run/systemd/sessions"
printf 'USER=alice\nTTY=pts/0\nCLASS=user\nSTATE=active\nREALTIME=1709629200000000\n' \
  >"$work/run/systemd/sessions/3"
mkfifo "$work/run/systemd/sessions/3.ref" "$work/run/systemd/sessions/7"
run logind host HOST_RUN="$work/run"
[ "$status" = 200 ] || fail "logind: status $status"
logged logind "logind session record 7 skipped: read $work/run/systemd/sessions/7: not a regular file"
grep -q '"username": "alice"' "$work/logind.out" || fail "logind: alice missing"

# The group file as a FIFO: nobody is an administrator, the reason is logged.
mkdir -p "$work/etc"
mkfifo "$work/etc/group"
run group host HOST_ETC="$work/etc"
[ "$status" = 200 ] || fail "group: status $status"
logged group "Unable to find admin rights for user : alice. Reason : read $work/etc/group: not a regular file"

# The kernel's statistics file as a FIFO, reached because who and last give
# no boot time: no boot time, the file named in the log.
mkdir -p "$work/proc"
mkfifo "$work/proc/stat"
run stat container HOST_PROC="$work/proc"
[ "$status" = 200 ] || fail "stat: status $status"
logged stat "LastBootup.Info() read $work/proc/stat: not a regular file"

# The group file swapped for a FIFO between runs and, by a second process,
# while runs are under way: every run ends, whichever it met.
swap=$work/swap
mkdir -p "$swap"
printf 'sudo:x:27:alice\n' >"$swap/regular"
mkfifo "$swap/fifo"
place() { # place <regular|fifo>: the group file becomes that, in one rename
  if [ "$1" = fifo ]; then mkfifo "$swap/next"; else cp "$swap/regular" "$swap/next"; fi
  mv -f "$swap/next" "$swap/group"
}
for i in $(seq 1 20); do
  if [ $((i % 2)) = 0 ]; then place fifo; else place regular; fi
  run "swap-$i" host HOST_ETC="$swap"
  case $status in 200 | 204) ;; *) fail "swap-$i: status $status" ;; esac
done
( while :; do place fifo; place regular; done ) &
swapper=$!
for i in $(seq 1 40); do
  run "race-$i" host HOST_ETC="$swap"
  case $status in 200 | 204) ;; *) fail "race-$i: status $status" ;; esac
done
kill "$swapper" 2>/dev/null
wait "$swapper" 2>/dev/null
swapper=

[ "$failures" = 0 ] || exit 1
echo "host_files_test: all checks passed"
