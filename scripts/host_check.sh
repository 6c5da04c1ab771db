#!/usr/bin/env bash
# Checks the static executable on another Debian release, against that
# release's own who, last and uptime: makes a minimal root of the release
# (scripts/mkroot.sh), writes login records in the release's own formats,
# runs the plug-in inside (scripts/in_root.sh: private /run and /tmp, so the
# machine's own login records are never read) and compares boot time,
# logged-on users and last logged-on user with what was written. Prints
# "PASS ..." or "FAIL ..." per check; exits 1 when any check failed.
#
#   bullseye (Debian 11): utmp and wtmp written by its own "utmpdump -r".
#   trixie (Debian 13): no utmp; logind's session files as systemd 257 writes
#     them (root on the console, class user-early; alice over ssh, class user;
#     a cron session and user managers, which stay out), the history loaded
#     with "wtmpdb import" and a boot recorded late, so that "last" begins
#     with "soft-reboot system boot ...".
# The records and the expectations are in scripts/host_check.py.
#
# Usage: scripts/host_check.sh --suite trixie|bullseye [--exe PATH | --deb FILE] [--root DIR]
#   --exe   the static executable (default: build/kelvane-plugin-static)
#   --deb   the package instead: the root gets none of the tools beforehand,
#           "apt install FILE" inside it must pull in what the plug-in runs
#           (wtmpdb and procps on Debian 13), and the installed executable is
#           checked; the packages apt installed are printed
#   --root  a root made earlier by this script (or by mkroot.sh with the same
#           packages) to use again; without it a fresh one is made and removed
# Needs root, mmdebstrap and network access to the machine's Debian mirror.
# Not run by CI.
set -euo pipefail
cd "$(dirname "$0")/.."
suite=""
exe=build/kelvane-plugin-static
deb=""
root=""
while [ $# -gt 0 ]; do
  case $1 in
    --suite) suite=$2; shift 2 ;;
    --exe) exe=$2; shift 2 ;;
    --deb) deb=$(realpath "$2"); shift 2 ;;
    --root) root=$2; shift 2 ;;
    *) echo "usage: $0 --suite trixie|bullseye [--exe PATH | --deb FILE] [--root DIR]" >&2; exit 2 ;;
  esac
done
case $suite in
  trixie) include=wtmpdb,procps ;;
  bullseye) include=procps ;;
  *) echo "host_check: --suite trixie or bullseye" >&2; exit 2 ;;
esac
[ -n "$deb" ] && include=""
[ "$(id -u)" = 0 ] || { echo "host_check: needs root" >&2; exit 2; }
if [ -n "$deb" ]; then
  [ -f "$deb" ] || { echo "host_check: no package $deb" >&2; exit 2; }
else
  [ -x "$exe" ] || { echo "host_check: no executable $exe (build it first)" >&2; exit 2; }
  exe=$(realpath "$exe")
fi

# The late boot record needs the kernel to have started more than 5 minutes
# ago, and every login of the records lies within the first 2 minutes.
btime=$(awk '/^btime/ {print $2}' /proc/stat)
if (($(date +%s) - btime < 330)); then
  echo "host_check: the machine started less than 6 minutes ago; try again later" >&2
  exit 2
fi

if [ -z "$root" ]; then
  scratch=$(mktemp -d /var/tmp/kelvane-host-check.XXXXXX)
  trap 'rm -rf --one-file-system "$scratch"' EXIT
  ./scripts/mkroot.sh --suite "$suite" --include "$include" "$scratch/root"
  root=$scratch/root
fi
[ -d "$root/usr" ] || { echo "host_check: $root is not a root" >&2; exit 2; }

hc=$root/hc
rm -rf "$hc"
mkdir -p "$hc"
if [ -n "$deb" ]; then
  # apt inside the root reaches the mirror mmdebstrap used; its lists were
  # cleaned when the root was made.
  [ -s "$root/etc/resolv.conf" ] || cp /etc/resolv.conf "$root/etc/resolv.conf"
  cp "$deb" "$hc/$(basename "$deb")"
  chroot "$root" dpkg-query -W -f '${Package}\n' | sort >"$hc/packages.before"
  ./scripts/in_root.sh "$root" bash -c "timeout 600 apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive timeout 600 apt-get install -y -qq /hc/$(basename "$deb")" >&2 ||
    { echo "FAIL apt install $(basename "$deb") in the $suite root" >&2; exit 1; }
  chroot "$root" dpkg-query -W -f '${Package}\n' | sort >"$hc/packages.after"
  echo "host_check: apt install $(basename "$deb") added: $(comm -13 "$hc/packages.before" "$hc/packages.after" | tr '\n' ' ')" >&2
  exe=/usr/libexec/kelvane-plugin/kelvane-plugin
  [ -x "$root$exe" ] || { echo "FAIL the package installed no $exe" >&2; exit 1; }
  ln -s "$exe" "$hc/kelvane-plugin"
else
  cp "$exe" "$hc/kelvane-plugin"
fi
cp scripts/host_check_inside.sh "$hc/inside.sh"
phases=$(python3 scripts/host_check.py write "$suite" "$hc" "$btime")
if [ "$suite" = trixie ]; then
  # Debian 13 ships no utmpdump; this machine's writes the same x86_64
  # layout, which wtmpdb import reads, after the boot ids are fixed.
  for phase in $phases; do
    utmpdump -r <"$hc/wtmp.$phase.txt" >"$hc/wtmp.$phase" 2>/dev/null
    python3 scripts/host_check.py fixids "$hc/wtmp.$phase"
  done
fi
# shellcheck disable=SC2086
./scripts/in_root.sh "$root" bash /hc/inside.sh "$suite" $phases
echo "host_check: $suite, executable $exe" >&2
python3 scripts/host_check.py check "$suite" "$hc" "$btime"
