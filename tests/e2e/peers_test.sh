#!/usr/bin/env bash
# The executable against HTTP clients that nobody here wrote: served
# inetd-style by socat on 127.0.0.1, every route is fetched with curl and with
# Python's http.client, so the requests are those the clients compose
# (Content-Length and chunked bodies, HTTP/1.0 and 1.1). Statuses, headers and
# bodies are checked, and the configuration file after an update.
# Usage: peers_test.sh <kelvane-plugin>
set -uo pipefail

source "$(dirname "$0")/serve_lib.sh"
serve_start "$1" || exit 1

source "$(dirname "$0")/check_lib.sh"

checksum=$work/platform_kelvane_checksum_cfg.json

# fetch <name> <path> [curl options...]: the response lands in
# $work/<name>.hdr and $work/<name>.body; status in $status.
fetch() {
  local name=$1 path=$2
  shift 2
  status=$(curl -sS --max-time 30 -D "$work/$name.hdr" -o "$work/$name.body" -w '%{http_code}' \
    "$@" "$base$path") || fail "$name: curl failed"
}

# The header names of a response in the order received, blank-separated.
header_names() { tr -d '\r' <"$work/$1.hdr" | sed '1d;/^$/d' | cut -d: -f1 | paste -sd' '; }
# The value of one header (first line with that name).
header() { tr -d '\r' <"$work/$1.hdr" | sed -n "s/^$2: //p" | head -1; }
status_line() { head -1 "$work/$1.hdr" | tr -d '\r'; }

# check_json <name> <python expression over d>: the body is JSON and the expression holds.
check_json() {
  python3 - "$work/$1.body" "$2" <<'PY' || fail "$1: body check failed: $2: $(head -c 600 "$work/$1.body")"
import json, sys
d = json.load(open(sys.argv[1]))
assert eval(sys.argv[2]), sys.argv[2]
PY
}

expect() { # expect <name> <want status> <want header names> <want request id>
  [ "$status" = "$2" ] || fail "$1: status $status, want $2"
  [ "$(header_names "$1")" = "$3" ] || fail "$1: headers '$(header_names "$1")', want '$3'"
  [ "$(header "$1" X-Request-Id)" = "$4" ] || fail "$1: X-Request-Id '$(header "$1" X-Request-Id)', want '$4'"
  [ "$(header "$1" Connection)" = close ] || fail "$1: no Connection: close"
}

data_headers="Connection Content-Type Corvexa-Plugin-Broker-Path Corvexa-Plugin-Persist-Data X-Request-Id"
error_headers="Connection Content-Type Corvexa-Plugin-Error-Code X-Request-Id"

# ---- curl ----

# A page whose own host name was rebound to this address reads nothing and
# records nothing: the agent's first report below still comes whole. The
# plug-in gets the accepted TCP connection itself as standard input and
# output, as an inetd-style server that hands it over does.
python3 - "$work/serve.sh" "$work/rebind.out" <<'PY' || fail "rebind: no answer over TCP"
import socket, subprocess, sys
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(1)
cli = socket.create_connection(srv.getsockname(), timeout=30)
conn, _ = srv.accept()
plugin = subprocess.Popen([sys.argv[1]], stdin=conn, stdout=conn)
conn.close()
cli.sendall(b"GET /kelvane HTTP/1.1\r\nHost: rebind.attacker.example:18082\r\n"
            b"User-Agent: Mozilla/5.0\r\nX-Request-Id: tcp-0\r\n\r\n")
answer = b""
while chunk := cli.recv(65536):
    answer += chunk
plugin.wait(timeout=30)
open(sys.argv[2], "wb").write(answer)
PY
tr -d '\r' <"$work/rebind.out" | sed '/^$/q' >"$work/rebind.hdr"
[ "$(status_line rebind)" = "HTTP/1.1 403 Forbidden" ] || fail "rebind: status line $(status_line rebind)"
[ "$(header rebind Corvexa-Plugin-Error-Code)" = ErrForeignHost ] ||
  fail "rebind: code $(header rebind Corvexa-Plugin-Error-Code)"
grep -q 'its Host rebind.attacker.example:18082 ' "$work/rebind.out" || fail "rebind: the body names no Host"
[ ! -e "$checksum" ] || fail "rebind: the state was recorded"

