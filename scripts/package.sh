#!/usr/bin/env bash
# Builds the packages kelvane-plugin_<version>_<arch>.deb and
# kelvane-plugin-<version>-1.<machine>.rpm with cpack from an optimised build
# with debug information (the frame table is made from it): build-package/ by
# default, or $PACKAGE_BUILD_DIR, which may be a build directory made by
# scripts/build.sh (tests on or off) as long as it is RelWithDebInfo without
# sanitizers; a directory that is not configured yet is configured without
# tests. Dates come from packaging/changelog (SOURCE_DATE_EPOCH), so the same
# commit gives the same bytes. Then lintian, which must report no error and no
# warning that the package does not override, and rpmlint, which must report
# no error. Beside them, the relink kit
# kelvane-plugin-relink-<version>-<arch>.tar.gz (scripts/relink_kit.sh): the
# executable links the C library statically, and the kit lets its receivers
# link it again with another one. Prints the kit's path, the .rpm path, then
# the .deb path on the last line.
set -euo pipefail
cd "$(dirname "$0")/.."
# --arch arm64 cross-builds (as BUILD_ARCH=arm64 ./scripts/build.sh does) into
# build-package-arm64/ and makes the arm64 package.
arch=$(dpkg --print-architecture)
cross=()
if [ "${1:-}" = --arch ]; then
  if [ "${2:-}" = arm64 ] && [ "$arch" != arm64 ]; then
    export BUILD_ARCH=arm64
    cross=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake")
    PACKAGE_BUILD_DIR=${PACKAGE_BUILD_DIR:-build-package-arm64}
  elif [ "${2:-}" != "$arch" ]; then
    echo "package.sh: --arch ${2:-} is not supported (arm64 is)" >&2
    exit 2
  fi
  arch=$2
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

if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" -G Ninja "${cross[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKELVANE_TESTS=OFF -DKELVANE_SANITIZE=OFF -DKELVANE_FUZZ=OFF >/dev/null
fi
cached() { sed -n "s/^$1:[A-Z]*=//p" "$dir/CMakeCache.txt"; }
if [ "$(cached CMAKE_BUILD_TYPE)" != RelWithDebInfo ] || [ "$(cached KELVANE_SANITIZE)" != OFF ] ||
  [ "$(cached KELVANE_FUZZ)" != OFF ]; then
  echo "package.sh: $dir is a $(cached CMAKE_BUILD_TYPE) build (sanitizers $(cached KELVANE_SANITIZE)," \
    "fuzzing $(cached KELVANE_FUZZ)); packages are made from RelWithDebInfo without either" >&2
  exit 1
fi

# Every date in the build and in the packages (the compile date, archive
# member times, the rpm build time) is the newest changelog entry's.
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l packaging/changelog -S Timestamp)
export SOURCE_DATE_EPOCH
# Only what the packages hold is built: a test build directory's test
# binary is not needed here.
if ! cmake --build "$dir" --parallel "$(nproc)" --target kelvane-plugin kelvane_package_docs \
  >"$dir/package-build.log" 2>&1; then
  cat "$dir/package-build.log" >&2
  echo "package.sh: the build in $dir failed" >&2
  exit 1
fi
machine=$(uname -m)
[ "$arch" = arm64 ] && machine=aarch64
deb=$(realpath "$dir")/kelvane-plugin_${version}_${arch}.deb
rpm=$(realpath "$dir")/kelvane-plugin-${version}-1.${machine}.rpm
kit=$(realpath "$dir")/kelvane-plugin-relink-${version}-${arch}.tar.gz
rm -f "$deb" "$rpm" "$kit"
if ! (cd "$dir" && cpack -G "DEB;RPM") >"$dir/cpack.log" 2>&1; then
  cat "$dir/cpack.log" >&2
  echo "package.sh: cpack failed" >&2
  exit 1
fi
for f in "$deb" "$rpm"; do
  [ -f "$f" ] || {
    echo "package.sh: cpack did not write $f" >&2
    exit 1
  }
done

# Info tags are shown but do not fail the build. (--show-overrides is left
# out: with it lintian counts overridden warnings as failures.) lintian also
# complains when run as root, which says nothing about the package.
lintian --display-info --fail-on error,warning "$deb" 2>&1 | { grep -v '^running with root privileges' || true; }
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
