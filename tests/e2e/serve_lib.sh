# Shared by the end-to-end scripts that talk to the plug-in over TCP: serves
# the executable inetd-style with socat on 127.0.0.1, one process per
# connection, against the host fixtures and a scratch copy of the example
# configuration. Source it, then call serve_start <kelvane-plugin>.
#
# After serve_start:
#   work  scratch directory (configuration, checksum file, logs)
#   cfg   the configuration file the plug-in uses
#   port  the TCP port socat listens on
#   base  http://127.0.0.1:<port>
# The EXIT trap stops that socat by its process id and removes the scratch
# directory.

serve_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d)
cfg=$work/kelvane_agent_plugin_cfg.json
socat_pid=""
port=""
base=""

serve_stop() {
  if [ -n "$socat_pid" ]; then
    kill "$socat_pid" 2>/dev/null
    wait "$socat_pid" 2>/dev/null
    socat_pid=""
  fi
}

serve_cleanup() {
  serve_stop
  rm -rf "$work"
}
trap serve_cleanup EXIT

# A port that is free now; socat is told to bind it right after.
serve_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# True once something listens on 127.0.0.1:$1 (checked without connecting,
# so no request is made).
serve_listening() {
  ss -Hltn "sport = :$1" 2>/dev/null | grep -q .
}

serve_start() {
  local exe
  exe=$(realpath "$1")
  cp "$serve_repo/examples/kelvane_agent_plugin_cfg.json" "$cfg"
  # One plug-in process per connection, with the fixtures in place of the
  # host's commands and utmp file, and a fixed zone so boot times are known.
  cat >"$work/serve.sh" <<EOF
#!/usr/bin/env bash
export PATH='$serve_repo/tests/fixtures/bin':"\$PATH"
export HOST_VAR='$serve_repo/tests/fixtures/host'
export TZ=UTC
cd '$work'
exec '$exe' '$cfg' '$work/plugin.log' 2>>'$work/plugin.stderr'
EOF
  chmod +x "$work/serve.sh"

  local attempt i
  for attempt in 1 2 3; do
    port=$(serve_free_port)
    socat "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork,backlog=64" "EXEC:$work/serve.sh" \
      2>>"$work/socat.log" &
    socat_pid=$!
    # Up to 30 s for socat to listen: a loaded machine can be that slow.
    for i in $(seq 1 600); do
      serve_listening "$port" && break
      kill -0 "$socat_pid" 2>/dev/null || break
      sleep 0.05
    done
    if serve_listening "$port"; then
      base=http://127.0.0.1:$port
      return 0
    fi
    serve_stop
  done
  echo "socat did not start: $(cat "$work/socat.log")" >&2
  return 1
}

# Sanitizer reports the plug-in processes wrote on standard error (a leak is
# reported after the response went out, so the client cannot notice it).
serve_sanitizer_reports() {
  grep -E 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' "$work/plugin.stderr" 2>/dev/null |
    head -5
}
