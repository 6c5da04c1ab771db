#!/usr/bin/env bash
# Start-up and command line of the built executable: the version command and
# options, help, usage errors, a missing configuration file, empty input and
# the exact bytes of a 404 answer. Usage: startup_test.sh <kelvane-plugin>
set -uo pipefail

exe=$(realpath "$1")
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cp "$repo/examples/kelvane_agent_plugin_cfg.json" "$work/"

source "$(dirname "$0")/check_lib.sh"

# run <stdin file> <args...>: sets out, err, rc (stdout and stderr kept byte-exact in files;
# rc 124: still running after 60 s)
run() {
  local input=$1
  shift
  timeout 60 "$exe" "$@" <"$input" >"$work/out" 2>"$work/err"
  rc=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

request() { printf 'GET %s HTTP/1.1\r\nHost: localhost\r\nX-Request-Id: 42\r\n\r\n' "$1" >"$work/req"; }
: >"$work/empty"
request /nowhere

product_version=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["StringFileInfo"]["ProductVersion"])' \
  "$repo/version/versioninfo.json")

# The version command: one compact JSON object, seven keys in order, no line end, no request read.
run "$work/req" Version
[ "$rc" = 0 ] || fail "Version: exit status $rc"
python3 - "$work/out" <<'PY' || fail "Version: record is not as expected: $out"
import json, re, sys
raw = open(sys.argv[1], "rb").read()
assert not raw.endswith(b"\n"), "line end after the record"
assert b" " not in raw, "blanks in compact output"
rec = json.loads(raw, object_pairs_hook=list)
keys = [k for k, _ in rec]
assert keys == ["name", "file_version", "product_version", "lastModifiedOn", "build_sha",
                "compiled_on", "running_since"], keys
rec = dict(rec)
assert rec["name"] == "kelvane-plugin"
assert rec["lastModifiedOn"] == "0001-01-01T00:00:00Z"
assert re.fullmatch(r"[0-9a-f]{40}", rec["build_sha"]), rec["build_sha"]
rfc3339 = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)"
assert re.fullmatch(rfc3339, rec["compiled_on"]), rec["compiled_on"]
assert re.fullmatch(rfc3339, rec["running_since"]), rec["running_since"]
PY
case "$out" in *HTTP/1.1*) fail "Version: a request was answered" ;; esac

# Help, by command and by option.
for word in help h -h --help; do
  run "$work/req" "$word"
  [ "$rc" = 0 ] || fail "$word: exit status $rc"
  grep -q '^  Version  *Binary Version Information$' "$work/out" || fail "$word: help does not name Version: $out"
  [ "$(grep -c '^  Version ' "$work/out")" = 1 ] || fail "$word: Version listed more than once"
  case "$out" in *HTTP/1.1*) fail "$word: a request was answered" ;; esac
done

# The version option.
for word in -v --version; do
  run "$work/req" "$word"
  [ "$rc" = 0 ] || fail "$word: exit status $rc"
  [ "$out" = "kelvane-plugin version $product_version" ] || fail "$word: printed '$out'"
done

# An unknown option is a usage error: reported and logged, exit status 0, no response.
run "$work/req" --bogus
[ "$rc" = 0 ] || fail "--bogus: exit status $rc"
[ -z "$out" ] || fail "--bogus: standard output not empty: $out"
case "$err" in *"Incorrect Usage"*) ;; *) fail "--bogus: no usage report: $err" ;; esac
case "$err" in *"ERROR  Response Failure Unable to process Request"*--bogus*) ;;
  *) fail "--bogus: usage error not logged: $err" ;; esac

# A missing configuration file: the error on standard error, defaults, still an answer.
run "$work/req" "$work/absent/kelvane_agent_plugin_cfg.json"
[ "$rc" = 0 ] || fail "missing config: exit status $rc"
case "$err" in "plugin config error ErrKelvanePluginConfig"$'\n'*JSONFileNotFound$'\n'*) ;;
  *) fail "missing config: standard error: $err" ;; esac
case "$out" in "HTTP/1.1 404 Not Found"*) ;; *) fail "missing config: answer: $out" ;; esac

# "version" in lower case is a configuration path, not the command.
run "$work/req" version
[ "$rc" = 0 ] || fail "version: exit status $rc"
case "$err" in *"open version: No such file or directory"*) ;; *) fail "version: $err" ;; esac
case "$out" in "HTTP/1.1 404 Not Found"*) ;; *) fail "version: answer: $out" ;; esac

# A command name after the first positional argument is an argument.
run "$work/req" "$work/kelvane_agent_plugin_cfg.json" Version
case "$out" in "HTTP/1.1 404 Not Found"*) ;; *) fail "cfg Version: answer: $out" ;; esac

# Empty standard input: 500 with the listener's code.
run "$work/empty" "$work/kelvane_agent_plugin_cfg.json"
[ "$rc" = 0 ] || fail "empty stdin: exit status $rc"
case "$out" in "HTTP/1.1 500 Internal Server Error"$'\r\n'*$'\r\n'"Corvexa-Plugin-Error-Code: ErrKvaneMsgListener"$'\r\n'*) ;;
  *) fail "empty stdin: answer: $out" ;; esac
case "$err" in *"plugin config error"*) fail "empty stdin: configuration not read: $err" ;; esac

# The exact bytes of a 404 answer.
run "$work/req" "$work/kelvane_agent_plugin_cfg.json"
[ "$rc" = 0 ] || fail "404: exit status $rc"
printf 'HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Type: text/plain\r\nCorvexa-Plugin-Error-Code: ErrInvalidPluginPath\r\nX-Request-Id: 42\r\n\r\nErrInvalidPluginPath' >"$work/want404"
cmp -s "$work/out" "$work/want404" || fail "404: bytes differ: $(od -c "$work/out" | head -20)"
[ ! -e "$work/platform_kelvane_checksum_cfg.json" ] || fail "404: a checksum file was written"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "startup: all checks passed"
