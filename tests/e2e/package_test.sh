#!/usr/bin/env bash
# The packages as an operator gets them. scripts/package.sh packs the build
# directory that holds the given executable (no second build) into a .deb and
# an .rpm and runs lintian and rpmlint; the .deb is then unpacked with
# dpkg-deb -x into a scratch root and the .rpm installed into another one
# (rpm --root), so the machine's package databases are never touched.
# The .deb is also installed with dpkg --root into scratch roots, its
# maintainer scripts run there (DPKG_ROOT): the user, /etc/kelvane and the
# configuration they set up, nothing enabled, systemd-analyze verify on the
# installed units, removal and purge, and a hand-made /etc/kelvane kept.
# Checked: the control fields and the file list, the stripped executable that
# still carries its frame table and names no absolute build path, is linked
# with the release's shared libraries and depends on their packages, answers of
# the installed executable (state, 204, help, version, the version record, a
# call stack with functions and lines relative to the repository), the
# inetd-style example of the manual page, the manual page rendering without
# warnings, and the .rpm: its fields, the packages of the commands it runs as
# its only dependencies, its changelog, the same files and the static
# executable (the example configuration naming wheel, the files naming the
# user naming kelvane), its notes on the static C library, scriptlets that
# parse, answering from its scratch root, and its licence, configuration
# and units kept by an install without documentation;
# the executable's hardening (hardening-check), and the relink kit:
# reproducible, and linking an executable that answers.
# Usage: package_test.sh <kelvane-plugin>
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
fixtures=$repo/tests/fixtures
exe_built=$(realpath "$1")
pkg_build=$(dirname "$exe_built")

for tool in dpkg-deb dpkg-parsechangelog lintian rpm rpmlint man readelf cmake socat curl ss python3 timeout \
  hardening-check file systemd-sysusers systemd-tmpfiles systemd-analyze systemctl; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/deps.sh installs it)"
    exit 77
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

source "$(dirname "$0")/check_lib.sh"
finish() {
  if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "package: all checks passed"
  exit 0
}

read -r version product_version < <(python3 -c 'import json, sys
d = json.load(open(sys.argv[1]))
v = d["FixedFileInfo"]["ProductVersion"]
print("%d.%d.%d" % (v["Major"], v["Minor"], v["Patch"]), d["StringFileInfo"]["ProductVersion"])' \
  "$repo/version/versioninfo.json")
arch=$(dpkg --print-architecture)
# The .deb's version names the Debian release it was built on.
deb_version=$version+deb$(. /etc/os-release && echo "${VERSION_ID%%.*}")

# Pack and lint; the build directory is already built, so this is cpack,
# lintian and rpmlint.
if ! PACKAGE_BUILD_DIR=$pkg_build timeout 600 "$repo/scripts/package.sh" >"$work/package.log" 2>&1; then
  cat "$work/package.log" >&2
  fail "scripts/package.sh failed"
  finish
fi
deb=$(tail -n 1 "$work/package.log")
rpm=$(tail -n 2 "$work/package.log" | head -n 1)
kit=$(tail -n 3 "$work/package.log" | head -n 1)
echo "lintian (errors and warnings fail the build; info shown):"
grep -E '^[EWIPXON]: ' "$work/package.log" || echo "  (nothing reported)"
if grep -qE '^[EW]: ' "$work/package.log"; then fail "lintian reported errors or warnings"; fi
echo "rpmlint (errors fail the build; warnings shown):"
grep -E '^kelvane-plugin[^ ]*: [EW]: |errors?, [0-9]+ warnings?' "$work/package.log" || echo "  (nothing reported)"
grep -qE '^kelvane-plugin[^ ]*: E: ' "$work/package.log" && fail "rpmlint reported errors"
grep -qE ' 0 errors, ' "$work/package.log" || fail "no rpmlint summary with 0 errors"
[ "$(basename "$deb")" = "kelvane-plugin_${deb_version}_${arch}.deb" ] || fail "package file name: $deb"
[ -f "$deb" ] || {
  fail "no package at '$deb'"
  finish
}
echo "package: $deb"
echo "package size: $(stat -c %s "$deb") bytes"
dpkg-deb -c "$deb" | tee "$work/contents"

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kelvane-plugin ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$deb_version" ] || fail "Version: $(field Version), want $deb_version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = admin ] || fail "Section: $(field Section)"
[ "$(field Priority)" = optional ] || fail "Priority: $(field Priority)"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer: $(field Maintainer)"
echo "Installed-Size: $(field Installed-Size) KiB; Depends: $(field Depends)"
description=$(field Description)
[ "$(head -n 1 <<<"$description")" != "" ] || fail "no short description"
[ "$(wc -l <<<"$description")" -gt 3 ] || fail "no long description: $description"

