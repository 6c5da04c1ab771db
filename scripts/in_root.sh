#!/usr/bin/env bash
# Runs a command inside a root made by scripts/mkroot.sh, in private mount and
# PID namespaces: the root's / is a mount point of its own (so tests that make
# private mounts inside work), with proc, sysfs, the machine's /dev and a
# tmpfs on /run; nothing is mounted on the machine itself, and every process
# started inside ends with the command (or when in_root.sh itself is killed).
#
# Usage: scripts/in_root.sh DIR COMMAND [ARG...]
# The command runs as root in a clean environment (HOME=/root, a standard
# PATH, TERM=dumb, LANG=C.UTF-8). Needs root.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 DIR COMMAND [ARG...]" >&2; exit 2; }
dir=$(realpath "$1")
shift
[ -d "$dir/usr" ] || { echo "in_root: $dir is not a root" >&2; exit 2; }

exec unshare --mount --propagation private --pid --fork --kill-child --mount-proc=/proc -- \
  bash -c '
    set -e
    root=$1; shift
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys" 2>/dev/null || true
    mount --rbind /dev "$root/dev"
    mount -t tmpfs -o mode=0755 tmpfs "$root/run"
    mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
    # binfmt_misc lets the root run executables of another architecture
    # through qemu-user-static, when the machine has it registered.
    exec chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
  ' in_root "$dir" "$@"
