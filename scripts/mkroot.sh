#!/usr/bin/env bash
# Makes a minimal Debian root with mmdebstrap from this machine's own apt
# sources, as a freshly installed machine of that release would be.
#
# Usage: scripts/mkroot.sh [--suite SUITE] [--arch ARCH] [--updates]
#                          [--include PKG,PKG...] DIR
#   --suite    release code name (default: bookworm)
#   --arch     Debian architecture (default: this machine's)
#   --updates  also the SUITE-updates and SUITE-security suites; without it
#              the root is the release's point release alone, as an install
#              that has never been updated
#   --include  extra packages, comma separated
# DIR must not exist or be empty. Needs root.
set -euo pipefail

suite=bookworm
arch=$(dpkg --print-architecture)
updates=0
include=""
while [ $# -gt 1 ]; do
  case $1 in
    --suite) suite=$2; shift 2 ;;
    --arch) arch=$2; shift 2 ;;
    --updates) updates=1; shift ;;
    --include) include=$2; shift 2 ;;
    *) echo "mkroot: unknown option $1" >&2; exit 2 ;;
  esac
done
[ $# -eq 1 ] || { echo "usage: $0 [--suite S] [--arch A] [--updates] [--include P,...] DIR" >&2; exit 2; }
dir=$1

tools=(mmdebstrap)
foreign=0
# A root of another architecture runs its maintainer scripts through
# qemu-user-static, which the kernel starts once binfmt_misc has it
# registered; mmdebstrap checks that with arch-test.
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  foreign=1
  tools+=(arch-test qemu-user-static binfmt-support)
fi
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "mkroot: installing ${missing[*]}" >&2
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if [ "$foreign" = 1 ]; then
  [ -e /proc/sys/fs/binfmt_misc/status ] || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  qemu_name=qemu-$(case $arch in arm64) echo aarch64 ;; *) echo "$arch" ;; esac)
  [ -e "/proc/sys/fs/binfmt_misc/$qemu_name" ] || update-binfmts --enable "$qemu_name"
fi

# The mirrors this machine uses: the first URI of an entry without a
# -security suite, and the URI of the -security entry.
sources() {
  cat /etc/apt/sources.list.d/*.sources 2>/dev/null || true
}
mirror=$(sources | awk '/^URIs:/{u=$2} /^Suites:/{if ($0 !~ /-security/ && u != "") {print u; exit}}')
security=$(sources | awk '/^URIs:/{u=$2} /^Suites:/{if ($0 ~ /-security/) {print u; exit}}')
if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
  mirror=$(awk '$1=="deb" && $0 !~ /security/ {print $2; exit}' /etc/apt/sources.list)
  security=$(awk '$1=="deb" && $0 ~ /security/ {print $2; exit}' /etc/apt/sources.list)
fi
[ -n "$mirror" ] || { echo "mkroot: no Debian mirror found in this machine's apt sources" >&2; exit 1; }

lists=("deb $mirror $suite main")
if [ "$updates" = 1 ]; then
  lists+=("deb $mirror $suite-updates main")
  # Releases before bullseye name the security suite differently; those are
  # not supported here.
  [ -n "$security" ] && lists+=("deb $security $suite-security main")
fi

args=(--mode=root --variant=minbase --architectures="$arch")
[ -n "$include" ] && args+=(--include="$include")
mkdir -p "$dir"
echo "mkroot: $suite ($arch$([ "$updates" = 1 ] && echo ', with updates')) into $dir" >&2
mmdebstrap "${args[@]}" "$suite" "$dir" "${lists[@]}" >&2
