#!/usr/bin/env bash
# The state route over the machine's own who, last, cat and uptime (no stubs)
# reading login records that the real utmpdump wrote. The records sit in
# tmpfs mounts over /run and /var/log inside a private mount namespace, so the
# machine's own records are neither read nor touched. The agent's locale
# (C, C.UTF-8, de_DE.UTF-8, fr_FR.UTF-8) and time zone (UTC, Europe/Berlin)
# are crossed with three histories (full, rotated without a reboot, empty),
# each under three variants of utmp and configuration (see
# tests/fixtures/real_tools/records.py, which also states the expectation
# from the records alone). Prints the matrix, locale x zone x history.
# Needs root (mount namespace) and the packages of scripts/deps.sh.
# Usage: real_tools_test.sh <kelvane-plugin>
set -uo pipefail
exe=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
records=$(cd "$here/../fixtures/real_tools" && pwd)/records.py

if [ "${KELVANE_PRIVATE_MOUNTS:-}" != 1 ]; then
  source "$here/check_lib.sh"
  private_mounts_or_skip real_tools 0
  KELVANE_PRIVATE_MOUNTS=1 exec unshare --mount --propagation private bash "$0" "$exe"
fi

source "$(dirname "$0")/check_lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Private login records. /var/run is a link to /run on current systems; where
# it is a directory of its own it gets its own mount. Nothing is written
# before both places are known to be private tmpfs mounts.
mount -t tmpfs -o size=4m,mode=0755 kelvane-run /run || { echo "FAIL: mount /run" >&2; exit 1; }
if ! [ /var/run -ef /run ]; then
  mount -t tmpfs -o size=4m,mode=0755 kelvane-varrun /var/run ||
    { echo "FAIL: mount /var/run" >&2; exit 1; }
fi
mount -t tmpfs -o size=4m,mode=0755 kelvane-log /var/log || { echo "FAIL: mount /var/log" >&2; exit 1; }
for dir in /var/run /var/log; do
  [ "$(stat -f -c %T "$dir/")" = tmpfs ] || { echo "FAIL: $dir is not the private tmpfs" >&2; exit 1; }
done
utmp=/var/run/utmp
wtmp=/var/log/wtmp

# Locales missing from the machine are built into a private directory.
for loc in de_DE fr_FR; do
  if ! locale -a 2>/dev/null | grep -qix "$loc.utf-\?8"; then
    mkdir -p "$work/locales"
    localedef -i "$loc" -f UTF-8 "$work/locales/$loc.UTF-8" 2>/dev/null ||
      fail "cannot build locale $loc.UTF-8"
    export LOCPATH=$work/locales
  fi
done
[ -f /usr/share/zoneinfo/Europe/Berlin ] || fail "no zone Europe/Berlin (tzdata)"

# Every case's records, written once by the real utmpdump; load puts one
# case in place and leaves its directory in $case.
mkdir -p "$work/cases"
cases=$(python3 "$records" cases "$work/cases") || { echo "FAIL: cannot write the records" >&2; exit 1; }
for name in $cases; do
  utmpdump -r <"$work/cases/$name/wtmp.txt" >"$work/cases/$name/wtmp" 2>/dev/null &&
    utmpdump -r <"$work/cases/$name/utmp.txt" >"$work/cases/$name/utmp" 2>/dev/null ||
    { echo "FAIL: utmpdump -r of $name" >&2; exit 1; }
done
load() { # load <history> <variant>
  case=$work/cases/$1.$2
  cp "$case/wtmp" "$wtmp" && cp "$case/utmp" "$utmp"
}

