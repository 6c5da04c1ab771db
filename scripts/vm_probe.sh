#!/bin/sh
# Runs inside the booted guest of scripts/vm_check.sh, as root: asks the
# plug-in for its state and uptime answers and, at the same moment, records
# what the release's own tools say and the login records they read; prints
# all of it as a base64 tar.gz between the markers @@KV-BEGIN@@ and
# @@KV-END@@ on standard output (the serial console).
#
# Usage: vm_probe.sh EXECUTABLE CONFIGURATION
set -u
exe=$1
cfg=$2
out=$(mktemp -d /run/kv-probe.XXXXXX)
cd "$out" || exit 1
mkdir sessions proc

request() { printf 'GET %s HTTP/1.1\r\nX-Request-Id: vm-check\r\n\r\n' "$1"; }
# A fresh state answer every time, never the 204 of an unchanged state.
rm -f "$(dirname "$cfg")/platform_kelvane_checksum_cfg.json"
date -u +%s.%N >now.before
cat /proc/uptime >proc_uptime.state.before
request /kelvane | timeout 60 "$exe" "$cfg" >answer.state 2>answer.state.err
cat /proc/uptime >proc_uptime.state.after
request /kelvane/uptime | timeout 60 "$exe" "$cfg" >answer.uptime 2>answer.uptime.err
cat /proc/uptime >proc_uptime.uptime.after
cp proc_uptime.state.after proc_uptime.uptime.before
cp proc_uptime.uptime.after proc_uptime
date -u +%s.%N >now.after
who >who.txt 2>&1
who -b >who-b.txt 2>&1
last -F >last-F.txt 2>&1
last -w -25 >last-w-25.txt 2>&1
last reboot -1 -F >last-reboot-1-F.txt 2>&1
uptime -s >uptime-s.txt 2>&1
grep '^btime' /proc/stat >btime
loginctl list-sessions --no-legend >loginctl-list-sessions.txt 2>&1
# The terminals the users' processes hold: where Debian 13's who prints an ssh
# login as "sshd" alone, its terminal is checked against these.
ps -eo user:32,tty,comm --no-headers >ps.txt 2>&1
grep -E '^(root|adm|sudo|wheel|admin|alice|bob|kelvane-agent):' /etc/group >group
echo "${XDG_SESSION_ID:-}" >probe-session-id

for f in /run/systemd/sessions/*; do
  case $f in *.ref) ;; *) [ -f "$f" ] && cp "$f" sessions/ ;; esac
done
for f in /run/utmp /var/log/wtmp /var/log/wtmp.db; do
  [ -f "$f" ] && cp "$f" .
done
# The leader of every session, its threads' children and their stat lines:
# the release's who finds an ssh login's terminal there.
for leader in $(sed -n 's/^LEADER=//p' sessions/* 2>/dev/null | sort -un); do
  [ -d "/proc/$leader" ] || continue
  d=proc/$leader
  mkdir -p "$d"
  cp "/proc/$leader/stat" "$d/stat" 2>/dev/null
  for c in /proc/"$leader"/task/*/children; do
    t=${c#/proc/"$leader"/task/}
    t=${t%/children}
    cp "$c" "$d/task.$t.children" 2>/dev/null || continue
    for k in $(cat "$c"); do
      cp "/proc/$k/stat" "$d/child.$k.stat" 2>/dev/null
    done
  done
done

echo @@KV-BEGIN@@
tar czf - . | base64 -w 76
echo @@KV-END@@
cd / && rm -rf "$out"
