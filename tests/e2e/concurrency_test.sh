#!/usr/bin/env bash
# Many plug-in processes on one configuration at once, served by socat on
# 127.0.0.1: in each round 20 state requests and 10 configuration updates
# (each adding its own key) start together. Every response must be a
# well-formed answer, the configuration and checksum files must be valid JSON
# afterwards, no update may be lost and no temporary file may be left behind.
# Usage: concurrency_test.sh <kelvane-plugin>
set -uo pipefail

source "$(dirname "$0")/serve_lib.sh"
serve_start "$1" || exit 1
# Twenty plug-ins start together here: on a slow machine their commands and
# their wait for the configuration's lock can outlast the default command and
# request deadlines, which are not what this test is about.
python3 - "$cfg" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
doc["CommandTimeoutInSeconds"] = 120
doc["RequestTimeoutInSeconds"] = 120
json.dump(doc, open(sys.argv[1], "w"), indent=3)
PY

source "$(dirname "$0")/check_lib.sh"

checksum=$work/platform_kelvane_checksum_cfg.json
rounds=3
mkdir -p "$work/out"

for round in $(seq 1 "$rounds"); do
  pids=()
  for i in $(seq 1 20); do
    curl -sS --max-time 120 -D "$work/out/state-$round-$i.hdr" -o "$work/out/state-$round-$i.body" \
      -w '%{http_code}' -H "X-Request-Id: state-$round-$i" "$base/kelvane" \
      >"$work/out/state-$round-$i.status" 2>"$work/out/state-$round-$i.err" &
    pids+=($!)
  done
  for i in $(seq 1 10); do
    curl -sS --max-time 120 -D "$work/out/cfg-$round-$i.hdr" -o "$work/out/cfg-$round-$i.body" \
      -w '%{http_code}' -H "X-Request-Id: cfg-$round-$i" -H 'Content-Type: application/json' \
      --data-binary "{\"urlSuffix\":{\"r${round}k$i\":\"/dest/$round/$i\"},\"r${round}k$i\":$i}" \
      "$base/kelvane/configuration" \
      >"$work/out/cfg-$round-$i.status" 2>"$work/out/cfg-$round-$i.err" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || true; done
done
serve_stop

# Every answer: status, header block and body as the protocol writes them.
python3 - "$work/out" "$rounds" <<'PY' || fail "responses"
import json, os, re, sys

out, rounds = sys.argv[1], int(sys.argv[2])
failures = []
header_line = re.compile(r"^([!#$%&'*+.^_`|~0-9A-Za-z-]+): ([^\r\n]*)$")

def check(name, want_statuses):
    status = open(f"{out}/{name}.status").read().strip()
    err = open(f"{out}/{name}.err").read().strip()
    if err:
        failures.append(f"{name}: curl: {err}")
        return
    raw = open(f"{out}/{name}.hdr", "rb").read().decode("latin-1")
    body = open(f"{out}/{name}.body", "rb").read()
    lines = raw.split("\r\n")
    if not raw.endswith("\r\n\r\n"):
        failures.append(f"{name}: header block not closed by an empty line")
        return
    lines = lines[:-2]
    if status not in want_statuses:
        failures.append(f"{name}: status {status}, body {body[:300]!r}")
        return
    if not re.fullmatch(r"HTTP/1\.1 (200 OK|204 No Content)", lines[0]):
        failures.append(f"{name}: status line {lines[0]!r}")
    fields = []
    for line in lines[1:]:
        m = header_line.match(line)
        if not m:
            failures.append(f"{name}: malformed header line {line!r}")
            continue
        fields.append((m.group(1), m.group(2)))
    names = [n for n, _ in fields]
    if not names or names[0] != "Connection" or dict(fields).get("Connection") != "close":
        failures.append(f"{name}: Connection: close not first")
    if names[1:] != sorted(names[1:]):
        failures.append(f"{name}: headers not sorted: {names}")
    if dict(fields).get("X-Request-Id") != name:
        failures.append(f"{name}: X-Request-Id {dict(fields).get('X-Request-Id')!r}")
    if any(n.lower() in ("content-length", "transfer-encoding") for n in names):
        failures.append(f"{name}: framing header written")
    if status == "204":
        if body:
            failures.append(f"{name}: 204 with a body")
        return
    try:
        doc = json.loads(body)
    except ValueError as e:
        failures.append(f"{name}: body is not JSON ({e}): {body[:300]!r}")
        return
    if name.startswith("state") and doc.get("type") != "kelvaneCollection":
        failures.append(f"{name}: not a collection: {body[:300]!r}")
    if name.startswith("cfg") and doc != {"result": "success"}:
        failures.append(f"{name}: {body!r}")

for r in range(1, rounds + 1):
    for i in range(1, 21):
        check(f"state-{r}-{i}", ("200", "204"))
    for i in range(1, 11):
        check(f"cfg-{r}-{i}", ("200",))

for f in failures:
    print("FAIL:", f, file=sys.stderr)
sys.exit(1 if failures else 0)
PY

# The files afterwards: valid JSON, every update present, the rest intact.
python3 - "$cfg" "$checksum" "$rounds" <<'PY' || fail "files afterwards"
import json, re, sys

cfg_path, checksum_path, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
cfg = json.load(open(cfg_path))
missing = []
for r in range(1, rounds + 1):
    for i in range(1, 11):
        key = f"r{r}k{i}"
        if cfg.get(key) != i:
            missing.append(key)
        if cfg["urlSuffix"].get(key) != f"/dest/{r}/{i}":
            missing.append("urlSuffix." + key)
assert not missing, f"updates lost: {missing}"
assert cfg["urlSuffix"]["kelvaneCollection"] == "/kelvane", cfg["urlSuffix"]
assert cfg["pluginPath"] == {"kvaneCollection": "/kelvane", "kelvaneUptime": "/kelvane/uptime",
                             "configuration": "/kelvane/configuration"}, cfg["pluginPath"]
assert cfg["SendSnapshotInSeconds"] == 3600 and cfg["logLevel"] == "INFO", cfg

checksum = json.load(open(checksum_path))
assert re.fullmatch(r"[0-9a-f]{32}", checksum["Value"]), checksum
assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z", checksum["LastSnapshotSentAt"]), checksum
PY

leftovers=$(find "$work" -maxdepth 1 -name '*.tmp*' -printf '%f ')
[ -z "$leftovers" ] || fail "temporary files left: $leftovers"

reports=$(serve_sanitizer_reports)
[ -z "$reports" ] || fail "sanitizer reports from the plug-in: $reports"

if [ "$failures" -gt 0 ]; then
  echo "--- plug-in standard error ---" >&2
  tail -40 "$work/plugin.stderr" >&2
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "concurrency: all checks passed ($rounds rounds of 20 state requests and 10 updates)"