# The file list: regular files with their modes, nothing more and nothing less.
awk '$1 ~ /^-/ { sub("^\\./", "", $6); print $1, $2, $6 }' "$work/contents" | sort >"$work/files"
sort >"$work/want-files" <<'EOF'
-rw-r--r-- root/root usr/lib/systemd/system/kelvane-plugin.socket
-rw-r--r-- root/root usr/lib/systemd/system/kelvane-plugin@.service
-rw-r--r-- root/root usr/lib/sysusers.d/kelvane-plugin.conf
-rw-r--r-- root/root usr/lib/tmpfiles.d/kelvane-plugin.conf
-rwxr-xr-x root/root usr/libexec/kelvane-plugin/kelvane-plugin
-rw-r--r-- root/root usr/share/doc/kelvane-plugin/README.operators
-rw-r--r-- root/root usr/share/doc/kelvane-plugin/changelog.gz
-rw-r--r-- root/root usr/share/doc/kelvane-plugin/copyright
-rw-r--r-- root/root usr/share/kelvane-plugin/kelvane_agent_plugin_cfg.json
-rw-r--r-- root/root usr/share/lintian/overrides/kelvane-plugin
-rw-r--r-- root/root usr/share/man/man8/kelvane-plugin.8.gz
EOF
diff "$work/want-files" "$work/files" >&2 || fail "file list differs (- expected, + packaged)"

root=$work/root
dpkg-deb -x "$deb" "$root" || {
  fail "dpkg-deb -x"
  finish
}
exe=$root/usr/libexec/kelvane-plugin/kelvane-plugin
page=$root/usr/share/man/man8/kelvane-plugin.8.gz
doc=$root/usr/share/doc/kelvane-plugin
example=$root/usr/share/kelvane-plugin/kelvane_agent_plugin_cfg.json
units=$root/usr/lib/systemd/system

# Stripped, but the frame table is still there.
readelf -SW "$exe" >"$work/sections" || fail "readelf $exe"
grep -q ' \.kelvane_frames ' "$work/sections" || fail "the installed executable lost .kelvane_frames"
grep -qE ' \.(symtab|debug_[a-z_]+) ' "$work/sections" && fail "the installed executable is not stripped"

# Source paths are relative to the repository: neither executable names the
# directory it was built from or in.
for path in "$repo" "$(realpath "$pkg_build")"; do
  for e in "$exe" "$exe_built"; do
    grep -qaF "$path" "$e" && fail "$e contains the build path $path"
  done
done

# Dependencies: the packages of the commands the plug-in runs (last from
# wtmpdb on Debian 13, from util-linux before 2.40.1-3), then those of the
# shared libraries it is linked with, computed by dpkg-shlibdeps, so that an
# upgrade of any of them reaches the plug-in. Linked in statically is only
# the compiler's libbacktrace, which Built-Using names.
commands_depends='bash (>= 5.1), coreutils (>= 8.32), procps, wtmpdb | util-linux (<< 2.40.1-3)'
file -b "$exe" | grep -q 'dynamically linked' || fail "the .deb's executable is not dynamically linked: $(file -b "$exe")"
[[ "$(field Depends)" == "$commands_depends, "* ]] || fail "Depends: $(field Depends)"
for lib in libc6 libgcc-s1 'libre2-[0-9]+' libmd0 'libstdc\+\+6' zlib1g; do
  [[ "$(field Depends)" =~ (^|, )$lib\ \(\>=\ [^\)]+\)(,|$) ]] || fail "Depends names no $lib: $(field Depends)"
done
[[ "$(field Built-Using)" =~ ^gcc-[0-9]+\ \(=\ [^\)]+\)$ ]] || fail "Built-Using: $(field Built-Using)"
[ "$(field Source)" = kelvane-plugin ] || fail "Source: $(field Source)"
[ -z "$(field Recommends)" ] || fail "Recommends: $(field Recommends)"

# Compressed with -n -9: no name and no time stamp in the gzip header, so the
# same sources give the same bytes. Byte 3 holds the flags, bytes 4-7 the time.
for gz in "$page" "$doc/changelog.gz"; do
  header=$(od -An -tx1 -N8 "$gz" | tr -d ' \n')
  [ "${header:0:6}" = 1f8b08 ] || fail "$gz: not gzip ($header)"
  [ "${header:6:10}" = 0000000000 ] || fail "$gz: name or time stamp stored in the gzip header ($header)"
done
zcat "$doc/changelog.gz" >"$work/changelog"
[ "$(dpkg-parsechangelog -l "$work/changelog" -S Version)" = "$version" ] ||
  fail "the newest changelog entry is not $version"
cmp -s "$example" "$repo/examples/kelvane_agent_plugin_cfg.json" ||
  fail "packaged example configuration differs from examples/"
for unit in kelvane-plugin.socket kelvane-plugin@.service; do
  cmp -s "$units/$unit" "$repo/examples/systemd/$unit" || fail "packaged unit $unit differs from examples/systemd/"