# State, first report: the fixtures' host in full.
fetch state1 /kelvane -H 'X-Request-Id: curl-1'
expect state1 200 "$data_headers" curl-1
[ "$(status_line state1)" = "HTTP/1.1 200 OK" ] || fail "state1: status line $(status_line state1)"
[ "$(header state1 Content-Type)" = text/json ] || fail "state1: content type"
[ "$(header state1 Corvexa-Plugin-Broker-Path)" = /kelvane ] || fail "state1: broker path"
[ "$(header state1 Corvexa-Plugin-Persist-Data)" = true ] || fail "state1: persist"
check_json state1 'd["type"] == "kelvaneCollection" and d["name"] == "kelvane"'
check_json state1 'd["startupStatus"]["lastBootUpTimeUTC"] == "2024-03-05T08:12:00Z"'
check_json state1 'd["uptime"]["systemUptime"] == 3600'
check_json state1 '[(u["username"], u["sessionID"]) for u in d["loggedOnUsers"]] == [("alice", "pts/0"), ("alice", "pts/1"), ("averyveryverylongusername_32char", "pts/3")]'
check_json state1 'd["lastLoggedOnUser"]["username"] == "averyveryverylongusername_32char" and d["lastLoggedOnUser"]["status"] == "Active"'
python3 -c 'import json,sys; json.load(open(sys.argv[1]))' "$checksum" 2>/dev/null ||
  fail "state1: checksum file missing or not JSON"

# The same state again within the snapshot period: 204, headers kept, no body.
fetch state2 /kelvane -H 'X-Request-Id: curl-2'
expect state2 204 "$data_headers" curl-2
[ ! -s "$work/state2.body" ] || fail "state2: 204 with a body"

# A query does not change the route; HTTP/1.0 is understood.
fetch state3 '/kelvane?x=1' --http1.0 -H 'X-Request-Id: curl-3'
expect state3 204 "$data_headers" curl-3

fetch uptime1 /kelvane/uptime -H 'X-Request-Id: curl-4'
expect uptime1 200 "$data_headers" curl-4
[ "$(header uptime1 Corvexa-Plugin-Broker-Path)" = /kelvane/uptime ] || fail "uptime1: broker path"
check_json uptime1 'd["type"] == "kelvaneUptime" and d["uptime"]["systemUptime"] == 3600 and "startupStatus" not in d'

# No route: 404 with the exact body.
fetch missing /nowhere -H 'X-Request-Id: curl-5'
expect missing 404 "$error_headers" curl-5
[ "$(header missing Corvexa-Plugin-Error-Code)" = ErrInvalidPluginPath ] || fail "missing: code"
[ "$(header missing Content-Type)" = text/plain ] || fail "missing: content type"
[ "$(cat "$work/missing.body")" = ErrInvalidPluginPath ] || fail "missing: body"
fetch missing_slash /kelvane/ -H 'X-Request-Id: curl-6'
[ "$status" = 404 ] || fail "missing_slash: status $status"

# Without X-Request-Id the header still comes back, empty.
fetch noid /nowhere
[ "$status" = 404 ] || fail "noid: status $status"
tr -d '\r' <"$work/noid.hdr" | grep -qx 'X-Request-Id: *' || fail "noid: no empty X-Request-Id line"

# Configuration update with a Content-Length body.
fetch cfg1 /kelvane/configuration -H 'X-Request-Id: curl-7' -H 'Content-Type: application/json' \
  --data-binary '{"urlSuffix":{"kelvaneUptime":"/kelvane/up2"},"SendSnapshotInSeconds":60}'
expect cfg1 200 "Connection Content-Type X-Request-Id" curl-7
[ "$(cat "$work/cfg1.body")" = '{"result":"success"}' ] || fail "cfg1: body $(cat "$work/cfg1.body")"
python3 - "$cfg" <<'PY' || fail "cfg1: configuration file after the update: $(cat "$cfg")"
import json, sys
raw = open(sys.argv[1]).read()
d = json.loads(raw)
assert d["urlSuffix"] == {"kelvaneCollection": "/kelvane", "kelvaneUptime": "/kelvane/up2"}, d
assert d["SendSnapshotInSeconds"] == 60 and d["logLevel"] == "INFO", d
assert d["pluginPath"]["configuration"] == "/kelvane/configuration", d
assert list(d) == sorted(d), "keys not sorted"
assert raw.endswith("}\n") and '\n   "logLevel": "INFO",' in raw, "layout"
PY

# The next process reads the new configuration.
fetch uptime2 /kelvane/uptime -H 'X-Request-Id: curl-8'
[ "$status" = 200 ] || fail "uptime2: status $status"
[ "$(header uptime2 Corvexa-Plugin-Broker-Path)" = /kelvane/up2 ] ||
  fail "uptime2: broker path $(header uptime2 Corvexa-Plugin-Broker-Path)"

# A chunked body, as curl frames it.
fetch cfg2 /kelvane/configuration -H 'X-Request-Id: curl-9' -H 'Transfer-Encoding: chunked' \
  --data-binary '{"pluginPath":{"kelvaneUptime":"/kelvane/uptime"},"logLevel":"DEBUG"}'
expect cfg2 200 "Connection Content-Type X-Request-Id" curl-9
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["logLevel"]=="DEBUG" and d["pluginPath"]["kvaneCollection"]=="/kelvane"' "$cfg" ||
  fail "cfg2: configuration file: $(cat "$cfg")"

