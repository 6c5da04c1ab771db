#!/usr/bin/env bash
# The limits of the configuration side, through the real executable, one
# process per request as the agent runs them:
#  - deep and wide update bodies under an address-space limit (prlimit --as):
#    an update whose file would pass 4 MiB is refused (500, the file
#    unchanged), one nested deeper than 64 levels too, and one that fits is
#    stored; none needs more than the limit;
#  - a configuration file larger than 4 MiB is reported and the defaults
#    are used, without reading it (under the same address-space limit);
#  - a body that does not parse is quoted only in part in the error header and
#    the log line;
#  - the deadlines cannot be raised beyond 300 s, by an update or in the file;
#  - a key in another letter case updates the member it names;
#  - the checksum lies beside a configuration in a directory named like the
#    configuration file;
#  - a lock file made by root does not lock the configuration's owner out
#    (root only; reported as skipped otherwise).
# Usage: config_limits_test.sh <kelvane-plugin>
set -uo pipefail
exe=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
fixtures=$(cd "$here/../fixtures" && pwd)
example=$(cd "$here/../.." && pwd)/examples/kelvane_agent_plugin_cfg.json
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work" # the unprivileged user's updates below

source "$(dirname "$0")/check_lib.sh"

# The address space the plug-in may use for any request here: twice what the
# largest of these needs (48 MiB), where an unbounded update took gigabytes.
# A sanitizer build reserves terabytes of address space for its shadow memory,
# so there the requests run without the limit.
as_limit=${CONFIG_AS_LIMIT:-96M}
limited=(prlimit --as="$(numfmt --from=iec "$as_limit")")
if grep -aq __asan_init "$exe"; then
  limited=()
  echo "sanitizer build: the requests run without an address-space limit"
fi

# run <cfg> <name> <request file> [prefix command...]: response in
# $work/<name>.out, standard error in .err, status in $status.
run() {
  local cfg=$1 name=$2 request=$3
  shift 3
  (cd "$(dirname "$cfg")" && PATH="$fixtures/bin:$PATH" HOST_VAR="$fixtures/host" TZ=UTC \
    timeout -s KILL 60 "$@" "$exe" "$cfg" <"$request" >"$work/$name.out" 2>"$work/$name.err")
  local rc=$?
  [ $rc = 0 ] || fail "$name: exit status $rc"
  status=$(head -1 "$work/$name.out" 2>/dev/null | tr -d '\r' | cut -s -d' ' -f2)
}
# post <cfg> <name> <body file> [prefix command...]
post() {
  local cfg=$1 name=$2 body=$3
  shift 3
  { printf 'POST /kelvane/configuration HTTP/1.1\r\nX-Request-Id: %s\r\nContent-Length: %d\r\n\r\n' \
      "$name" "$(stat -c %s "$body")"
    cat "$body"; } >"$work/$name.req"
  run "$cfg" "$name" "$work/$name.req" "$@"
}
# get <cfg> <name> <path> [prefix command...]
get() {
  local cfg=$1 name=$2 path=$3
  shift 3
  printf 'GET %s HTTP/1.1\r\nX-Request-Id: %s\r\n\r\n' "$path" "$name" >"$work/$name.req"
  run "$cfg" "$name" "$work/$name.req" "$@"
}
header() { sed -n "s/^$2: \\(.*\\)\r\$/\\1/p" "$work/$1.out" | head -1; }

cfg=$work/kelvane_agent_plugin_cfg.json
cp "$example" "$cfg"

# ---- deep and wide bodies under an address-space limit ----
python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
limit = 4 << 20
def write(name, text):
    assert len(text) <= limit, (name, len(text))
    open(f"{work}/{name}.json", "w").write(text)