done
# The shipped example holds only members that do something here.
python3 - "$example" <<'PY' || fail "the example configuration sets members without effect: $(cat "$example")"
import json, sys
assert not {"MaxLogFileSizeInMB", "OldLogFileToKeep"} & set(json.load(open(sys.argv[1])))
PY

# Hardened as Debian's own executables are: hardening-check on the packaged
# executable, with no check left out, sees a position-independent executable
# with read-only relocations bound at start-up, stack protector, fortified
# functions and stack-clash probes. Control-flow protection (amd64's IBT and
# shadow stack) cannot pass where the release's own start files are not
# marked for it: the linker marks an executable only when every input is,
# and Debian 12's Scrt1.o, crti.o, crtn.o and libc_nonshared.a are not
# (ld -z cet-report=warning names those four and nothing of the plug-in's;
# /bin/true fails the check alike). That one check is let pass only when the
# compiler's Scrt1.o indeed lacks the marking; the plug-in's own objects must
# carry it in any case (below).
hardening-check "$exe" >"$work/hardening" 2>&1
hardening_rc=$?
cat "$work/hardening"
if [ "$hardening_rc" != 0 ]; then
  cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$pkg_build/CMakeCache.txt")
  start_file=$("${cxx:-c++}" -print-file-name=Scrt1.o)
  if [ "$arch" = amd64 ] && ! readelf -n "$start_file" | grep -q 'x86 feature: IBT, SHSTK' &&
    [ "$(grep -c ': no' "$work/hardening")" = 1 ] && grep -q '^ Control flow integrity: no' "$work/hardening"; then
    echo "control-flow protection: not marked, as the release's $start_file is not"
  else
    fail "hardening-check failed"
  fi
fi
for want in "Position Independent Executable: yes" "Read-only relocations: yes" "Immediate binding: yes" \
  "Stack protected: yes" "Stack clash protection: yes"; do
  grep -qF "$want" "$work/hardening" || fail "hardening-check does not say $want"
done
core=$pkg_build/libkelvane_core.a
nm -u "$core" >"$work/core-undefined" 2>/dev/null || fail "nm $core"
grep -qx ' *U __stack_chk_fail' "$work/core-undefined" || fail "the plug-in's objects are not stack-protected"
grep -qE '^ *U __[a-z0-9_]+_chk$' "$work/core-undefined" || fail "the plug-in's objects call no fortified function"
if [ "$arch" = amd64 ]; then
  objects=$(readelf -h "$core" | grep -c 'ELF Header')
  marked=$(readelf -n "$core" | grep -c 'x86 feature: IBT, SHSTK')
  [ "$objects" -gt 0 ] && [ "$marked" = "$objects" ] ||
    fail "control-flow protection: $marked of the plug-in's $objects objects are marked for it"
fi

# The installed executable, set up the way the Install section of the README
# describes: the configuration in its own directory, checksum file beside it.
etc=$work/etc/kelvane
mkdir -p "$etc"
cp "$example" "$etc/"
cfg=$etc/kelvane_agent_plugin_cfg.json
# run <stdin file> <args...>: output in $work/out and $work/err, status in rc
run() {
  local input=$1
  shift
  (cd "$work" && PATH="$fixtures/bin:$PATH" HOST_VAR="$fixtures/host" TZ=UTC \
    timeout 30 "$exe" "$@" <"$input" >"$work/out" 2>"$work/err")
  rc=$?
}
printf 'GET /kelvane HTTP/1.1\r\nHost: localhost\r\nX-Request-Id: pkg-1\r\n\r\n' >"$work/state.req"

run "$work/state.req" "$cfg"
[ "$rc" = 0 ] || fail "state: exit status $rc"
python3 - "$work/out" <<'PY' || fail "state: unexpected answer: $(head -c 600 "$work/out")"
import json, sys
raw = open(sys.argv[1], "rb").read()
head, body = raw.split(b"\r\n\r\n", 1)
assert head.split(b"\r\n") == [
    b"HTTP/1.1 200 OK",
    b"Connection: close",
    b"Content-Type: text/json",
    b"Corvexa-Plugin-Broker-Path: /kelvane",
    b"Corvexa-Plugin-Persist-Data: true",
    b"X-Request-Id: pkg-1",
], head
state = json.loads(body)
assert state["uptime"]["systemUptime"] == 3600, state["uptime"]
assert [u["sessionID"] for u in state["loggedOnUsers"]] == ["pts/0", "pts/1", "pts/3"], state
assert state["startupStatus"]["lastBootUpTimeUTC"].startswith("2024-03-05T08:12"), state["startupStatus"]
PY
[ -s "$etc/platform_kelvane_checksum_cfg.json" ] || fail "state: no checksum file beside the configuration"

# Unchanged within the snapshot period: 204 and nothing after the headers.
run "$work/state.req" "$cfg"
printf 'HTTP/1.1 204 No Content\r\nConnection: close\r\nContent-Type: text/json\r\nCorvexa-Plugin-Broker-Path: /kelvane\r\nCorvexa-Plugin-Persist-Data: true\r\nX-Request-Id: pkg-1\r\n\r\n' >"$work/want204"
cmp -s "$work/out" "$work/want204" || fail "second state request: $(od -c "$work/out" | head -10)"