# A body that is no JSON object: 500, the file untouched.
cp "$cfg" "$work/cfg.before"
fetch cfg3 /kelvane/configuration -H 'X-Request-Id: curl-10' --data-binary '[1,2]'
expect cfg3 500 "$error_headers" curl-10
[ -n "$(header cfg3 Corvexa-Plugin-Error-Code)" ] || fail "cfg3: empty error code"
cmp -s "$cfg" "$work/cfg.before" || fail "cfg3: configuration file changed"

# ---- Python http.client ----
rm -f "$checksum"
python3 - "$port" "$cfg" <<'PY' || fail "http.client checks"
import http.client, json, sys

port, cfg = int(sys.argv[1]), sys.argv[2]
failures = []

def fetch(method, path, rid=None, body=None, headers=None, chunked=False):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    h = dict(headers or {})
    if rid is not None:
        h["X-Request-Id"] = rid
    conn.request(method, path, body=body, headers=h, encode_chunked=chunked)
    r = conn.getresponse()
    data = r.read()
    conn.close()
    return r, data

def check(cond, what):
    if not cond:
        failures.append(what)

def data_answer(r, rid, broker):
    check(r.version == 11, f"{rid}: version {r.version}")
    check(r.getheader("Connection") == "close", f"{rid}: Connection")
    check(r.getheader("Content-Type") == "text/json", f"{rid}: Content-Type")
    check(r.getheader("Corvexa-Plugin-Broker-Path") == broker, f"{rid}: broker path")
    check(r.getheader("Corvexa-Plugin-Persist-Data") == "true", f"{rid}: persist")
    check(r.getheader("X-Request-Id") == rid, f"{rid}: X-Request-Id")
    check(r.getheader("Content-Length") is None, f"{rid}: Content-Length present")

r, data = fetch("GET", "/kelvane", "py-1")
check(r.status == 200 and r.reason == "OK", f"py-1: status {r.status} {r.reason}")
data_answer(r, "py-1", "/kelvane")
try:
    d = json.loads(data)
    check(d["type"] == "kelvaneCollection", "py-1: type")
    check(len(d["loggedOnUsers"]) == 3, "py-1: sessions")
    check(data.endswith(b"}\n") and b'\n   "name": "kelvane",' in data, "py-1: layout")
except Exception as e:
    failures.append(f"py-1: body {e!r}: {data[:300]!r}")

r, data = fetch("GET", "/kelvane", "py-2")
check(r.status == 204 and data == b"", f"py-2: status {r.status}, body {data[:100]!r}")
data_answer(r, "py-2", "/kelvane")

r, data = fetch("GET", "/kelvane/uptime", "py-3")
check(r.status == 200, f"py-3: status {r.status}")
data_answer(r, "py-3", "/kelvane/up2")
try:
    check(json.loads(data)["uptime"]["systemUptime"] == 3600, "py-3: uptime")
except Exception as e:
    failures.append(f"py-3: body {e!r}: {data[:300]!r}")

r, data = fetch("POST", "/kelvane/configuration", "py-4",
                body=json.dumps({"urlSuffix": {"extra": "/x"}, "newKey": [1, 2.5, None]}),
                headers={"Content-Type": "application/json"})
check(r.status == 200 and data == b'{"result":"success"}', f"py-4: {r.status} {data!r}")
check(r.getheader("Corvexa-Plugin-Broker-Path") is None, "py-4: broker path present")

r, data = fetch("POST", "/kelvane/configuration", "py-5",
                body=iter([b'{"urlSuffix":', b' {"chunked": "/c"}}']), chunked=True)
check(r.status == 200 and data == b'{"result":"success"}', f"py-5: {r.status} {data!r}")

stored = json.load(open(cfg))
check(stored["urlSuffix"].get("extra") == "/x" and stored["urlSuffix"].get("chunked") == "/c"
      and stored["urlSuffix"].get("kelvaneUptime") == "/kelvane/up2", f"stored: {stored}")
check(stored.get("newKey") == [1, 2.5, None], f"stored newKey: {stored.get('newKey')}")

r, data = fetch("POST", "/kelvane/configuration", "py-6", body=b"",
                headers={"Content-Type": "application/json"})
check(r.status == 500 and r.getheader("Corvexa-Plugin-Error-Code"), f"py-6: {r.status}")
check(r.getheader("Content-Type") == "text/plain", "py-6: Content-Type")

r, data = fetch("DELETE", "/nowhere", "py-7")
check(r.status == 404 and r.reason == "Not Found" and data == b"ErrInvalidPluginPath",
      f"py-7: {r.status} {data!r}")
check(r.getheader("Corvexa-Plugin-Error-Code") == "ErrInvalidPluginPath", "py-7: code")

for f in failures:
    print("FAIL:", f, file=sys.stderr)
sys.exit(1 if failures else 0)
PY

serve_stop
reports=$(serve_sanitizer_reports)
[ -z "$reports" ] || fail "sanitizer reports from the plug-in: $reports"

if [ "$failures" -gt 0 ]; then
  echo "--- plug-in standard error ---" >&2
  tail -40 "$work/plugin.stderr" >&2
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "peers: all checks passed"
