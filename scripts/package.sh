#!/usr/bin/env bash
# Builds the packages kelvane-plugin_<version>+deb<N>_<arch>.deb (on the
# shared libraries of the Debian release N it is built on) and
# kelvane-plugin-<version>-1.<machine>.rpm (the static executable) with cpack
# from an optimised build with debug information (the frame table is made
# from it): build-package/ by default, or $PACKAGE_BUILD_DIR, which may be a
# build directory made by scripts/build.sh (tests on or off) as long as it is
# RelWithDebInfo without sanitizers; a directory that is not configured yet
# is configured without tests. Dates come from packaging/changelog
# (SOURCE_DATE_EPOCH), so the same commit gives the same bytes. Then lintian,
# which must report no error and no warning that the package does not
# override, and rpmlint, which must report no error. Beside them, the relink
# kit kelvane-plugin-relink-<version>-<arch>.tar.gz (scripts/relink_kit.sh):
# the .rpm's executable links the C library statically, and the kit lets its
# receivers link it again with another one. Prints the kit's path, the .rpm
# path, then the .deb path on the last line.
#
#   package.sh [--arch arm64] [--deb-only]
#   package.sh --release bookworm|trixie|all [--arch arm64|all]
# --arch arm64 cross-builds (as BUILD_ARCH=arm64 ./scripts/build.sh does) into
# build-package-arm64/ and makes the arm64 packages. --deb-only makes the .deb
# alone (no static executable, .rpm or kit) and prints its path.
# --release builds the .deb of each named Debian release (all: Debian 12 and
# 13) for this machine's architecture, arm64 or both (--arch all), one after
# the other, each in a fresh root of that release with its updates, made as
# scripts/fresh_root.sh makes its root (arm64 cross-built in a root of this
# machine's architecture), from this repository's committed tree (HEAD); the
# packages are copied to build-release/, their paths printed one a line,
# with the time each took.
set -euo pipefail
cd "$(dirname "$0")/.."
arch=$(dpkg --print-architecture)
cross=()
arch_all=0
deb_only=0
releases=()
while [ $# -gt 0 ]; do
  case $1 in
    --arch)
      # all: this machine's architecture and arm64, for --release only.
      if [ "${2:-}" = all ]; then
        arch_all=1
        shift 2
        continue
      fi
      if [ "${2:-}" = arm64 ] && [ "$arch" != arm64 ]; then
        export BUILD_ARCH=arm64
        cross=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake")
        PACKAGE_BUILD_DIR=${PACKAGE_BUILD_DIR:-build-package-arm64}
      elif [ "${2:-}" != "$arch" ]; then
        echo "package.sh: --arch ${2:-} is not supported (arm64 is)" >&2
        exit 2
      fi
      arch=$2
      shift 2
      ;;
    --deb-only) deb_only=1; shift ;;
    --release)
      case ${2:-} in
        bookworm | trixie) releases+=("$2") ;;
        all) releases+=(bookworm trixie) ;;
        *) echo "package.sh: --release bookworm, trixie or all" >&2; exit 2 ;;
      esac
      shift 2
      ;;
    *) echo "usage: $0 [--arch arm64] [--deb-only] | --release bookworm|trixie|all [--arch arm64|all]" >&2; exit 2 ;;
  esac
