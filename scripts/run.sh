#!/usr/bin/env bash
# Installs what is missing, builds the plug-in, and pipes a sample request
# into it, printing the raw response. Usage: scripts/run.sh [PATH] [CONFIG]
#   PATH    request path (default /kelvane)
#   CONFIG  configuration file (default: a copy of examples/kelvane_agent_plugin_cfg.json
#           in a scratch directory, so the checksum file lands there too)
# Only the kelvane-plugin target is built, in build/ (or $BUILD_DIR). Each
# step's output is kept aside; when a step fails, its output is printed with
# one line that says which step failed.
set -uo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
log=$(mktemp)
scratch=""
trap 'rm -f "$log"; if [ -n "$scratch" ]; then rm -rf "$scratch"; fi' EXIT

# step DESCRIPTION COMMAND [ARG...]
step() {
  local what=$1 rc=0
  shift
  echo "run.sh: $what" >&2
  "$@" >"$log" 2>&1 || rc=$?
  if [ "$rc" != 0 ]; then
    cat "$log" >&2
    echo "run.sh: FAILED: $what (exit status $rc; its output is above)" >&2
    exit 1
  fi
}

step "installing missing packages (scripts/deps.sh)" ./scripts/deps.sh
echo "run.sh: the first build takes several minutes" >&2
step "building $build_dir/kelvane-plugin" \
  env BUILD_DIR="$build_dir" BUILD_TARGET=kelvane-plugin ./scripts/build.sh

path=${1:-/kelvane}
if [ $# -ge 2 ]; then
  cfg=$2
else
  scratch=$(mktemp -d)
  cp examples/kelvane_agent_plugin_cfg.json "$scratch/"
  cfg=$scratch/kelvane_agent_plugin_cfg.json
fi
rc=0
printf 'GET %s HTTP/1.1\r\nHost: localhost\r\nX-Request-Id: sample-1\r\n\r\n' "$path" |
  "$build_dir/kelvane-plugin" "$cfg" || rc=$?
echo
if [ "$rc" != 0 ]; then
  echo "run.sh: FAILED: $build_dir/kelvane-plugin exited with status $rc (it always exits 0)" >&2
  exit 1
fi
