#!/usr/bin/env bash
# Tries the README's commands as a new user would: on a minimal Debian root
# made by scripts/mkroot.sh (default: Debian 12 at its point release, never
# updated), in a clean clone of this repository's committed tree (HEAD; build
# directories and uncommitted changes of the work tree stay out), runs
# ./scripts/run.sh inside, and with --tests ./scripts/test.sh after it. Prints
# how long each stage took.
#
# Usage: scripts/fresh_root.sh [--suite SUITE] [--tests] [--keep DIR]
#   --suite  release code name for mkroot.sh (default: bookworm)
#   --tests  also run the test command
#   --keep   make the root in DIR (must not exist or be empty) and keep it;
#            without it the root is made under ${TMPDIR:-/var/tmp} and removed
# Needs root. The commands run through scripts/in_root.sh: private mount and
# PID namespaces, nothing mounted on the machine itself.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)

suite=bookworm
tests=0
keep=""
while [ $# -gt 0 ]; do
  case $1 in
    --suite) suite=$2; shift 2 ;;
    --tests) tests=1; shift ;;
    --keep) keep=$2; shift 2 ;;
    *) echo "usage: $0 [--suite S] [--tests] [--keep DIR]" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" = 0 ] || { echo "fresh_root: needs root (mmdebstrap, chroot, namespaces)" >&2; exit 2; }

if [ -n "$keep" ]; then
  dir=$keep
  if [ -e "$dir" ] && [ -n "$(ls -A "$dir")" ]; then
    echo "fresh_root: $dir is not empty" >&2
    exit 2
  fi
  mkdir -p "$dir"
  dir=$(realpath "$dir")
else
  dir=$(mktemp -d "${TMPDIR:-/var/tmp}/fresh-root.XXXXXX")
  # in_root.sh mounts only inside its own namespace, so nothing is mounted
  # under the root once it has ended; --one-file-system still keeps the
  # removal off any mount that should not be there.
  trap 'rm -rf --one-file-system "$dir"' EXIT
fi

timings=()
stage() {
  local name=$1 start=$SECONDS rc=0
  shift
  echo "fresh_root: == $name" >&2
  "$@" || rc=$?
  timings+=("$(printf '%-44s %4d:%02d' "$name" $(((SECONDS - start) / 60)) $(((SECONDS - start) % 60)))")
  if [ "$rc" != 0 ]; then
    echo "fresh_root: FAILED: $name (exit status $rc)" >&2
    report
    exit 1
  fi
}
report() {
  echo "fresh_root: timings ($suite, root in $dir)" >&2
  printf '  %s\n' "${timings[@]}" >&2
}

commit=$(git -C "$repo" rev-parse HEAD)
if [ -n "$(git -C "$repo" status --porcelain --untracked-files=no)" ]; then
  echo "fresh_root: the work tree has uncommitted changes; the root gets commit $commit without them" >&2
fi
clone() {
  git clone -q --no-checkout "$repo" "$dir/root/kelvane-plugin" &&
    git -C "$dir/root/kelvane-plugin" checkout -q --detach "$commit"
}
check_response() {
  local out=$1
  head -n 1 "$out" | grep -q '^HTTP/1\.1 [0-9][0-9][0-9] ' || {
    echo "fresh_root: the run command printed no HTTP response" >&2
    return 1
  }
}
run_command() {
  "$here/in_root.sh" "$dir" bash -c 'cd /root/kelvane-plugin && ./scripts/run.sh' | tee "$dir/root/run.out" &&
    check_response "$dir/root/run.out"
}

stage "make the root (mkroot.sh --suite $suite)" "$here/mkroot.sh" --suite "$suite" "$dir"
stage "clone $commit" clone
stage "run command (./scripts/run.sh)" run_command
if [ "$tests" = 1 ]; then
  stage "test command (./scripts/test.sh)" \
    "$here/in_root.sh" "$dir" bash -c 'cd /root/kelvane-plugin && ./scripts/test.sh'
fi
report
