#!/usr/bin/env bash
# Checks the plug-in on a booted Debian machine under qemu, with real systemd
# and real logins, against the release's own who, last, uptime and loginctl.
#
# Usage: scripts/vm_check.sh --suite bookworm|trixie|bullseye [--arch arm64]
#            [--exe FILE | --deb FILE] [--units DIR] [--keep DIR]
#            [--capture DIR] [--image-only]
#   --suite    the Debian release of the guest
#   --arch     arm64 boots Debian's arm64 kernel under qemu-system-aarch64
#              (default: this machine's architecture)
#   --exe      the executable to check (default build/kelvane-plugin-static,
#              or build-arm64/kelvane-plugin-static for arm64: the static
#              form runs on every release; build/kelvane-plugin needs this
#              machine's release's libraries)
#   --deb      a package built for the guest's release, installed with apt
#              (its dependencies from the guest's own packages) instead
#   --units    a directory with kelvane-plugin.socket and
#              kelvane-plugin@.service to try under the guest's systemd
#              (default examples/systemd; skipped when absent)
#   --keep     keep the run's files (console log, every phase's records and
#              answers) in DIR
#   --capture  copy every phase's records to DIR/<suite>/<phase>/
#   --image-only  build (or find) the cached image and stop
#
# The guest (1 vCPU, 1 GiB, plain emulation: -accel tcg) boots a cached image
# made by scripts/vm_image.sh; its network reaches nothing but the ssh port
# forwarded to 127.0.0.1. Root logs in on the serial console; alice (a member
# of sudo) holds two ssh logins with terminals and bob one. Phases: the first
# boot, after "systemctl soft-reboot" (releases that have it), after a
# reboot, and after every login has ended. Prints "PASS ..." or "FAIL ..."
# per member and phase and exits 1 when anything differed. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."

suite=""
arch=$(dpkg --print-architecture)
exe=""
deb=""
units=examples/systemd
keep=""
capture=""
image_only=0
usage() {
  echo "usage: $0 --suite bookworm|trixie|bullseye [--arch arm64] [--exe FILE | --deb FILE]" \
    "[--units DIR] [--keep DIR] [--capture DIR] [--image-only]" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case $1 in
    --suite) suite=${2:-}; shift 2 ;;
    --arch) arch=${2:-}; shift 2 ;;
    --exe) exe=${2:-}; shift 2 ;;
    --deb) deb=${2:-}; shift 2 ;;
    --units) units=${2:-}; shift 2 ;;
    --keep) keep=${2:-}; shift 2 ;;
    --capture) capture=${2:-}; shift 2 ;;
    --image-only) image_only=1; shift ;;
    *) usage ;;
  esac
done
case $suite in bookworm | trixie | bullseye) ;; *) usage ;; esac
case $arch in amd64 | arm64) ;; *) echo "vm_check: --arch amd64 or arm64" >&2; exit 2 ;; esac
[ "$(id -u)" = 0 ] || { echo "vm_check: needs root" >&2; exit 2; }
[ -z "$exe" ] || [ -z "$deb" ] || usage
if [ -z "$exe" ] && [ -z "$deb" ]; then
  exe=build/kelvane-plugin-static
  [ "$arch" = arm64 ] && exe=build-arm64/kelvane-plugin-static
fi
if [ "$image_only" = 0 ]; then
  if [ -n "$deb" ]; then
    [ -f "$deb" ] || { echo "vm_check: no package $deb" >&2; exit 2; }
  else
    [ -x "$exe" ] || { echo "vm_check: no executable $exe (build it first)" >&2; exit 2; }
  fi
fi
for tool in qemu-img mkfs.ext4 python3 ssh; do
  command -v "$tool" >/dev/null || missing=1
done
qemu="qemu-system-x86_64"
[ "$arch" = arm64 ] && qemu="qemu-system-aarch64"
if [ -n "${missing:-}" ] || ! command -v $qemu >/dev/null || ! command -v mmdebstrap >/dev/null; then
  echo "vm_check: installing qemu, mmdebstrap, openssh-client" >&2
  pkg="qemu-system-x86"
  [ "$arch" = arm64 ] && pkg="qemu-system-arm"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    $pkg qemu-utils mmdebstrap e2fsprogs python3 openssh-client >/dev/null
fi

start=$SECONDS
times=()
took() { times+=("$1 $((SECONDS - $2)) s"); }

t=$SECONDS
image=$(./scripts/vm_image.sh --suite "$suite" --arch "$arch")
took image "$t"
if [ "$image_only" = 1 ]; then
  echo "vm_check: image $image (${times[*]})"
  exit 0
