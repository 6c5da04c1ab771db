# Sourced by the end-to-end scripts: a failed check is named on standard
# error and counted, and the script goes on with the next one; it ends by
# failing when $failures is not 0.
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