: >"$work/empty"
run "$work/empty" -h
{ [ "$rc" = 0 ] && grep -q '^  Version  *Binary Version Information$' "$work/out"; } ||
  fail "-h: status $rc, $(cat "$work/out")"
# One version: what the executable prints is the packages' version.
[ "$product_version" = "$version" ] || fail "product version $product_version, package version $version"
run "$work/empty" -v
{ [ "$rc" = 0 ] && [ "$(cat "$work/out")" = "kelvane-plugin version $version" ]; } ||
  fail "-v: status $rc, $(cat "$work/out")"
run "$work/empty" Version
[ "$rc" = 0 ] || fail "Version: exit status $rc"
python3 - "$work/out" "$product_version" <<'PY' || fail "Version: $(cat "$work/out")"
import json, re, sys
rec = json.load(open(sys.argv[1]))
assert rec["name"] == "kelvane-plugin" and rec["product_version"] == sys.argv[2], rec
assert rec["file_version"].startswith(sys.argv[2] + "."), rec
assert re.fullmatch(r"[0-9a-f]{40}", rec["build_sha"]), rec["build_sha"]
PY

# A call stack from the stripped copy names functions, files and lines, and
# is the one the unstripped build prints.
run "$work/empty" "$cfg"
cp "$work/out" "$work/stack-installed"
grep -q $'^\tsrc/msgl/listener\\.cpp:[0-9]\\+$' "$work/stack-installed" ||
  fail "empty request: no listener frame with file and line: $(head -c 600 "$work/stack-installed")"
grep -q $'^\t\tmsgl::.*Process' "$work/stack-installed" || fail "empty request: no listener function name"
grep -q $'^\t\tmain$' "$work/stack-installed" || fail "empty request: no main frame"
(cd "$work" && timeout 30 "$exe_built" "$cfg" <"$work/empty" >"$work/stack-build" 2>/dev/null)
cmp -s "$work/stack-installed" "$work/stack-build" || {
  fail "the installed and the unstripped executable print different call stacks"
  diff "$work/stack-build" "$work/stack-installed" | head -20 >&2
}

# The manual page: no warnings at 80 columns, every section and every
# configuration member of the source.
MANWIDTH=80 timeout 60 man --warnings -l "$page" >"$work/man.txt" 2>"$work/man.err"
[ -s "$work/man.err" ] && fail "man --warnings: $(cat "$work/man.err")"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS PROTOCOL ROUTES RESPONSE CONFIGURATION FILES ENVIRONMENT \
  SIGNALS "EXIT STATUS" DIAGNOSTICS EXAMPLES "CONTAINER DEPLOYMENT" "SEE ALSO"; do
  grep -q "^$section\$" "$work/man.txt" || fail "manual page: no section $section"
done
members=$(sed -n '/Describe<model::KvanePluginConfig>::Fields/,/^}/p' "$repo/src/config/cfg_fields.cpp" |
  grep -o 'Field::[A-Za-z]*("[A-Za-z]*"' | sed 's/.*("\(.*\)"/\1/')
[ -n "$members" ] || fail "no configuration members found in src/config/cfg_fields.cpp"
for m in $members kelvaneCollection kelvaneUptime Content-Type Corvexa-Plugin-Broker-Path \
  Corvexa-Plugin-Persist-Data Corvexa-Plugin-Error-Code X-Request-Id HOST_VAR HOST_RUN HOST_ETC HOST_PROC \
  platform_kelvane_checksum_cfg.json kelvane_agent_plugin_cfg.json; do
  grep -q -- "$m" "$work/man.txt" || fail "manual page does not mention $m"
done
grep -q "^kelvane-plugin $version  " "$work/man.txt" || fail "manual page footer does not carry $version"

# Every example of the packaged page, as printed, with the packaged executable
# (manual_test.sh says SKIPPED and exits 77 when not run as root).
# The set-up is the packaged postinst's.
dpkg-deb -e "$deb" "$work/control" || fail "dpkg-deb -e"
bash "$here/manual_test.sh" "$exe" "$page" "$example" "$work/control/postinst"
case $? in 0 | 77) ;; *) fail "the manual page's examples (manual_test.sh)" ;; esac

# Installed with dpkg into a scratch root, without documentation (dpkg's
# path-exclude=/usr/share/doc/*, as minimal images have it): the maintainer
# scripts run there (DPKG_ROOT) and set the plug-in up, disabled. The host's
# own users and package database are never touched.
new_dpkg_root() {
  mkdir -p "$1/var/lib/dpkg/info" "$1/var/lib/dpkg/updates" "$1/etc" "$1/usr/lib/systemd"
  : >"$1/var/lib/dpkg/status"
  # The system's units, for systemd-analyze verify and systemctl --root.
  cp -a /usr/lib/systemd/system "$1/usr/lib/systemd/"
}
dpkg_in() { timeout 120 dpkg --root="$1" --force-script-chrootless --force-depends --log=/dev/null "${@:2}"; }
owner_mode() { stat -c '%u:%g %a' "$1" 2>&1; }
unit_links() { find "$1/etc" -type l -name 'kelvane-plugin*' 2>/dev/null; }
if [ "$(id -u)" != 0 ]; then
  echo "dpkg install checks: SKIPPED (dpkg --root needs root to give files to the package's user)"
