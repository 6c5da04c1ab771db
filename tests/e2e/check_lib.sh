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
# "unshare --propagation private" fails with EINVAL (scripts/in-root.sh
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
