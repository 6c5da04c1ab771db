#!/usr/bin/env bash
# Writes cmake/hot_symbols.txt: the functions a request runs, in the order the
# linker should place them so that start-up touches a few adjacent code pages
# instead of pages spread over the whole executable. The runs are counted by
# callgrind on the fixture host: a path no route takes (every request pays
# for its functions, so they come first), the state route with no checksum
# file and again with one, the uptime route and a configuration update.
# A function missing from the list only loses its place; regenerate after
# larger changes:
#   scripts/hot_symbols.sh [path-to-kelvane-plugin]
set -euo pipefail
cd "$(dirname "$0")/.."
command -v valgrind >/dev/null || { apt-get update -qq && apt-get install -y -qq valgrind >/dev/null; }
exe=$(realpath "${1:-build/kelvane-plugin}")
root=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cfg=$work/kelvane_agent_plugin_cfg.json
python3 - "$root/examples/kelvane_agent_plugin_cfg.json" "$cfg" <<'PY'
import json, sys
cfg = json.load(open(sys.argv[1]))
cfg.setdefault("pluginPath", {})["kelvaneUptime"] = "/kelvane/uptime"
json.dump(cfg, open(sys.argv[2], "w"))
PY
body='{"logLevel":"INFO"}'
printf 'GET /nowhere HTTP/1.1\r\nX-Request-Id: 1\r\n\r\n' >"$work/1-404"
printf 'GET /kelvane HTTP/1.1\r\nX-Request-Id: 1\r\n\r\n' >"$work/2-state"
cp "$work/2-state" "$work/3-state"
printf 'GET /kelvane/uptime HTTP/1.1\r\nX-Request-Id: 1\r\n\r\n' >"$work/4-uptime"
printf 'POST /kelvane/configuration HTTP/1.1\r\nX-Request-Id: 1\r\nContent-Length: %d\r\n\r\n%s' \
  ${#body} "$body" >"$work/5-config"
for req in "$work"/[0-9]-*; do
  (cd "$work" && PATH=$root/tests/fixtures/bin:$PATH HOST_VAR=$root/tests/fixtures/host \
    valgrind --tool=callgrind --demangle=no --compress-strings=no \
    --callgrind-out-file="$req.cg" "$exe" "$cfg" <"$req" >/dev/null 2>&1)
done
# Each function once, at its first appearance; callgrind's own names of
# pieces without a symbol are left out.
cat "$work"/[0-9]-*.cg | sed -n 's/^c\{0,1\}fn=//p' | grep -v -e '^0x' -e "^???" -e ' ' |
  sed "s/'[0-9]*$//" | awk '!seen[$0]++' >cmake/hot_symbols.txt
wc -l <cmake/hot_symbols.txt