else
  droot=$work/dpkg-root
  new_dpkg_root "$droot"
  if dpkg_in "$droot" --path-exclude='/usr/share/doc/*' -i "$deb" >"$work/dpkg.log" 2>&1; then
    ids=$(awk -F: '$1 == "_kelvane" { print $3 ":" $4 }' "$droot/etc/passwd")
    [ -n "$ids" ] && grep -q "^_kelvane:x:${ids#*:}:" "$droot/etc/group" ||
      fail "dpkg -i: no system user and group _kelvane: $(cat "$droot/etc/passwd" "$droot/etc/group" 2>&1)"
    same "/etc/kelvane after install" "$(owner_mode "$droot/etc/kelvane")" "$ids 2775"
    same "the copied configuration" "$(owner_mode "$droot/etc/kelvane/kelvane_agent_plugin_cfg.json")" "$ids 664"
    cmp -s "$droot/etc/kelvane/kelvane_agent_plugin_cfg.json" "$example" ||
      fail "the configuration in /etc/kelvane is not the example"
    [ -e "$droot/usr/share/doc/kelvane-plugin/README.operators" ] && fail "path-exclude kept the documentation"
    [ -z "$(unit_links "$droot")" ] || fail "enabled after install: $(unit_links "$droot")"
    verify=$(timeout 60 systemd-analyze verify --man=no --root="$droot" kelvane-plugin.socket \
      kelvane-plugin@.service 2>&1) || fail "systemd-analyze verify on the installed units: $verify"
    [ -z "$verify" ] || fail "systemd-analyze verify on the installed units: $verify"
    # Enabled as the operator's guide says; removal takes that back and keeps
    # /etc/kelvane, purge removes it.
    systemctl --root="$droot" enable kelvane-plugin.socket >/dev/null 2>&1
    [ -n "$(unit_links "$droot")" ] || fail "systemctl --root enable made no link"
    dpkg_in "$droot" -r kelvane-plugin >>"$work/dpkg.log" 2>&1 || fail "dpkg -r: $(cat "$work/dpkg.log")"
    [ -z "$(unit_links "$droot")" ] || fail "still enabled after removal: $(unit_links "$droot")"
    [ -f "$droot/etc/kelvane/kelvane_agent_plugin_cfg.json" ] || fail "dpkg -r removed the configuration"
    dpkg_in "$droot" -P kelvane-plugin >>"$work/dpkg.log" 2>&1 || fail "dpkg -P: $(cat "$work/dpkg.log")"
    [ -e "$droot/etc/kelvane" ] && fail "dpkg -P left /etc/kelvane: $(ls -la "$droot/etc/kelvane")"
  else
    fail "dpkg -i into $droot: $(cat "$work/dpkg.log")"
  fi

  # An /etc/kelvane set up by hand for another user (as 1.0.0's guide had the
  # agent's user own it) keeps its owner, mode and configuration; the file
  # that masks the package's tmpfiles.d line goes with a purge.
  hand=$work/dpkg-root-by-hand
  new_dpkg_root "$hand"
  install -d -o 65534 -g 65534 -m 0755 "$hand/etc/kelvane"
  printf '{"logLevel": "DEBUG"}\n' | install -o 65534 -g 65534 -m 0644 /dev/stdin \
    "$hand/etc/kelvane/kelvane_agent_plugin_cfg.json"
  if dpkg_in "$hand" -i "$deb" >"$work/dpkg-hand.log" 2>&1; then
    same "a hand-made /etc/kelvane" "$(owner_mode "$hand/etc/kelvane")" "65534:65534 755"
    same "its configuration" "$(owner_mode "$hand/etc/kelvane/kelvane_agent_plugin_cfg.json") $(cat \
      "$hand/etc/kelvane/kelvane_agent_plugin_cfg.json")" '65534:65534 644 {"logLevel": "DEBUG"}'
    [ -f "$hand/etc/tmpfiles.d/kelvane-plugin.conf" ] || fail "no mask for the package's tmpfiles.d line"
    timeout 60 systemd-tmpfiles --root="$hand" --create kelvane-plugin.conf >/dev/null 2>&1
    same "a hand-made /etc/kelvane after a boot's tmpfiles run" "$(owner_mode "$hand/etc/kelvane")" "65534:65534 755"
    dpkg_in "$hand" -P kelvane-plugin >>"$work/dpkg-hand.log" 2>&1 || fail "dpkg -P: $(cat "$work/dpkg-hand.log")"
    [ -e "$hand/etc/tmpfiles.d/kelvane-plugin.conf" ] && fail "dpkg -P left the tmpfiles.d mask"
  else
    fail "dpkg -i into $hand: $(cat "$work/dpkg-hand.log")"
  fi
