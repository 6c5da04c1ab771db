#!/usr/bin/env bash
# Standard error never holds the answer back. The agent may read standard
# output to its end before it reads standard error, or the other way round;
# both pipes hold one page (4 KiB) here and the state has 5,000 sessions,
# whose state log line alone is far larger than a pipe. Either way the
# answer arrives whole, long before the run's deadline (60 s; only a hang
# fails the bounds below, the times seen are printed), and the log lines
# are bounded: one line at most 64 KiB, cut with its full length named.
# Usage: log_output_test.sh <kelvane-plugin>
set -uo pipefail
exe=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
fixtures=$(cd "$here/../fixtures" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

source "$(dirname "$0")/check_lib.sh"

cp -r "$fixtures/host" "$work/host"
add_sessions "$work/host" 5000
# The snapshot period 0 logs the whole state at INFO on every run.
cat >"$work/kelvane_agent_plugin_cfg.json" <<'JSON'
{"pluginPath": {"kvaneCollection": "/kelvane"}, "SendSnapshotInSeconds": 0,
 "RequestTimeoutInSeconds": 60}
JSON

# agent.py <order> <out> <err>: runs the plug-in with one-page pipes, reads
# them in the given order, each to its end, and prints when each ended.
cat >"$work/agent.py" <<'PY'
import fcntl, os, subprocess, sys, time
order, out_path, err_path = sys.argv[1:4]
exe, cfg = sys.argv[4:6]
F_SETPIPE_SZ = 1031
pipes = {}
for name in ("out", "err"):
    r, w = os.pipe()
    fcntl.fcntl(w, F_SETPIPE_SZ, 4096)
    pipes[name] = (r, w)
req = b"GET /kelvane HTTP/1.1\r\nX-Request-Id: order\r\n\r\n"
start = time.monotonic()
proc = subprocess.Popen([exe, cfg], stdin=subprocess.PIPE, stdout=pipes["out"][1],
                        stderr=pipes["err"][1])
os.close(pipes["out"][1])
os.close(pipes["err"][1])
proc.stdin.write(req)
proc.stdin.close()
got = {}
for name in order.split(","):
    fd = pipes[name][0]
    data = bytearray()
    while True:
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        data += chunk
    got[name] = bytes(data)
    print("%s: end after %.2f s (%d bytes)" % (name, time.monotonic() - start, len(data)))
proc.wait(timeout=60)
print("exit %d after %.2f s" % (proc.returncode, time.monotonic() - start))
open(out_path, "wb").write(got["out"])
open(err_path, "wb").write(got["err"])
PY

for order in out,err err,out; do
  name=${order/,/-}
  # A stored report without a time: the period is over, so the state is
  # logged (at INFO) and sent.
  echo '{}' >"$work/platform_kelvane_checksum_cfg.json"
  (cd "$work" && PATH="$fixtures/bin:$PATH" HOST_VAR="$work/host" TZ=UTC \
    timeout -s KILL 120 python3 "$work/agent.py" "$order" "$work/$name.out" "$work/$name.err" \
    "$exe" "$work/kelvane_agent_plugin_cfg.json") >"$work/$name.times"
  rc=$?
  cat "$work/$name.times"
  [ $rc = 0 ] || { fail "$name: the agent did not finish (status $rc)"; continue; }
  # Each pipe ended well before the run's 60 s deadline.
  awk -v n="$name" '/end after/ && $4 + 0 > 30 { print "FAIL: " n ": " $0; bad = 1 } END { exit bad }' \
    "$work/$name.times" >&2 || failures=$((failures + 1))
  status=$(head -1 "$work/$name.out" | tr -d '\r' | cut -d' ' -f2)
  [ "$status" = 200 ] || fail "$name: status $status"
  users=$(grep -ac '"username": "user' "$work/$name.out")
  [ "$users" = 5000 ] || fail "$name: $users sessions in the answer"
  [ "$(tail -c 2 "$work/$name.out" | od -An -tx1 | tr -d ' \n')" = 7d0a ] || fail "$name: the answer is cut"
  LC_ALL=C awk -v n="$name" 'length($0) > 65600 { print "FAIL: " n ": log line of " length($0) " bytes"; bad = 1 }
    END { exit bad }' "$work/$name.err" >&2 || failures=$((failures + 1))
  grep -aq 'snapshot expired for data .* \.\.\. ([0-9]* bytes in all)$' "$work/$name.err" ||
    fail "$name: no cut state line in the log: $(head -c 300 "$work/$name.err")"
done
# Read first, standard error got every line.
grep -aq 'log lines dropped' "$work/err-out.err" && fail "err-out: log lines dropped"
grep -aq 'log lines dropped' "$work/out-err.err" && fail "out-err: log lines dropped"

[ "$failures" = 0 ] || {
  echo "$failures check(s) failed" >&2
  exit 1
}
echo "log output: all checks passed"