# 63 levels below the object, a body of zeros close to the body limit: each
# zero is a line of its own in the file, indented by 189 blanks.
n = (limit - 200) // 2
write("deep", '{"deep":' + "[" * 63 + ",".join(["0"] * n) + "]" * 63 + "}")
# Empty objects and arrays, and many short members: the file needs three to
# five times the body.
n = (limit - 200) // 3
write("wide_objects", '{"w":[' + ",".join(["{}"] * n) + "]}")
write("wide_arrays", '{"w":[' + ",".join(["[]"] * n) + "]}")
n = (limit - 200) // 14
write("wide_members", '{"w":{' + ",".join('"k%07d":0' % i for i in range(n)) + "}}")
# One level more than the limit.
write("too_deep", '{"d":' + "[" * 64 + "]" * 64 + "}")
# The largest update whose file fits: 4 MiB less what the rest of the file takes.
write("largest", '{"pad":"' + "x" * (limit - 1024) + '"}')
PY
cp "$cfg" "$work/before.json"
too_large="configuration update refused: the configuration file would be larger than the limit of 4194304 bytes"
while IFS='|' read -r name want; do
  post "$cfg" "$name" "$work/$name.json" "${limited[@]}"
  [ "$status" = 500 ] || fail "$name: status '$status': $(head -c 300 "$work/$name.err")"
  got=$(header "$name" Corvexa-Plugin-Error-Code)
  [ "$got" = "$want" ] || fail "$name: error code '${got:0:300}', want '$want'"
  cmp -s "$cfg" "$work/before.json" || fail "$name: file changed"
done <<CASES
deep|$too_large
wide_objects|$too_large
wide_arrays|$too_large
wide_members|$too_large
too_deep|exceeded max depth
CASES
post "$cfg" largest "$work/largest.json" "${limited[@]}"
[ "$status" = 200 ] || fail "largest: status '$status': $(head -c 300 "$work/largest.err")"
size=$(stat -c %s "$cfg")
[ "$size" -le 4194304 ] || fail "largest: file of $size bytes"
echo "largest accepted update: a file of $size bytes, address space limited to $as_limit"

# ---- a configuration file larger than the limit ----
python3 - "$work/huge_cfg.json" <<'PY'
import sys
# A valid file of 60 MB that would set a route path of its own.
open(sys.argv[1], "w").write('{"pluginPath":{"kvaneCollection":"/huge"},"pad":"' + "p" * (60 << 20) + '"}')
PY
huge=$work/huge/kelvane_agent_plugin_cfg.json
mkdir "$work/huge" && mv "$work/huge_cfg.json" "$huge"
# The default state path answers, so the file's own path was not taken.
get "$huge" huge_state /kelvane "${limited[@]}"
[ "$status" = 200 ] || fail "huge file: status '$status'"
grep -q "plugin config error" "$work/huge_state.err" &&
  grep -q "file of $(stat -c %s "$huge") bytes is larger than the limit of 4194304 bytes" \
    "$work/huge_state.err" || fail "huge file: not reported: $(head -c 600 "$work/huge_state.err")"

# ---- a body that does not parse is quoted in part ----
python3 -c 'import sys; sys.stdout.write("{\"k\":\"" + "u" * 1000000)' >"$work/unterminated.json"
post "$cfg" unterminated "$work/unterminated.json"
[ "$status" = 500 ] || fail "unterminated: status $status"
code=$(header unterminated Corvexa-Plugin-Error-Code)
[ "${#code}" -lt 1000 ] || fail "unterminated: error header of ${#code} bytes"
[[ "$code" == *" ... (1000001 bytes in all)"* ]] || fail "unterminated: header '${code:0:400}'"
longest=$(awk '{ if (length($0) > n) n = length($0) } END { print n + 0 }' "$work/unterminated.err")
[ "$longest" -lt 1000 ] || fail "unterminated: log line of $longest bytes"
out_size=$(stat -c %s "$work/unterminated.out")
[ "$out_size" -lt 100000 ] || fail "unterminated: response of $out_size bytes"

# ---- deadlines bounded ----
cp "$example" "$cfg"
cp "$cfg" "$work/before.json"
while IFS='|' read -r name text want; do
  printf '%s' "$text" >"$work/$name.json"
  post "$cfg" "$name" "$work/$name.json"
  [ "$status" = 500 ] || fail "$name: status $status"
  got=$(header "$name" Corvexa-Plugin-Error-Code)
  [ "$got" = "$want" ] || fail "$name: error code '$got', want '$want'"
  cmp -s "$cfg" "$work/before.json" || fail "$name: file changed"