done
if [ "$arch_all" = 1 ] && ! ((${#releases[@]})); then
  echo "package.sh: --arch all goes with --release" >&2
  exit 2
fi

if ((${#releases[@]})); then
  [ "$(id -u)" = 0 ] || { echo "package.sh: --release needs root (mmdebstrap, chroot, namespaces)" >&2; exit 2; }
  commit=$(git rev-parse HEAD)
  if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
    echo "package.sh: the work tree has uncommitted changes; the roots get commit $commit without them" >&2
  fi
  out=$PWD/build-release
  mkdir -p "$out"
  arches=("$arch")
  if [ "$arch_all" = 1 ]; then
    arches=("$(dpkg --print-architecture)")
    [ "${arches[0]}" = arm64 ] || arches+=(arm64)
  fi
  made=()
  builds=()
  for suite in "${releases[@]}"; do
    for arch in "${arches[@]}"; do
      builds+=("$suite $arch")
    done
  done
  for build in "${builds[@]}"; do
    read -r suite arch <<<"$build"
    start=$SECONDS
    root=$(mktemp -d "${TMPDIR:-/var/tmp}/package-root.XXXXXX")
    # in_root.sh mounts only inside its own namespace; --one-file-system
    # still keeps the removal off any mount that should not be there.
    trap 'rm -rf --one-file-system "$root"' EXIT
    ./scripts/mkroot.sh --suite "$suite" --updates "$root" 2>"$out/$suite-$arch.log"
    git clone -q --no-checkout "$PWD" "$root/root/kelvane-plugin"
    git -C "$root/root/kelvane-plugin" checkout -q --detach "$commit"
    # The release's own compiler would be newer on Debian 13; g++ 12 is the
    # one the sources are built and warned with everywhere.
    if ! ./scripts/in_root.sh "$root" env DEPS=package CC=gcc-12 CXX=g++-12 \
      bash -c "cd /root/kelvane-plugin && ./scripts/package.sh --deb-only --arch $arch" \
      >"$root/package.out" 2>>"$out/$suite-$arch.log"; then
      tail -n 40 "$out/$suite-$arch.log" >&2
      echo "package.sh: the $suite ($arch) build failed; its log is $out/$suite-$arch.log" >&2
      exit 1
    fi
    deb=$root$(tail -n 1 "$root/package.out")
    cp "$deb" "$out/"
    made+=("$out/$(basename "$deb")")
    rm -rf --one-file-system "$root"
    trap - EXIT
    echo "package.sh: $suite ($arch): $(basename "$deb") in $(((SECONDS - start) / 60)) min $(((SECONDS - start) % 60)) s" >&2
  done
  printf '%s\n' "${made[@]}"
  exit 0
fi

./scripts/deps.sh
dir=${PACKAGE_BUILD_DIR:-build-package}

# The package version is the product version's Major.Minor.Patch; the newest
# changelog entry must be about that version.
version=$(python3 -c 'import json, sys
v = json.load(open(sys.argv[1]))["FixedFileInfo"]["ProductVersion"]
print("%d.%d.%d" % (v["Major"], v["Minor"], v["Patch"]))' version/versioninfo.json)
changelog_version=$(dpkg-parsechangelog -l packaging/changelog -S Version)
if [ "$version" != "$changelog_version" ]; then
  echo "package.sh: version/versioninfo.json gives $version but packaging/changelog starts with $changelog_version;" \
    "add a changelog entry for $version" >&2
  exit 1
fi

static=ON
[ "$deb_only" = 1 ] && static=OFF
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" -G Ninja "${cross[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKELVANE_TESTS=OFF -DKELVANE_SANITIZE=OFF -DKELVANE_FUZZ=OFF -DKELVANE_STATIC=$static >/dev/null
fi
cached() { sed -n "s/^$1:[A-Z]*=//p" "$dir/CMakeCache.txt"; }
if [ "$(cached CMAKE_BUILD_TYPE)" != RelWithDebInfo ] || [ "$(cached KELVANE_SANITIZE)" != OFF ] ||
  [ "$(cached KELVANE_FUZZ)" != OFF ]; then
  echo "package.sh: $dir is a $(cached CMAKE_BUILD_TYPE) build (sanitizers $(cached KELVANE_SANITIZE)," \
    "fuzzing $(cached KELVANE_FUZZ)); packages are made from RelWithDebInfo without either" >&2
  exit 1
fi
if [ "$deb_only" = 0 ] && [ "$(cached KELVANE_STATIC)" != ON ]; then
  echo "package.sh: $dir is configured without the static executable (KELVANE_STATIC) the .rpm needs" >&2
  exit 1
fi
targets=(kelvane-plugin kelvane_package_docs)
[ "$deb_only" = 0 ] && targets+=(kelvane-plugin-static)

# Every date in the build and in the packages (the compile date, archive
# member times, the rpm build time) is the newest changelog entry's.
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l packaging/changelog -S Timestamp)
export SOURCE_DATE_EPOCH
# Only what the packages hold is built: a test build directory's test
# binary is not needed here.
if ! cmake --build "$dir" --parallel "$(nproc)" --target "${targets[@]}" \
  >"$dir/package-build.log" 2>&1; then
  cat "$dir/package-build.log" >&2
  echo "package.sh: the build in $dir failed" >&2
  exit 1
fi
machine=$(uname -m)
[ "$arch" = arm64 ] && machine=aarch64
# The Debian version carries the release the .deb was built on and for
# (Debian's "+debN" for a build made for one release): its library
# dependencies name that release's packages, and the release sorts
# the builds as hosts upgrade, 1.1.0+deb12 < 1.1.0+deb13 < 1.1.1+deb12. The
# project's own version, what -v prints and the changelog's entry, stays
# 1.1.0; the .rpm keeps it too.
deb_version=$(cached KELVANE_DEB_VERSION)
deb=$(realpath "$dir")/kelvane-plugin_${deb_version}_${arch}.deb
rpm=$(realpath "$dir")/kelvane-plugin-${version}-1.${machine}.rpm
kit=$(realpath "$dir")/kelvane-plugin-relink-${version}-${arch}.tar.gz
rm -f "$deb" "$rpm" "$kit"
generators="DEB;RPM"
[ "$deb_only" = 1 ] && generators=DEB
if ! (cd "$dir" && cpack -G "$generators") >"$dir/cpack.log" 2>&1; then
  cat "$dir/cpack.log" >&2
  echo "package.sh: cpack failed" >&2
  exit 1
fi
for f in "$deb" $([ "$deb_only" = 1 ] || echo "$rpm"); do
  [ -f "$f" ] || {
    echo "package.sh: cpack did not write $f" >&2
    exit 1
  }
done

# Info tags are shown but do not fail the build. (--show-overrides is left
# out: with it lintian counts overridden warnings as failures.) lintian also
# complains when run as root, which says nothing about the package.
lintian --display-info --fail-on error,warning "$deb" 2>&1 | { grep -v '^running with root privileges' || true; }
if [ "$deb_only" = 1 ]; then
  echo "$deb"
  exit 0
fi
# rpmlint exits non-zero on errors only; its warnings are printed. Its
# filters, each with its reason, are in packaging/rpmlintrc.
rpmlint -r packaging/rpmlintrc "$rpm"
if ! ./scripts/relink_kit.sh "$dir" "$kit" >"$dir/relink-kit.log" 2>&1; then
  cat "$dir/relink-kit.log" >&2
  echo "package.sh: the relink kit could not be made" >&2
  exit 1
fi
echo "$kit"
echo "$rpm"
echo "$deb"