fi

# The .rpm: the same files with the same modes and owners as the .deb but
# for the lintian overrides, the static executable, the packages of the
# commands as its dependencies (no library: the executable is static) and no
# provides but its own name (rpm adds one with the architecture).
machine=$(uname -m)
[ "$(basename "$rpm")" = "kelvane-plugin-${version}-1.${machine}.rpm" ] || fail "rpm file name: $rpm"
[ -f "$rpm" ] || {
  fail "no .rpm at '$rpm'"
  finish
}
echo "rpm: $rpm"
echo "rpm size: $(stat -c %s "$rpm") bytes"
rpmq() { rpm -qp --nosignature "$@" "$rpm" 2>/dev/null; }
[ "$(rpmq --qf '%{NAME} %{VERSION} %{RELEASE} %{ARCH}')" = "kelvane-plugin $version 1 $machine" ] ||
  fail "rpm name, version, release, arch: $(rpmq --qf '%{NAME} %{VERSION} %{RELEASE} %{ARCH}')"
[ -n "$(rpmq --qf '%{SUMMARY}')" ] || fail "rpm: no summary"
[ "$(rpmq --qf '%{DESCRIPTION}' | wc -l)" -gt 3 ] || fail "rpm: no long description"
rpmq --requires | grep -v '^rpmlib(' | sort -u >"$work/rpm-requires"
# /bin/sh runs the scriptlets (rpm adds it for each).
printf '%s\n' /bin/sh bash coreutils procps-ng util-linux >"$work/want-rpm-requires"
diff "$work/want-rpm-requires" "$work/rpm-requires" >&2 ||
  fail "rpm requires other than the packages of the commands it runs (- expected, + packaged)"
[ "$(rpmq --qf '%{GROUP}')" = Applications/System ] || fail "rpm group: $(rpmq --qf '%{GROUP}')"
[ "$(rpmq --qf '%{PREFIXES}')" = "(none)" ] || fail "rpm is relocatable: $(rpmq --qf '%{PREFIXES}')"
[ "$(rpmq --licensefiles)" = /usr/share/doc/kelvane-plugin/copyright ] ||
  fail "rpm licence files: $(rpmq --licensefiles)"
# The changelog is packaging/changelog's, entry for entry, newest first.
rpmq --changelog >"$work/rpm-changelog"
dpkg-parsechangelog -l "$repo/packaging/changelog" --all --format rfc822 | sed -n 's/^Version: //p' \
  >"$work/want-changelog-versions"
sed -n 's/^\* .* - \([^ ]*\)-1$/\1/p' "$work/rpm-changelog" >"$work/rpm-changelog-versions"
diff "$work/want-changelog-versions" "$work/rpm-changelog-versions" >&2 ||
  fail "rpm changelog entries differ from packaging/changelog (- expected, + packaged)"
want_head="* $(LC_ALL=C date -u -d "@$(dpkg-parsechangelog -l "$repo/packaging/changelog" -S Timestamp)" '+%a %b %d %Y') $(dpkg-parsechangelog -l "$repo/packaging/changelog" -S Maintainer) - $version-1"
[ "$(head -n 1 "$work/rpm-changelog")" = "$want_head" ] ||
  fail "rpm changelog starts '$(head -n 1 "$work/rpm-changelog")', want '$want_head'"
grep -qiE 'cpack|2010' "$work/rpm-changelog" && fail "rpm changelog has a placeholder entry: $(cat "$work/rpm-changelog")"
rpmq --provides | grep -vxE "kelvane-plugin(\([a-z0-9_-]+\))? = $version-1" >"$work/rpm-provides"
[ -s "$work/rpm-provides" ] && fail "rpm provides more than its name: $(tr '\n' ' ' <"$work/rpm-provides")"
rpmq --qf '[%{FILEMODES:perms} %{FILEUSERNAME}/%{FILEGROUPNAME} %{FILENAMES}\n]' |
  awk '$1 ~ /^-/ { sub("^/", "", $3); print }' | sort >"$work/rpm-files"
grep -v ' usr/share/lintian/' "$work/want-files" >"$work/want-rpm-files"
diff "$work/want-rpm-files" "$work/rpm-files" >&2 || fail "rpm file list differs (- expected, + packaged)"

