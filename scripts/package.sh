#!/usr/bin/env bash
# Builds the Debian package kelvane-plugin_<version>_<arch>.deb: an optimised
# build with debug information (the frame table is made from it) in
# build-package/ (or $PACKAGE_BUILD_DIR), then cpack, then lintian, which
# must report no error and no warning that the package does not override.
# Prints the package's absolute path on the last line.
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

cmake -S . -B "$dir" -G Ninja "${cross[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELVANE_TESTS=OFF -DKELVANE_SANITIZE=OFF -DKELVANE_FUZZ=OFF >/dev/null
cmake --build "$dir" --parallel "$(nproc)" >/dev/null
deb=$(realpath "$dir")/kelvane-plugin_${version}_${arch}.deb
rm -f "$deb"
if ! (cd "$dir" && cpack -G DEB) >"$dir/cpack.log" 2>&1; then
  cat "$dir/cpack.log" >&2
  exit 1
fi
[ -f "$deb" ] || {
  echo "package.sh: cpack did not write $deb" >&2
  exit 1
}

# Info tags are shown but do not fail the build. (--show-overrides is left
# out: with it lintian counts overridden warnings as failures.) lintian also
# complains when run as root, which says nothing about the package.
lintian --display-info --fail-on error,warning "$deb" 2>&1 | { grep -v '^running with root privileges' || true; }
echo "$deb"
