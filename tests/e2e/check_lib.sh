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