rpm_root=$work/rpm-root
mkdir -p "$rpm_root"
if rpm --root "$rpm_root" --initdb >"$work/rpm.log" 2>&1 &&
  rpm --root "$rpm_root" -i --nodeps --nosignature --noscripts "$rpm" >>"$work/rpm.log" 2>&1; then
  rpm_exe=$rpm_root/usr/libexec/kelvane-plugin/kelvane-plugin
  [ "$(rpm --root "$rpm_root" -q kelvane-plugin 2>/dev/null)" = "kelvane-plugin-$version-1.$machine" ] ||
    fail "rpm -q in the scratch root: $(rpm --root "$rpm_root" -q kelvane-plugin 2>&1)"
  # The .rpm carries the static form, stripped as the .deb's executable is.
  cmp -s "$rpm_exe" "$pkg_build/packaging/rpm/kelvane-plugin" || fail "the .rpm does not carry the built static executable"
  file -b "$rpm_exe" | grep -q 'static-pie linked' || fail "the .rpm's executable is not static: $(file -b "$rpm_exe")"
  readelf -SW "$rpm_exe" | grep -q ' \.kelvane_frames ' || fail "the .rpm's executable lost .kelvane_frames"
  # The .rpm's example names wheel, the group of RHEL-family administrators;
  # otherwise it is the .deb's.
  rpm_example=$rpm_root/usr/share/kelvane-plugin/kelvane_agent_plugin_cfg.json
  python3 - "$example" "$rpm_example" <<'PY' || fail "rpm example configuration: $(cat "$rpm_example")"
import json, sys
deb, rpm = (json.load(open(p)) for p in sys.argv[1:3])
assert deb["adminGroups"] == ["sudo"] and rpm["adminGroups"] == ["wheel"], (deb, rpm)
deb["adminGroups"] = rpm["adminGroups"]
assert deb == rpm
PY
  # The files naming the plug-in's user name the RHEL family's "kelvane"
  # where the .deb's name Debian's "_kelvane", and are otherwise the .deb's.
  for f in usr/lib/systemd/system/kelvane-plugin.socket usr/lib/systemd/system/kelvane-plugin@.service \
    usr/lib/sysusers.d/kelvane-plugin.conf usr/lib/tmpfiles.d/kelvane-plugin.conf; do
    grep -q '\b_kelvane\b' "$root/$f" || fail "the .deb's $f does not name _kelvane"
    sed -E 's/(^|[^[:alnum:]_])_kelvane\b/\1kelvane/g' "$root/$f" | cmp -s - "$rpm_root/$f" ||
      fail "the .rpm's $f is not the .deb's with the user kelvane: $(diff "$root/$f" "$rpm_root/$f")"
  done
  # The static executable says what it carries: the C library's version, that
  # a fix of it needs a new .rpm, and where the relink kit is; and the
  # copyright points at no Debian path.
  rpm_doc=$rpm_root/usr/share/doc/kelvane-plugin
  glibc=$(printf '#include <features.h>\n__GLIBC__.__GLIBC_MINOR__\n' | cc -E -P - | tr -d ' \n')
  for f in copyright README.operators; do
    grep -qF "GNU C library $glibc" "$rpm_doc/$f" || fail "the .rpm's $f does not name glibc $glibc"
    grep -qF "kelvane-plugin-relink-<version>-<arch>.tar.gz" "$rpm_doc/$f" || fail "the .rpm's $f names no relink kit"
  done
  grep -q 'needs a new .rpm' "$rpm_doc/copyright" || fail "the .rpm's copyright does not say a glibc fix needs a new .rpm"
  grep -q 'new \.rpm' "$rpm_doc/README.operators" || fail "the .rpm's guide does not say a glibc fix needs a new .rpm"
  grep -nE 'common-licenses|Debian systems|/usr/share/doc/lib' "$rpm_doc/copyright" &&
    fail "the .rpm's copyright points at Debian paths"
  grep -q 'depends on no other package' "$doc/copyright" "$rpm_doc/copyright" &&
    fail "a copyright file says the package depends on nothing"
  # The scriptlets are shell that parses.
  rpmq --scripts >"$work/rpm-scripts"
  for phase in postinstall preuninstall postuninstall; do
    awk -v p="$phase" '$0 ~ "^" p " scriptlet" { on = 1; next } / scriptlet \(using / { on = 0 } on' \
      "$work/rpm-scripts" >"$work/rpm-$phase.sh"
    [ -s "$work/rpm-$phase.sh" ] || fail "rpm: no $phase scriptlet"
    sh -n "$work/rpm-$phase.sh" || fail "rpm: the $phase scriptlet does not parse"
  done
  rm -f "$etc/platform_kelvane_checksum_cfg.json"
  (cd "$work" && PATH="$fixtures/bin:$PATH" HOST_VAR="$fixtures/host" TZ=UTC \
    timeout 30 "$rpm_exe" "$cfg" <"$work/state.req" >"$work/rpm-out" 2>"$work/rpm-err")
  rc=$?
  { [ "$rc" = 0 ] && head -n 1 "$work/rpm-out" | grep -q '^HTTP/1.1 200 OK' &&
    grep -q '"systemUptime": 3600' "$work/rpm-out"; } ||
    fail "installed from the .rpm: status $rc, $(head -c 400 "$work/rpm-out")"
