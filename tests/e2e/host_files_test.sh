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
tracefs=$work/tracefs
instance=
cleanup() {
  [ -n "$swapper" ] && kill "$swapper" 2>/dev/null && wait "$swapper" 2>/dev/null
  [ -n "$instance" ] && unshare -m sh -c 'mount -t tracefs none "$1" && rmdir "$1/instances/$2"' \
    sh "$tracefs" "$instance" 2>/dev/null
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

# Regular files whose read blocks in the kernel, as a hung network or FUSE
# file's does: tracefs's trace_pipe waits for trace events that never come,
# and neither O_NONBLOCK nor a signal ends that wait. A private mount
# namespace mounts it and binds it over the utmp file, the group file and
# the kernel's statistics file in turn. The run answers 500 naming the file
# by its deadline (2 s here), and a SIGTERM ends a run blocked so at once.
# The trace_pipe is that of a tracing instance of this run's own: a
# trace_pipe takes one reader at a time (a second open fails with EBUSY), so
# the machine's own one would be shared with any other run of this test.
mkdir -p "$tracefs"
if unshare -m sh -c 'mount -t tracefs none "$1" && mkdir "$1/instances/$2"' \
  sh "$tracefs" "kelvane-test-$$" 2>/dev/null; then
  instance=kelvane-test-$$
fi
if [ -z "$instance" ]; then
  echo "host_files_test: blocking reads skipped: a private tracefs cannot be mounted here" \
    "(needs root and unshare -m)"
else
  now_ms() { date +%s%3N; }
  # blocked <name> <fixture> <file to cover> <config> [VAR=value ...]: starts
  # one state request in a private mount namespace where the file reads as
  # trace_pipe; its pid is left in $plugin.
  blocked() {
    local name=$1 fixture=$2 target=$3 config=$4
    shift 4
    mkdir -p "$(dirname "$target")"
    : >"$target"
    printf 'GET /kelvane HTTP/1.1\r\nX-Request-Id: %s\r\n\r\n' "$name" >"$work/$name.req"
    (cd "$work" && exec env PATH="$fixtures/bin:$PATH" KELVANE_FIXTURE="$fixtures/$fixture" TZ=UTC \
      HOST_VAR="$fixtures/$fixture" "$@" unshare -m sh -c \
      'mount -t tracefs none "$1" && mount --bind "$1/instances/$2/trace_pipe" "$3" && shift 3 && exec "$@"' \
      sh "$tracefs" "$instance" "$target" timeout -s KILL "$bound" "$exe" "$config" \
      <"$work/$name.req" >"$work/$name.out" 2>"$work/$name.err") &
    plugin=$!
  }
  body_has() { grep -aqF -- "$2" "$work/$1.out" || fail "$1: the answer lacks '$2': $(tail -c 300 "$work/$1.out")"; }

  fast=$work/fast.json
  echo '{"bootTimeFromKernel": true, "SendSnapshotInSeconds": 0, "RequestTimeoutInSeconds": 2}' >"$fast"
  for case in utmp:host:"$work/b-var/run/utmp":HOST_VAR="$work/b-var" \
    group:host:"$work/b-etc/group":HOST_ETC="$work/b-etc" \
    stat:container:"$work/b-proc/stat":HOST_PROC="$work/b-proc"; do
    IFS=: read -r name fixture target var <<<"$case"
    name=blocked-$name
    started=$(now_ms)
    blocked "$name" "$fixture" "$target" "$fast" "$var"
    wait "$plugin"
    rc=$?
    took=$(($(now_ms) - started))
    echo "$name: answered after $took ms (deadline 2000 ms)"
    [ "$rc" = 0 ] || fail "$name: exit status $rc (137: still running after ${bound}s)"
    [ "$took" -ge 1900 ] || fail "$name: answered after $took ms, before its deadline"
    status=$(head -1 "$work/$name.out" | tr -d '\r' | cut -d' ' -f2)
    [ "$status" = 500 ] || fail "$name: status $status"
    body_has "$name" "read $target: the run's deadline passed"
  done

  # A stop signal while the read of the utmp file blocks, the deadline far off.
  slow=$work/slow.json
  echo '{"SendSnapshotInSeconds": 0, "RequestTimeoutInSeconds": 120}' >"$slow"
  name=blocked-sigterm
  blocked "$name" host "$work/s-var/run/utmp" "$slow" HOST_VAR="$work/s-var"
  # Once the plug-in has been blocked in the read for a moment (it reaches
  # it within milliseconds of starting; a loaded machine is given longer).
  for _ in $(seq 1 100); do
    [ "$(cat "/proc/$plugin/comm" 2>/dev/null)" = kelvane-plugin ] && break
    sleep 0.05
  done
  sleep 1
  sent=$(now_ms)
  kill -TERM "$plugin"
  wait "$plugin"
  rc=$?
  took=$(($(now_ms) - sent))
  echo "$name: ended $took ms after SIGTERM"
  [ "$rc" = 0 ] || fail "$name: exit status $rc"
  [ "$took" -lt 20000 ] || fail "$name: ended $took ms after SIGTERM"
  status=$(head -1 "$work/$name.out" | tr -d '\r' | cut -d' ' -f2)
  [ "$status" = 500 ] || fail "$name: status $status"
  body_has "$name" "stopped by signal SIGTERM"
  grep -qF "Run stopped by SIGTERM" "$work/$name.err" || fail "$name: no log line names SIGTERM"
fi

[ "$failures" = 0 ] || exit 1
echo "host_files_test: all checks passed"
