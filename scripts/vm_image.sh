#!/usr/bin/env bash
# Makes (or finds in the cache) a bootable Debian disk image for the booted
# machine check (scripts/vm_check.sh) and prints its directory, which holds:
#   disk.img          raw ext4 file system of the whole root (read only here:
#                     every boot runs on a qcow2 overlay of it)
#   vmlinuz, initrd   the kernel and initramfs, booted with -kernel/-initrd
#   id_ed25519[.pub]  the key alice and bob log in with over ssh
#   rootpw            root's password, for the serial console
# The image is kept per suite, architecture, day and version of this script
# under /var/tmp/kelvane-vm, so a second run on the same day skips the build;
# other images of the suite and architecture are removed.
#
# Usage: scripts/vm_image.sh --suite SUITE [--arch ARCH]
# Needs root, mmdebstrap, and for a foreign ARCH qemu-user-static.
set -euo pipefail
suite=""
arch=$(dpkg --print-architecture)
while [ $# -gt 0 ]; do
  case $1 in
    --suite) suite=$2; shift 2 ;;
    --arch) arch=$2; shift 2 ;;
    *) echo "usage: $0 --suite SUITE [--arch ARCH]" >&2; exit 2 ;;
  esac
done
[ -n "$suite" ] || { echo "vm_image: --suite is needed" >&2; exit 2; }

cache=/var/tmp/kelvane-vm
# The name also carries a digest of this script: an image made by another
# version of it (other packages, other users) is not taken for this one's.
dir=$cache/$suite-$arch-$(date -u +%Y%m%d)-$(sha256sum "$0" | cut -c1-8)
mkdir -p "$cache"
chmod 0700 "$cache"
# One build at a time: a second check started meanwhile waits for the image
# instead of building it again.
exec 9>"$cache/.lock.$suite-$arch"
flock -w 1800 9 || { echo "vm_image: another build of $suite ($arch) took over 30 minutes" >&2; exit 1; }
if [ -f "$dir/disk.img" ]; then
  echo "$dir"
  exit 0
fi
# Yesterday's images of this suite and architecture are stale.
find "$cache" -maxdepth 1 \( -name "$suite-$arch-*" -o -name ".build.$suite-$arch.*" \) ! -name "$(basename "$dir")" \
  -exec rm -rf --one-file-system {} +