fi
console=$(cat "$image/console")

if [ -n "$keep" ]; then
  mkdir -p "$keep"
  run=$(realpath "$keep")
else
  run=$(mktemp -d /var/tmp/kelvane-vm-run.XXXXXX)
fi
qpid=""
holders=()
# Ends the ssh clients that hold logins open, by process group (each is the
# leader of its own, with the "sleep" that feeds it).
drop_logins() {
  local g
  for g in "${holders[@]}"; do
    kill -- "-$g" 2>/dev/null || true
  done
  for g in "${holders[@]}"; do
    wait "$g" 2>/dev/null || true
  done
  holders=()
}
cleanup() {
  drop_logins
  if [ -n "$qpid" ] && kill -0 "$qpid" 2>/dev/null; then
    # Power off at once: the overlay disk is thrown away.
    python3 - "$run/monitor.sock" <<'EOF' || true
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(5)
s.connect(sys.argv[1])
s.sendall(b"quit\n")
s.recv(100)
EOF
    for _ in $(seq 20); do kill -0 "$qpid" 2>/dev/null || break; sleep 0.5; done
    kill -9 "$qpid" 2>/dev/null || true
    wait "$qpid" 2>/dev/null || true
  fi
  [ -n "$keep" ] || rm -rf --one-file-system "$run"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# The payload disk: the executable (or package), the probe, a configuration.
rm -rf "$run/payload" "$run/phases"
mkdir -p "$run/payload" "$run/phases"
if [ -n "$deb" ]; then
  cp "$deb" "$run/payload/kelvane-plugin.deb"
  guest_exe=/usr/libexec/kelvane-plugin/kelvane-plugin
else
  cp "$exe" "$run/payload/kelvane-plugin"
  guest_exe=/usr/local/bin/kelvane-plugin
fi
cp scripts/vm_probe.sh "$run/payload/probe.sh"
cp examples/kelvane_agent_plugin_cfg.json "$run/payload/"
have_units=0
if [ -f "$units/kelvane-plugin.socket" ] && [ -f "$units/kelvane-plugin@.service" ]; then
  have_units=1
  mkdir "$run/payload/units"
  cp "$units/kelvane-plugin.socket" "$units/kelvane-plugin@.service" "$run/payload/units/"
fi
rm -f "$run/payload.img" "$run/disk.qcow2" "$run/console.log"
size=$(($(du -sm "$run/payload" | cut -f1) + 32))
mkfs.ext4 -q -O ^has_journal -L kvpayload -d "$run/payload" "$run/payload.img" "${size}M" >/dev/null
qemu-img create -q -f qcow2 -b "$image/disk.img" -F raw "$run/disk.qcow2"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

sshopts=(-i "$image/id_ed25519" -p "$port" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
  -o LogLevel=ERROR -o BatchMode=yes -o ConnectTimeout=30 -o ServerAliveInterval=10
  -o ServerAliveCountMax=30)
# sshd answers no keepalive while PAM opens the session, and pam_systemd waits
# for the session's scope and the user's manager: under emulation (arm64 on
# a busy machine) that took 40 s, so the clients wait up to 5 min for it.
py() { python3 scripts/vm_check.py "$@"; }
con() { py serial "$run/console.sock" "$@"; }
# Runs a command in root's console shell; at most $1 seconds.
guest() { local limit=$1; shift; con run "$limit" "$*"; }
boot_failed() {
  echo "vm_check: $1; the console's last lines:" >&2
  tail -n 60 "$run/console.log" | tr -d '\r' | sed 's/^/  | /' >&2
  exit 1
}

failures=0
boot() {
  local machine=(-accel tcg -cpu max)
  # pauth-impdef: the architected pointer authentication hash costs TCG
  # more than the rest of the guest's work; the guest cannot tell the two apart.
  [ "$arch" = arm64 ] && machine=(-M virt -accel tcg -cpu max,pauth-impdef=on)
  $qemu "${machine[@]}" -m 1024 -smp 1 -nodefaults -no-user-config -display none \
    -kernel "$image/vmlinuz" -initrd "$image/initrd" \
    -append "root=/dev/vda rw console=$console quiet loglevel=3 systemd.show_status=false" \
    -drive file="$run/disk.qcow2",format=qcow2,if=virtio \
    -drive file="$run/payload.img",format=raw,if=virtio,readonly=on \
    -nic user,model=virtio-net-pci,restrict=on,hostfwd=tcp:127.0.0.1:"$port"-:22 \
    -chardev "socket,id=con,path=$run/console.sock,server=on,wait=off,logfile=$run/console.log" \
    -serial chardev:con \
    -monitor unix:"$run/monitor.sock",server=on,wait=off \
    </dev/null >"$run/qemu.log" 2>&1 &
  qpid=$!
}
# Waits for the guest to come up after byte $1 of the console log: a login
# prompt on the console and sshd answering; at most $2 seconds.
await_up() {
  py wait-log "$run/console.log" "$1" "$2" "login: " || boot_failed "no login prompt within $2 s"
  py banner "$port" 120 || boot_failed "sshd did not answer"
}
# Root on the console, the payload mounted, the plug-in installed (once:
# the root disk keeps it across reboots).
console_login() {
  con login root "$(cat "$image/rootpw")" 120 || boot_failed "root could not log in on the console"
  guest 60 "mountpoint -q /mnt || mount -o ro /dev/vdb /mnt" >/dev/null
  if [ -n "$deb" ]; then
    # apt checks the package's dependencies as an operator's install does
    # (dpkg -i would unpack it and leave them broken); the guest reaches no
    # mirror, so they must be in the image already (scripts/vm_image.sh).
    local apt="DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends"
    guest 300 "[ -x $guest_exe ] || $apt /mnt/kelvane-plugin.deb" >/dev/null ||
      boot_failed "the package could not be installed"
  else
    guest 120 "install -m 0755 /mnt/kelvane-plugin $guest_exe" >/dev/null ||
      boot_failed "the executable could not be installed"
  fi
  guest 60 "install -d /root/kv && install -m 0644 /mnt/kelvane_agent_plugin_cfg.json /root/kv/" >/dev/null
}
# alice twice, bob once: interactive ssh logins with terminals, held open
# by a "sleep" on their standard input.
logins_opened=0
open_logins() {
  local phase=$1 u
  for u in alice alice bob; do
    logins_opened=$((logins_opened + 1))
    setsid bash -c 'sleep 86400 | exec ssh -tt "$@"' ssh "${sshopts[@]}" "$u@127.0.0.1" \
      >"$run/ssh.$logins_opened.$u.log" 2>&1 </dev/null &
    holders+=($!)
    sleep 1
  done
  # Both of alice's and bob's, each an open logind session of its own.
  if ! guest 180 "timeout 170 sh -c 'until [ \$(loginctl list-sessions --no-legend |
    grep -v manager | grep -c \" alice \") -ge 2 ] && [ \$(loginctl list-sessions --no-legend |
    grep -v manager | grep -c \" bob \") -ge 1 ]; do sleep 1; done'" >/dev/null; then
    for u in "$run"/ssh.*.log; do
      echo "vm_check: $u:" >&2
      tr -d '\r' <"$u" | tail -n 5 >&2
    done
    boot_failed "the ssh logins did not appear in logind within 170 s"
  fi
  # Their shells start a moment after logind opens the sessions (seconds
  # under emulation): the probe waits until each login's shell holds its
  # terminal, so that the answer is asked of finished logins.
  guest 250 "timeout 240 sh -c 'until [ \$(ps -eo user:32=,tty=,comm= | grep -cE \"^alice +pts/[0-9]+ +bash\") -ge 2 ] &&
    [ \$(ps -eo user:32=,tty=,comm= | grep -cE \"^bob +pts/[0-9]+ +bash\") -ge 1 ]; do sleep 1; done'" >/dev/null ||
    {
      echo "FAIL $phase logins: the ssh logins' shells did not start within 240 s"
      failures=$((failures + 1))
    }
}
# The probe runs in root's console shell, a login the check expects anyway:
# asking over ssh would open one more logind session (on Debian 13 shown by
# who), which would then have to be told apart.
probe() {
  local phase=$1
  con fetch 300 "sh /mnt/probe.sh $guest_exe /root/kv/kelvane_agent_plugin_cfg.json" \
    "$run/phases/$phase" || boot_failed "the probe of phase $phase failed"
  record "$phase"
}
record() {
  local phase=$1
  if [ -n "$capture" ]; then
    rm -rf "${capture:?}/$suite/$phase"
    mkdir -p "$capture/$suite/$phase"
    cp -r "$run/phases/$phase/." "$capture/$suite/$phase/"
  fi
  py compare "$suite" "$phase" "$run/phases/$phase" || failures=$((failures + 1))
}
# Reboots the guest with the given systemctl verb, the logins held open, and
# waits for it to come back up; at most $2 seconds.
restart() {
  local offset
  offset=$(stat -c %s "$run/console.log")
  con send "systemctl $1"
  await_up "$offset" "$2"
  drop_logins
}

# Socket activation under the guest's systemd, set up as the manual tells an
# operator: the package made the user _kelvane, /etc/kelvane and the
# configuration and installed the units (without a package the same is done
# here by hand, as the package's set-up would); the agent's user joins the
# group _kelvane and the socket is enabled. A request through the socket as
# that user gets a state answer.
check_units() {
  if [ "$have_units" = 0 ]; then
    echo "SKIP units: $units not in this tree"
    return
  fi
  if [ -z "$deb" ]; then
    guest 120 "{ id _kelvane >/dev/null 2>&1 || useradd --system --no-create-home --user-group _kelvane; } &&
      install -d -o _kelvane -g _kelvane -m 2775 /etc/kelvane && install -d /usr/libexec/kelvane-plugin &&
      install -o _kelvane -g _kelvane -m 0664 /mnt/kelvane_agent_plugin_cfg.json /etc/kelvane/ &&
      install -m 0755 $guest_exe /usr/libexec/kelvane-plugin/kelvane-plugin &&
      cp /mnt/units/* /etc/systemd/system/ && systemctl daemon-reload" >/dev/null || {
      echo "FAIL units: the package's set-up could not be made by hand"
      failures=$((failures + 1))
      return
    }
  fi
  guest 120 "{ id kelvane-agent >/dev/null 2>&1 || useradd --system --no-create-home kelvane-agent; } &&
    usermod -a -G _kelvane kelvane-agent && systemctl enable --now kelvane-plugin.socket" >/dev/null || {
    echo "FAIL units: the socket unit could not be enabled"
    guest 30 "systemctl status --no-pager kelvane-plugin.socket | tail -n 5" || true
    failures=$((failures + 1))
    return
  }
  # setpriv, not su or runuser: no PAM, so no login session of the agent.
  local out
  # What is typed on the console runs line by line: a command goes on to a
  # next line only after a pipe, && or ||, or inside quotes.
  out=$(guest 120 "printf 'GET /kelvane HTTP/1.1\r\nX-Request-Id: units\r\n\r\n' |
    timeout 60 setpriv --reuid kelvane-agent --regid kelvane-agent --init-groups \
socat -t 60 - UNIX-CONNECT:/run/kelvane-plugin/plugin.sock | head -c 400") || true
  if printf '%s' "$out" | head -n 1 | grep -q '^HTTP/1.1 200' &&
    printf '%s' "$out" | grep -q '"type": "kelvaneCollection"'; then
    echo "PASS units: a request through the socket as kelvane-agent got a 200 state answer"
  else
    echo "FAIL units: through the socket as kelvane-agent: $(printf '%s' "$out" | head -n 1)"
    guest 30 "systemctl --no-pager status kelvane-plugin.socket 'kelvane-plugin@*' | tail -n 20" || true
    failures=$((failures + 1))
  fi
}

echo "vm_check: $suite ($arch), $([ -n "$deb" ] && echo "package $deb" || echo "executable $exe")," \
  "image $image, files in $run" >&2
t=$SECONDS
boot
await_up 0 600
took boot "$t"
console_login
open_logins first-boot
probe first-boot

if guest 30 "systemctl --help | grep -q soft-reboot" >/dev/null; then
  t=$SECONDS
  restart soft-reboot 600
  took soft-reboot "$t"
  console_login
  open_logins soft-reboot
  probe soft-reboot
else
  echo "SKIP soft-reboot: systemd of $suite has no soft-reboot"
fi

t=$SECONDS
restart reboot 600
took reboot "$t"
console_login
open_logins reboot
probe reboot
check_units

# Every login ends; the probe then runs as a timer's service (no login at
# all) and writes to the console, which the host reads from qemu's log.
drop_logins
guest 120 "timeout 110 sh -c 'while loginctl list-sessions --no-legend | grep -v manager |
  grep -qE \" (alice|bob) \"; do sleep 1; done'" >/dev/null ||
  echo "vm_check: the ssh sessions were still open 110 s after their clients ended" >&2
guest 60 "systemd-run --quiet --collect --on-active=10 --unit=kv-probe-ended sh -c \
'sh /mnt/probe.sh $guest_exe /root/kv/kelvane_agent_plugin_cfg.json >/dev/$console 2>&1'" >/dev/null ||
  boot_failed "the probe could not be started as a service"
con send-await 300 exit "$run/phases/ended" || boot_failed "no probe after the logins ended"
record ended

took all "$start"
echo "vm_check: $suite ($arch) times: ${times[*]}"
if [ "$failures" -gt 0 ]; then
  echo "vm_check: FAILED ($failures phases differ)"
  exit 1
fi
echo "vm_check: all phases agree"
