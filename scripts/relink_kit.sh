#!/usr/bin/env bash
# Writes the relink kit of a built kelvane-plugin: what anyone who receives
# the static executable (kelvane-plugin-static, which the .rpm ships) needs
# to link it again against another C library (the LGPL's terms for a static
# link).
#   relink_kit.sh BUILD_DIR OUT.tar.gz
# The kit is one directory, kelvane-plugin-relink-<version>-<arch>/, holding
#   obj/, lib/      the plug-in's own objects and archive (their debug
#                   information left out), and the static libraries other
#                   than the C library and the compiler's runtime, as linked
#                   (lib/libkelvane_core.a, ...)
#   link-line.txt   the link command of the build, with paths into the kit
#   relink.sh       runs it: writes ./kelvane-plugin with this machine's
#                   compiler, C library and C++ runtime (CXX overrides c++)
#   LIBRARIES       every archive and start-up file that went into the
#                   executable, with the Debian package and version it came
#                   from
#   hot_symbols.txt the function order the link line names (lld only)
#   README          the same, for the reader of the kit
# The archive is reproducible: sorted names, owner root, modes 0644/0755 and
# the mtime SOURCE_DATE_EPOCH (required) on every member, gzip -n.
set -euo pipefail
dir=$(realpath "$1")
out=$2
: "${SOURCE_DATE_EPOCH:?relink_kit.sh: SOURCE_DATE_EPOCH is not set}"
repo=$(cd "$(dirname "$0")/.." && pwd)

version=$(python3 -c 'import json, sys
v = json.load(open(sys.argv[1]))["FixedFileInfo"]["ProductVersion"]
print("%d.%d.%d" % (v["Major"], v["Minor"], v["Patch"]))' "$repo/version/versioninfo.json")
processor=$(sed -n 's/^CMAKE_SYSTEM_PROCESSOR:[A-Z]*=//p' "$dir/CMakeCache.txt")
[ -n "$processor" ] || processor=$(sed -n 's/^CMAKE_HOST_SYSTEM_PROCESSOR:[A-Z]*=//p' "$dir/CMakeCache.txt")
case $processor in
  aarch64) arch=arm64 ;;
  x86_64) arch=amd64 ;;
  *) arch=$(dpkg --print-architecture) ;;
esac
name=kelvane-plugin-relink-$version-$arch
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
kit=$stage/$name
mkdir -p "$kit/obj" "$kit/lib"

# The link command as ninja runs it: "cd BUILD && LINK && cd BUILD && <frame
# table step>"; only LINK is taken.
ninja -C "$dir" -t commands kelvane-plugin-static | tail -n 1 >"$stage/command"
STRIP=$(sed -n 's/^CMAKE_STRIP:[A-Z]*=//p' "$dir/CMakeCache.txt")
export STRIP=${STRIP:-strip}
python3 - "$dir" "$repo" "$stage/command" "$kit" <<'PY'
import os, shlex, shutil, subprocess, sys
build, repo, command, kit = sys.argv[1:]
words = shlex.split(open(command).read())
# ": && LINK && cd ..." -> LINK
if words[:2] == [":", "&&"]:
    words = words[2:]
link = words[:words.index("&&")] if "&&" in words else words
args = [os.path.basename(link[0])]
for w in link[1:]:
    if w.startswith("-Wl,-Map="):
        continue  # the map is the build's record, not needed to link
    if w.startswith("-Wl,--symbol-ordering-file="):
        shutil.copyfile(w.split("=", 1)[1], os.path.join(kit, "hot_symbols.txt"))
        args.append("-Wl,--symbol-ordering-file=hot_symbols.txt")
        continue
    if not w.startswith("-") and (w.endswith(".o") or w.endswith(".a")):
        path = w if os.path.isabs(w) else os.path.join(build, w)
        sub = "obj" if w.endswith(".o") else "lib"
        dest = os.path.join(sub, os.path.basename(w))
        if os.path.exists(os.path.join(kit, dest)):
            sys.exit(f"relink_kit: two inputs named {os.path.basename(w)}")
        shutil.copyfile(path, os.path.join(kit, dest))
        args.append(dest)
        continue
    if build in w or repo in w:
        sys.exit(f"relink_kit: the link line names the build machine's path in {w}")
    if args[-1] == "-o":
        w = "kelvane-plugin"  # the installed name, whichever target was linked
    args.append(w)