done <<'CASES'
request_max|{"RequestTimeoutInSeconds":9223372036854775807}|json: number 9223372036854775807 of field RequestTimeoutInSeconds is above its limit of 300
command_year|{"CommandTimeoutInSeconds":31536000}|json: number 31536000 of field CommandTimeoutInSeconds is above its limit of 300
CASES
printf '{"CommandTimeoutInSeconds":300,"RequestTimeoutInSeconds":300}' >"$work/bounds.json"
post "$cfg" bounds "$work/bounds.json"
[ "$status" = 200 ] || fail "deadlines at 300: status $status"
# A stored value above the bound (written by hand) is reported at start-up.
python3 - "$cfg" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
c["CommandTimeoutInSeconds"] = 86400
json.dump(c, open(sys.argv[1], "w"))
PY
get "$cfg" stored_above /nowhere
[ "$status" = 404 ] || fail "stored above: status $status"
grep -q 'plugin config error' "$work/stored_above.err" &&
  grep -q 'number 86400 of field CommandTimeoutInSeconds is above its limit of 300' \
    "$work/stored_above.err" || fail "stored above: not reported: $(cat "$work/stored_above.err")"

# ---- a key in another letter case ----
cp "$example" "$cfg" # "logLevel": "INFO"
printf '{"LOGLEVEL":"DEBUG"}' >"$work/upper.json"
post "$cfg" upper "$work/upper.json"
[ "$status" = 200 ] || fail "upper case: status $status"
python3 - "$cfg" <<'PY' || fail "upper case: file $(cat "$cfg")"
import json, sys
c = json.load(open(sys.argv[1]))
assert c["logLevel"] == "DEBUG" and "LOGLEVEL" not in c, c
PY
get "$cfg" debug_run /kelvane
[ "$status" = 200 ] || fail "after the upper-case update: status $status"
grep -q ' DEBUG ' "$work/debug_run.err" || fail "the level sent in upper case took no effect"

# ---- the checksum beside a configuration in a ".d" directory ----
d=$work/conf/kelvane_agent_plugin_cfg.json.d
mkdir -p "$d"
cp "$example" "$d/main.json"
get "$d/main.json" dotd /kelvane
[ "$status" = 200 ] || fail ".d: status $status"
[ -f "$d/platform_kelvane_checksum_cfg.json" ] || fail ".d: no checksum beside the configuration"
[ -e "$work/conf/platform_kelvane_checksum_cfg.json.d" ] && fail ".d: a directory of the checksum's name"
# The second run finds the state it recorded: nothing changed within the period.
get "$d/main.json" dotd_again /kelvane
[ "$status" = 204 ] || fail ".d, second run: status $status: $(head -c 600 "$work/dotd_again.err")"

# ---- a lock file made by root, then the configuration's owner ----
if [ "$(id -u)" = 0 ] && id nobody >/dev/null 2>&1 && command -v setpriv >/dev/null; then
  group=$(id -gn nobody)
  dir=$work/agent
  mkdir "$dir"
  cp "$example" "$dir/kelvane_agent_plugin_cfg.json"
  chown -R nobody:"$group" "$dir"
  agent_cfg=$dir/kelvane_agent_plugin_cfg.json
  printf '{"byRoot":1}' >"$work/by_root.json"
  printf '{"byAgent":2}' >"$work/by_agent.json"
  chmod 644 "$work"/by_*.json
  # A umask that would make the lock private.
  saved_umask=$(umask)
  umask 077
  post "$agent_cfg" by_root "$work/by_root.json"
  umask "$saved_umask"
  [ "$status" = 200 ] || fail "root update: status $status"
  lock_state=$(stat -c '%a %U %G' "$agent_cfg.lock")
  [ "$lock_state" = "644 nobody $group" ] || fail "lock file made by root: $lock_state"
  [ "$(stat -c '%U %G' "$agent_cfg")" = "nobody $group" ] || fail "root update: owner changed"
  post "$agent_cfg" by_agent "$work/by_agent.json" \
    setpriv --reuid=nobody --regid="$group" --clear-groups
  [ "$status" = 200 ] ||
    fail "agent update after root: status $status: $(header by_agent Corvexa-Plugin-Error-Code)"
  python3 -c 'import json,sys; c = json.load(open(sys.argv[1])); assert c["byRoot"] == 1 and c["byAgent"] == 2, c' \
    "$agent_cfg" || fail "agent update after root: $(cat "$agent_cfg")"
  echo "lock file made by root: $lock_state; the agent's update: $status"
else
  echo "SKIPPED: lock file made by root (needs root, the user nobody and setpriv)"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "configuration limits: all checks passed"
