#!/usr/bin/env python3
"""Writes the .rpm's %changelog from packaging/changelog (Debian's form).

Usage: rpm_changelog.py DEBIAN_CHANGELOG RELEASE OUTPUT

Each entry, newest first, becomes
    * Wed Dec 16 2026 Name <address> - VERSION-RELEASE
    - first change
      its continuation line
Entries keep their order, their author and their date; nothing else is
added. Debian's "[ Name ]" lines, which group an entry's changes by who made
them, have no counterpart in rpm's form and are left out. A file with no entry, or an entry without its closing " -- " line,
fails: the .rpm must not fall back to a changelog of its own.
"""
import email.utils
import re
import sys

HEADER = re.compile(r"^(\S+) \(([^)\s]+)\) [^;]+; .*$")
TRAILER = re.compile(r"^ -- (.+ <[^>]+>)  (.+)$")
GROUP = re.compile(r"^\s+\[ .* \]$")


def entries(lines):
    entry = None
    for number, line in enumerate(lines, 1):
        line = line.rstrip("\n")
        if entry is None:
            if not line.strip():
                continue
            match = HEADER.match(line)
            if not match:
                raise ValueError(f"line {number}: not an entry heading: {line!r}")
            entry = {"version": match.group(2), "changes": []}
            continue
        match = TRAILER.match(line)
        if match:
            entry["author"] = match.group(1)
            entry["date"] = email.utils.parsedate_to_datetime(match.group(2))
            yield entry
            entry = None
        elif line.strip() and not GROUP.match(line):
            entry["changes"].append(line)
    if entry is not None:
        raise ValueError(f"entry {entry['version']} has no ' -- ' line")


def rpm_entry(entry, release):
    date = entry["date"].strftime("%a %b %d %Y")
    out = [f"* {date} {entry['author']} - {entry['version']}-{release}"]
    for change in entry["changes"]:
        text = change.strip()
        if text.startswith("* "):
            out.append("- " + text[2:])
        else:
            out.append("  " + text)
    return "\n".join(out)


def main():
    source, release, target = sys.argv[1:4]
    with open(source, encoding="utf-8") as f:
        found = [rpm_entry(e, release) for e in entries(f)]
    if not found:
        raise SystemExit(f"{source}: no changelog entry")
    with open(target, "w", encoding="utf-8") as f:
        f.write("\n\n".join(found) + "\n")


if __name__ == "__main__":
    main()
