#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tooling need.
# Safe to run again: it only calls apt-get when something is missing.
# DEPS=package installs only what building and linting the .deb needs (the
# per-release builds of scripts/package.sh --release, in a root of another
# release); the default is everything.
set -euo pipefail
# The compiler is g++ 12 on every release (Debian 13 also has it, beside its
# default 14); the clang run-time is versioned on Debian 12 only.
clang_rt=libclang-rt-dev
[ "$(. /etc/os-release && echo "${VERSION_CODENAME:-}")" = bookworm ] && clang_rt=libclang-rt-14-dev
packages=(
  g++-12 binutils lld cmake ninja-build pkg-config git python3 file
  libboost-dev nlohmann-json3-dev libcli11-dev libre2-dev libmd-dev zlib1g-dev
  dpkg-dev lintian
)
if [ "${DEPS:-}" != package ]; then
  packages+=(
    g++ clang-format clang-tidy libgtest-dev libgmock-dev
    clang "$clang_rt"
    socat curl procps bsdextrautils util-linux iproute2
    rpm rpmlint man-db groff-base libnss-extrausers
    # hardening-check for the package check; systemd-analyze and
    # systemd-socket-activate for the check of the example units.
    devscripts systemd
    locales util-linux-locales tzdata
  )
fi
# A cross build for arm64 (BUILD_ARCH=arm64) also needs the cross toolchain
# (g++ 12's, which Debian 13 has beside its default 14), the arm64 copies of
# the libraries, and qemu to run its tests and its frame-table generator.
arm64=0
if [ "${BUILD_ARCH:-}" = arm64 ] && [ "$(dpkg --print-architecture)" != arm64 ]; then
  arm64=1
  packages+=(crossbuild-essential-arm64 g++-12-aarch64-linux-gnu qemu-user-static
    libre2-dev:arm64 libmd-dev:arm64 zlib1g-dev:arm64)
  [ "${DEPS:-}" = package ] || packages+=(binfmt-support libgtest-dev:arm64 libgmock-dev:arm64)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO=sudo
  if [ "$arm64" = 1 ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $SUDO dpkg --add-architecture arm64
  fi
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The real-tools check runs the agent in German and French; their locales
# are built once if the machine lacks them.
for loc in $([ "${DEPS:-}" = package ] || echo de_DE fr_FR); do
  if ! locale -a 2>/dev/null | grep -qix "$loc.utf-\?8"; then
    echo "building locale $loc.UTF-8" >&2
    SUDO=""
    [ "$(id -u)" = 0 ] || SUDO=sudo
    $SUDO localedef -i "$loc" -f UTF-8 "$loc.UTF-8"
  fi
done

# arm64 executables run here through qemu, which the kernel starts for them
# once binfmt_misc is mounted and the interpreter registered. A package
# build runs its one arm64 program through qemu by name and needs neither.
if [ "$arm64" = 1 ] && [ "${DEPS:-}" != package ]; then
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO=sudo
  if [ ! -e /proc/sys/fs/binfmt_misc/status ]; then
    $SUDO mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  fi
  [ -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ] || $SUDO update-binfmts --enable qemu-aarch64
fi
