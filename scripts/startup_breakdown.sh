#!/usr/bin/env bash
# Where the instructions of one 404 run go, counted by callgrind (repeatable
# for the same binary and input, whatever else the machine does): dynamic
# loading, command-line frame and version metadata, configuration reading,
# logger set-up, the listener, and /bin/true for scale. Prints figures only.
#   scripts/startup_breakdown.sh [path-to-kelvane-plugin]
set -euo pipefail
cd "$(dirname "$0")/.."
command -v valgrind >/dev/null || { apt-get update -qq && apt-get install -y -qq valgrind >/dev/null; }
exe=${1:-build/kelvane-plugin}
[ -x "$exe" ] || ./scripts/build.sh >/dev/null
exe=$(realpath "$exe")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp examples/kelvane_agent_plugin_cfg.json "$work/"
printf 'GET /nowhere HTTP/1.1\r\nX-Request-Id: 1\r\n\r\n' >"$work/req"

total() { grep -E '^summary:|^totals:' "$1" | head -1 | awk '{print $2}'; }
(cd "$work" && valgrind --tool=callgrind --callgrind-out-file="$work/true.cg" /bin/true \
  </dev/null >/dev/null 2>&1)
(cd "$work" && valgrind --tool=callgrind --callgrind-out-file="$work/plugin.cg" "$exe" \
  kelvane_agent_plugin_cfg.json <"$work/req" >/dev/null 2>&1)
callgrind_annotate --inclusive=yes "$work/plugin.cg" >"$work/annotate.txt" 2>/dev/null

# Inclusive count of the first function whose name matches the pattern.
part() { grep -E "$1" "$work/annotate.txt" | head -1 | awk '{gsub(",", "", $1); print $1}'; }
plugin_total=$(total "$work/plugin.cg")
printf '%-44s %12s\n' "part of a 404 run" "instructions"
printf '%-44s %12s\n' "/bin/true, whole run" "$(total "$work/true.cg")"
printf '%-44s %12s\n' "kelvane-plugin, whole run" "$plugin_total"
printf '%-44s %12s\n' "  dynamic loading and relocation (ld.so)" "$(part '_dl_start ')"
printf '%-44s %12s\n' "  C++ stream and locale set-up" "$(part 'std::ios_base::Init::Init')"
printf '%-44s %12s\n' "  version metadata (command-line frame)" "$(part 'common::app::GetMetadata\(\)')"
printf '%-44s %12s\n' "  configuration reading" "$(part 'GetKvanePluginConfig\(\)')"
printf '%-44s %12s\n' "  logger creation and update" "$(part 'common::runtime::logger::Create')"
printf '%-44s %12s\n' "  listener: request, routing, answer" "$(part 'kvaneListener::Process\(\)')"
