# Sourced by the end-to-end scripts: a failed check is named on standard
# error and counted, and the script goes on with the next one; it ends by
# failing when $failures is not 0.
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Live processes (zombies excluded) whose command line holds $marker: the
# stubs a script started and must not leave behind.
live_marked() {
  local pid state
  for pid in $(pgrep -f -- "$marker"); do
    state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) || continue
    [ "$state" = Z ] || echo "$pid"
  done
}

# same <label> <got> <want>: a failure showing both texts when they differ.
same() {
  [ "$2" = "$3" ] || fail "$1
--- got
$2
--- want
$3"
}

# private_mounts_or_skip <name> <status>: ends the script with status, saying
# SKIPPED and why, when no private mount namespace can be made here: without
# root, or in a plain chroot, whose / is no mount point, so that
# "unshare --propagation private" fails with EINVAL (scripts/in_root.sh
# bind-mounts a root onto itself for that reason).
private_mounts_or_skip() {
  local why
  why=$(unshare -m --propagation private true 2>&1) && return 0
  if [ "$(id -u)" != 0 ]; then
    echo "$1: SKIPPED (needs root for a private mount namespace)"
  elif ! mountpoint -q / 2>/dev/null; then
    echo "$1: SKIPPED (no private mount namespace: / is not a mount point, as in a plain chroot; ${why:-unshare failed})"
  else
    echo "$1: SKIPPED (no private mount namespace: ${why:-unshare failed})"
  fi
  exit "$2"
}

# add_sessions <host fixture dir> <count>: appends count open sessions
# (user0 on pts/0, user1 on pts/1, ...) to the fixture's utmp.txt and writes
# its utmp again from it with utmpdump -r.
add_sessions() {
  python3 - "$1/run/utmp.txt" "$2" <<'PY'
import sys
with open(sys.argv[1], "a") as f:
    for i in range(int(sys.argv[2])):
        f.write("[7] [%05d] [%04x] [user%-6d] [pts/%-8d] [10.%d.%d.%-10d] [10.0.0.1       ] "
                "[2024-03-05T09:00:00,000000+00:00]\n"
                % (i % 99999 + 1, i % 65536, i, i, i // 62500, (i // 250) % 250, i % 250))
PY
  utmpdump -r <"$1/run/utmp.txt" >"$1/run/utmp" 2>/dev/null
}

# The host commands the plug-in runs, with their fixture keys and the
# programs that stand in for them (tests/fixtures/commands.tsv).
host_commands_list=$(cd "$(dirname "${BASH_SOURCE[0]}")/../fixtures" && pwd)/commands.tsv

# host_programs: the programs of the host commands, each once, in list order
# (every name a hanging stand-in must take so that no command answers).
host_programs() {
  awk -F '\t' '!/^#/ && NF >= 3 && !seen[$3]++ { print $3 }' "$host_commands_list"
}