else
  fail "rpm --initdb or -i into $rpm_root: $(cat "$work/rpm.log")"
fi

# Installed without documentation, the package still brings its licence.
nodoc_root=$work/rpm-nodoc-root
mkdir -p "$nodoc_root"
if rpm --root "$nodoc_root" --initdb >"$work/rpm-nodoc.log" 2>&1 &&
  rpm --root "$nodoc_root" -i --nodeps --nosignature --noscripts --excludedocs "$rpm" \
    >>"$work/rpm-nodoc.log" 2>&1; then
  (cd "$nodoc_root" && find . -type f | sed 's|^\./||' | sort) >"$work/nodoc-files"
  grep -qx usr/share/doc/kelvane-plugin/copyright "$work/nodoc-files" ||
    fail "rpm -i --excludedocs left out the licence: $(tr '\n' ' ' <"$work/nodoc-files")"
  grep -qx usr/libexec/kelvane-plugin/kelvane-plugin "$work/nodoc-files" ||
    fail "rpm -i --excludedocs left out the executable"
  grep -q README.operators "$work/nodoc-files" && fail "rpm -i --excludedocs installed the guide"
  for f in usr/share/kelvane-plugin/kelvane_agent_plugin_cfg.json usr/lib/systemd/system/kelvane-plugin.socket \
    usr/lib/systemd/system/kelvane-plugin@.service usr/lib/sysusers.d/kelvane-plugin.conf \
    usr/lib/tmpfiles.d/kelvane-plugin.conf; do
    grep -qx "$f" "$work/nodoc-files" || fail "rpm -i --excludedocs left out $f, which the set-up needs"
  done
else
  fail "rpm -i --excludedocs into $nodoc_root: $(cat "$work/rpm-nodoc.log")"
fi

# The relink kit: a reproducible archive (one top directory, members owned by
# root with the changelog's date) whose relink.sh links an executable that
# answers.
epoch=$(dpkg-parsechangelog -l "$repo/packaging/changelog" -S Timestamp)
kit_name=kelvane-plugin-relink-$version-$arch
[ "$(basename "$kit")" = "$kit_name.tar.gz" ] || fail "relink kit file name: $kit"
if [ -f "$kit" ]; then
  header=$(od -An -tx1 -N8 "$kit" | tr -d ' \n')
  [ "${header:6:10}" = 0000000000 ] || fail "$kit: name or time stamp in the gzip header ($header)"
  tar -tvzf "$kit" --numeric-owner --full-time >"$work/kit-list"
  awk -v top="$kit_name" '$6 != top && index($6, top "/") != 1 { print }' "$work/kit-list" >"$work/kit-stray"
  [ -s "$work/kit-stray" ] && fail "relink kit: members outside $kit_name/: $(cat "$work/kit-stray")"
  awk '$2 != "0/0" { print }' "$work/kit-list" >"$work/kit-owners"
  [ -s "$work/kit-owners" ] && fail "relink kit: members not owned by 0/0: $(head -3 "$work/kit-owners")"
  want_time=$(TZ=UTC date -d "@$epoch" '+%Y-%m-%d %H:%M:%S')
  TZ=UTC tar -tvzf "$kit" --full-time | awk -v t="$want_time" '$4 " " $5 != t { print }' >"$work/kit-times"
  [ -s "$work/kit-times" ] && fail "relink kit: member times other than $want_time: $(head -3 "$work/kit-times")"
  mkdir -p "$work/kit"
  tar -xzf "$kit" -C "$work/kit"
  for f in relink.sh link-line.txt LIBRARIES README lib/libkelvane_core.a; do
    [ -s "$work/kit/$kit_name/$f" ] || fail "relink kit: no $f"
  done
  grep -q ' libc6-dev:\?[a-z0-9]* ' "$work/kit/$kit_name/LIBRARIES" ||
    fail "relink kit: LIBRARIES does not name the C library: $(cat "$work/kit/$kit_name/LIBRARIES")"
  if (cd "$work/kit/$kit_name" && timeout 300 ./relink.sh) >"$work/relink.log" 2>&1; then
    relinked=$work/kit/$kit_name/kelvane-plugin
    printf 'GET /nowhere HTTP/1.1\r\nX-Request-Id: relinked\r\n\r\n' >"$work/nowhere.req"
    (cd "$work" && timeout 30 "$relinked" "$cfg" <"$work/nowhere.req" >"$work/relinked-out" 2>/dev/null)
    [ "$(head -n 1 "$work/relinked-out" | tr -d '\r')" = "HTTP/1.1 404 Not Found" ] ||
      fail "the relinked executable: $(head -c 300 "$work/relinked-out")"
    grep -q $'^X-Request-Id: relinked\r$' "$work/relinked-out" || fail "the relinked executable: no request identifier"
  else
    fail "relink.sh: $(tail -20 "$work/relink.log")"
  fi
else
  fail "no relink kit at '$kit'"
fi

finish