if [ "$arch" != "$(dpkg --print-architecture)" ] && [ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq qemu-user-static binfmt-support >/dev/null
  [ -e /proc/sys/fs/binfmt_misc/status ] ||
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  update-binfmts --enable >/dev/null 2>&1 || true
fi

# The machine's own mirror, as scripts/mkroot.sh reads it.
mirror=$({ cat /etc/apt/sources.list.d/*.sources 2>/dev/null || true; } |
  awk '/^URIs:/{u=$2} /^Suites:/{if ($0 !~ /-security/ && u != "") {print u; exit}}')
if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
  mirror=$(awk '$1=="deb" && $0 !~ /security/ {print $2; exit}' /etc/apt/sources.list)
fi
[ -n "$mirror" ] || { echo "vm_image: no Debian mirror in this machine's apt sources" >&2; exit 1; }

case $arch in
  amd64) kernel=linux-image-amd64; console=ttyS0 ;;
  arm64) kernel=linux-image-arm64; console=ttyAMA0 ;;
  *) echo "vm_image: architecture $arch is not supported (amd64, arm64)" >&2; exit 2 ;;
esac
packages=$kernel,systemd,systemd-sysv,udev,initramfs-tools,openssh-server,sudo,util-linux
packages+=,procps,libpam-systemd,dbus,iproute2,socat,ca-certificates
[ "$suite" = trixie ] && packages+=,wtmpdb,libpam-wtmpdb
# The shared libraries the .deb of this release depends on, as a host that
# runs programs of its release has them: the guest reaches no mirror, so apt
# installs the package from the payload disk against what is already here.
# re2's package name follows its soname, which differs between releases.
case $suite in
  trixie) packages+=,libre2-11 ;;
  *) packages+=,libre2-9 ;;
esac
packages+=,libstdc++6,libgcc-s1,libmd0,zlib1g

work=$(mktemp -d "$cache/.build.$suite-$arch.XXXXXX")
trap 'rm -rf --one-file-system "$work"' EXIT
root=$work/root
ssh-keygen -q -t ed25519 -N "" -C kelvane-vm -f "$work/id_ed25519"
head -c 18 /dev/urandom | base64 | tr -d '/+=' >"$work/rootpw"

# Everything that makes the boot short and the logins predictable is set
# here, once per image: networkd with DHCP instead of ifupdown, a getty on the
# serial console only, no timers that start package or disk maintenance
# during a check, and the wait for the network skipped (sshd needs none).
cat >"$work/setup.sh" <<EOF
set -e
echo kvguest >/etc/hostname
printf '127.0.0.1 localhost\n127.0.1.1 kvguest\n' >/etc/hosts
printf '/dev/vda / ext4 rw,errors=remount-ro 0 1\n' >/etc/fstab
[ -x /usr/lib/systemd/systemd-networkd ] || [ -x /lib/systemd/systemd-networkd ] ||
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq systemd-networkd >/dev/null
mkdir -p /etc/systemd/network /etc/systemd/logind.conf.d
printf '[Match]\nName=en* eth*\n[Network]\nDHCP=ipv4\n' >/etc/systemd/network/20-wired.network
printf '[Login]\nNAutoVTs=0\nReserveVT=0\n' >/etc/systemd/logind.conf.d/kv.conf
systemctl enable systemd-networkd.service ssh.service >/dev/null 2>&1
systemctl disable getty@tty1.service >/dev/null 2>&1 || true
for u in systemd-networkd-wait-online.service apt-daily.timer apt-daily-upgrade.timer \
    man-db.timer e2scrub_all.timer e2scrub_reap.service fstrim.timer dpkg-db-backup.timer \
    systemd-tmpfiles-clean.timer; do
  systemctl mask \$u >/dev/null 2>&1
done
echo "root:$(cat "$work/rootpw")" | chpasswd
touch /root/.hushlogin
useradd -m -s /bin/bash -G sudo alice
useradd -m -s /bin/bash bob
for u in alice bob; do
  install -d -m 0700 -o \$u -g \$u /home/\$u/.ssh
  install -m 0600 -o \$u -g \$u /tmp/kv.pub /home/\$u/.ssh/authorized_keys
  touch /home/\$u/.hushlogin
done
printf 'PasswordAuthentication no\nUseDNS no\n' >/etc/ssh/sshd_config.d/kv.conf
rm -f /tmp/kv.pub
EOF

echo "vm_image: building $suite ($arch) into $dir" >&2
start=$SECONDS
mmdebstrap --mode=root --variant=minbase --architectures="$arch" --include="$packages" \
  --customize-hook="cp '$work/id_ed25519.pub' \"\$1/tmp/kv.pub\"" \
  --customize-hook="chroot \"\$1\" sh -e < '$work/setup.sh'" \
  "$suite" "$root" "deb $mirror $suite main" >"$work/mmdebstrap.log" 2>&1 || {
  tail -n 40 "$work/mmdebstrap.log" >&2
  echo "vm_image: mmdebstrap failed" >&2
  exit 1
}
cp "$(find "$root/boot" -name "vmlinuz-*" | sort | tail -n 1)" "$work/vmlinuz"
cp "$(find "$root/boot" -name "initrd.img-*" | sort | tail -n 1)" "$work/initrd"
echo "$console" >"$work/console"
mkfs.ext4 -q -L kvroot -d "$root" "$work/disk.img" 2G >/dev/null
rm -rf --one-file-system "$root"
chmod 0600 "$work/rootpw" "$work/id_ed25519"
rm -f "$work/setup.sh"
mv "$work" "$dir"
trap - EXIT
echo "vm_image: built in $((SECONDS - start)) s" >&2
echo "$dir"
