#!/bin/bash
# Runs inside the root of scripts/host_check.sh (through scripts/in_root.sh, so
# /run and /tmp are private tmpfs mounts and every process ends with it): for
# each phase, puts the login records of /hc in the places the release keeps
# them, then records what the release's own who, last and uptime print and
# the plug-in's response to the state route in /hc/out/<phase>.*.
#   host_check_inside.sh SUITE PHASE...
set -u
suite=$1
shift
hc=/hc
mkdir -p "$hc/out"
# A systemd-booted host: logind's readers look for this directory.
[ "$suite" = trixie ] && mkdir -p /run/systemd/system

leaders=()
end_leaders() {
  ((${#leaders[@]})) && kill "${leaders[@]}" 2>/dev/null
  leaders=()
}

for phase in "$@"; do
  end_leaders
  rm -f /var/log/wtmp /var/log/wtmp.db /run/utmp
  rm -rf /run/systemd/sessions
  case $suite in
    bullseye)
      # who and last take a session whose process is gone for ended: each
      # user's sessions get a live process. The release's own utmpdump
      # writes both files.
      subst=()
      for token in $(grep -oh '@PID_[a-z]*@' "$hc/utmp.$phase.txt" "$hc/wtmp.$phase.txt" | sort -u); do
        sleep 3600 &
        leaders+=($!)
        subst+=(-e "s/$token/$(printf %05d $!)/g")
      done
      sed "${subst[@]}" "$hc/utmp.$phase.txt" | utmpdump -r >/run/utmp 2>/dev/null ||
        echo "utmpdump -r utmp failed" >&2
      sed "${subst[@]}" "$hc/wtmp.$phase.txt" | utmpdump -r >/var/log/wtmp 2>/dev/null ||
        echo "utmpdump -r wtmp failed" >&2
      ;;
    trixie)
      # No utmp: the history lives in wtmpdb's database, loaded from a legacy
      # file; then the boot is recorded late, as in a container or after a
      # soft reboot, which wtmpdb records under the user "soft-reboot".
      wtmpdb import "$hc/wtmp.$phase" >&2 || echo "wtmpdb import failed" >&2
      wtmpdb boot >/dev/null 2>&1 || echo "wtmpdb boot failed" >&2
      mkdir -p /run/systemd/sessions
      for file in "$hc/sessions.$phase"/*; do
        id=$(basename "$file")
        # who leaves out sessions whose leader process is gone.
        sleep 3600 &
        leaders+=($!)
        sed "s/@LEADER@/$!/" "$file" >"/run/systemd/sessions/$id"
        mkfifo "/run/systemd/sessions/$id.ref"
      done
      ;;
  esac
  out=$hc/out/$phase
  TZ=UTC LC_ALL=C.UTF-8 who -b >"$out.who_b" 2>&1
  TZ=UTC LC_ALL=C.UTF-8 who >"$out.who" 2>&1
  TZ=UTC LC_ALL=C.UTF-8 uptime >"$out.uptime" 2>&1
  TZ=UTC LC_ALL=C.UTF-8 last -w >"$out.last" 2>&1
  # A configuration directory of the phase's own: no checksum from an
  # earlier phase turns the answer into 204.
  cfgdir=$hc/run-$phase
  rm -rf "$cfgdir" && mkdir -p "$cfgdir"
  echo '{}' >"$cfgdir/kelvane_agent_plugin_cfg.json"
  printf 'GET /kelvane HTTP/1.1\r\nX-Request-Id: host-check-%s\r\n\r\n' "$phase" |
    (cd "$cfgdir" && timeout 60 "$hc/kelvane-plugin" "$cfgdir/kelvane_agent_plugin_cfg.json" \
      >"$out.response" 2>"$out.log")
done
end_leaders
exit 0