# The plug-in's own objects carry debug information for most of their
# size; the kit leaves it out (the relinked executable still names
# functions in its call stacks).
strip = os.environ["STRIP"]
for sub in ("obj", "lib"):
    for f in sorted(os.listdir(os.path.join(kit, sub))):
        if f == "main.cpp.o" or f == "libkelvane_core.a":
            subprocess.run([strip, "--strip-debug", os.path.join(kit, sub, f)], check=True)
with open(os.path.join(kit, "link-line.txt"), "w") as f:
    f.write(shlex.join(args) + "\n")
with open(os.path.join(kit, "relink.sh"), "w") as f:
    f.write("#!/bin/sh\n"
            "# Links kelvane-plugin again from this kit (README); the result is ./kelvane-plugin.\n"
            "set -eu\n"
            'cd "$(dirname "$0")"\n'
            'exec "${CXX:-' + args[0] + '}" ' + shlex.join(args[1:]) + "\n")
PY
chmod 0755 "$kit/relink.sh"

# Where each input of the link came from: the link map names every archive
# and object the executable took something from.
map=$dir/kelvane-plugin-static.map
[ -f "$map" ] || {
  echo "relink_kit.sh: no link map at $map" >&2
  exit 1
}
{
  echo "# Inputs of the link outside the plug-in's own build, as archive or object,"
  echo "# Debian package, package version. The C library and the C++ and compiler"
  echo "# runtimes come from the machine that relinks; the others are in lib/."
  grep -oE "(^|[[:space:]])/[^][[:space:]():]+(\\.a\\(|\\.o([(:]|$))" "$map" |
    sed -E 's/^[[:space:]]+//; s/[(:]$//' | sort -u | while read -r input; do
    case $(realpath "$input") in "$dir"/*) continue ;; esac
    owner=$(dpkg-query -S "$(realpath "$input")" 2>/dev/null || dpkg-query -S "$input" 2>/dev/null) || {
      echo "relink_kit.sh: $input belongs to no Debian package" >&2
      exit 1
    }
    owner=${owner%%: *}
    owner=${owner%%,*}
    echo "$(realpath -s "$input") $owner $(dpkg-query -W -f='${Version}' "$owner")"
  done
} >"$kit/LIBRARIES"

cat >"$kit/README" <<EOF
kelvane-plugin $version ($arch): relink kit

The executable /usr/libexec/kelvane-plugin/kelvane-plugin of the .rpm
package kelvane-plugin $version is statically linked with the GNU C Library, which
is licensed under the LGPL version 2.1 or later. This kit lets you link the
plug-in again with a C library of your choice (for example a modified one):

  obj/, lib/       the plug-in's object files and archive, and the other
                   static libraries, as they were linked
  link-line.txt    the link command, with paths into this directory
  relink.sh        runs that command and writes ./kelvane-plugin
  LIBRARIES        each library linked in, with its Debian package and version

On a Debian $(. /etc/os-release && echo "$VERSION_ID") machine of the same architecture with g++, lld and
libc6-dev installed (the versions in LIBRARIES give the same executable):

  ./relink.sh && printf 'GET / HTTP/1.1\r\n\r\n' | ./kelvane-plugin

To use another C library, point the compiler at it, for example
CXX="g++ --sysroot=/path/to/root" ./relink.sh, or edit link-line.txt and
relink.sh. The relinked executable lacks the frame table and the debug information of the
packaged one: its call stacks name functions, without files and lines.
EOF

# Reproducible: fixed order, owner, modes and times.
find "$kit" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
chmod -R u=rwX,go=rX "$kit"
tar --sort=name --owner=0 --group=0 --numeric-owner --format=gnu \
  --mtime="@$SOURCE_DATE_EPOCH" -C "$stage" -cf - "$name" | gzip -n -9 >"$out.tmp"
mv "$out.tmp" "$out"
echo "$out"