# The translated outputs the matrix is about must really occur here, or the
# translated cells would prove nothing.
n=0
load full booted || fail "cannot put the records in place"
de_last=$(LC_ALL=de_DE.UTF-8 LANGUAGE=de last 2>&1)
grep -q '^wtmp beginnt ' <<<"$de_last" || fail "German last prints no translated closing line: $de_last"
fr_last=$(LC_ALL=fr_FR.UTF-8 LANGUAGE=fr last 2>&1)
grep -q '^wtmp commence ' <<<"$fr_last" || fail "French last prints no translated closing line: $fr_last"
de_who=$(LC_ALL=de_DE.UTF-8 LANGUAGE=de who -b 2>&1)
grep -q 'Systemstart' <<<"$de_who" || fail "German who -b is not translated: $de_who"
# What who -b prints with and without a boot record, in the C locale (month
# name, no year) and in C.UTF-8 (ISO date, minutes).
c_who=$(LC_ALL=C TZ=UTC who -b)
[[ "$c_who" =~ ^\ *system\ boot\ +Jul\ 15\ 06:30$ ]] || fail "C who -b: '$c_who'"
cutf8_who=$(LC_ALL=C.UTF-8 TZ=UTC who -b)
[[ "$cutf8_who" =~ ^\ *system\ boot\ +2024-07-15\ 06:30$ ]] || fail "C.UTF-8 who -b: '$cutf8_who'"
load full bare || fail "cannot put the records in place"
[ -z "$(LC_ALL=C.UTF-8 who -b)" ] || fail "who -b without a boot record: '$(LC_ALL=C.UTF-8 who -b)'"

# The agent's environment: nothing from this shell but what is named here.
# language <locale>: the LANGUAGE list an agent in that locale would carry.
language() {
  case $1 in
    de_*) echo de:fr ;;
    fr_*) echo fr:de ;;
    *) echo "" ;;
  esac
}
run_plugin() { # run_plugin <locale> <zone> <output>: response in <output>, log in <output>.log
  local loc=$1 zone=$2 out=$3 lang
  lang=$(language "$loc")
  printf '{"SendSnapshotInSeconds": 0, "bootTimeFromKernel": %s}\n' "$(<"$case/kernel")" \
    >"$work/run/cfg.json"
  rm -f "$work/run/platform_kelvane_checksum_cfg.json"
  local agent_env=(PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin HOME="$work/run" TZ="$zone"
    LANG="$loc" LC_ALL="$loc" HOST_PROC="$case/proc")
  [ -n "$lang" ] && agent_env+=(LANGUAGE="$lang")
  [ -n "${LOCPATH:-}" ] && agent_env+=(LOCPATH="$LOCPATH")
  local v
  for v in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
    [ -n "${!v:-}" ] && agent_env+=("$v=${!v}")
  done
  printf 'GET /kelvane HTTP/1.1\r\nX-Request-Id: real-tools\r\n\r\n' |
    (cd "$work/run" && env -i "${agent_env[@]}" timeout 60 "$exe" "$work/run/cfg.json" >"$out" 2>"$out.log")
  local rc=$?
  [ $rc = 0 ] || fail "$out: exit status $rc (124: still running after 60 s)"
  if grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' "$out.log"; then
    fail "$out: sanitizer report: $(grep -m3 -E 'ERROR: |runtime error:' "$out.log")"
  fi
}

locales=(C C.UTF-8 de_DE.UTF-8 fr_FR.UTF-8)
zones=(UTC Europe/Berlin)
histories=(full rotated empty)
variants=(booted bare kernel)
mkdir -p "$work/run" "$work/responses"
: >"$work/list"
for loc in "${locales[@]}"; do
  for zone in "${zones[@]}"; do
    for history in "${histories[@]}"; do
      for variant in "${variants[@]}"; do
        load "$history" "$variant" || { fail "cannot put $history.$variant in place"; continue; }
        label="$loc|$zone|$history|$variant"
        out=$work/responses/$((++n))
        run_plugin "$loc" "$zone" "$out"
        echo "$label $case/expected.json $out" >>"$work/list"
      done
    done
  done
done

# One line per cell of the matrix: pass when every variant passed.
results=$(python3 "$records" check "$work/list")
printf '%-12s %-14s %-8s %s\n' locale zone history result
for loc in "${locales[@]}"; do
  for zone in "${zones[@]}"; do
    for history in "${histories[@]}"; do
      verdict=pass
      while read -r label rest; do
        [ "$rest" = pass ] && continue
        fail "${label//|/ }: ${rest#FAIL: }"
        verdict=FAIL
      done < <(grep -F "$loc|$zone|$history|" <<<"$results")
      [ "$(grep -cF "$loc|$zone|$history|" <<<"$results")" = "${#variants[@]}" ] ||
        { fail "$loc $zone $history: not every variant ran"; verdict=FAIL; }
      printf '%-12s %-14s %-8s %s\n' "$loc" "$zone" "$history" "$verdict"
    done
  done
done
if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "real tools: all checks passed"
