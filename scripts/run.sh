#!/usr/bin/env bash
# Installs what is missing, builds, and pipes a sample request into the
# plug-in, printing the raw response. Usage: scripts/run.sh [PATH] [CONFIG]
#   PATH    request path (default /kelvane)
#   CONFIG  configuration file (default: a copy of examples/kelvane_agent_plugin_cfg.json
#           in a scratch directory, so the checksum file lands there too)
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh >/dev/null
path=${1:-/kelvane}
if [ $# -ge 2 ]; then
  cfg=$2
else
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  cp examples/kelvane_agent_plugin_cfg.json "$scratch/"
  cfg=$scratch/kelvane_agent_plugin_cfg.json
fi
printf 'GET %s HTTP/1.1\r\nHost: localhost\r\nX-Request-Id: sample-1\r\n\r\n' "$path" |
  ./build/kelvane-plugin "$cfg"
echo
