#!/usr/bin/env python3
"""Checks that every relative link of the project's Markdown resolves.

Usage: scripts/check_links.py [FILE.md ...]
With no argument it checks README.md, CONTRIBUTING.md and docs/*.md.

A link's file (or folder) must exist inside the repository, and its anchor,
when it points into a Markdown file, must name one of that file's headings
the way the repository's web view makes them (lower case, punctuation
dropped, blanks as hyphens, a repeated heading numbered -1, -2, ...).
Links with a scheme (https:, mailto:) are left alone, and so is text inside
code spans and fenced code blocks. Prints one line per broken link,
FILE:LINE: LINK: why, and exits 1 when there is any.
"""
import glob
import os
import re
import sys
import urllib.parse

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
CODE_SPAN = re.compile(r"(`+)(?:(?!\1).)+?\1", re.S)
# [text](dest) and ![alt](dest), the destination optionally in <...> and
# followed by a title; one level of parentheses inside it is allowed.
INLINE = re.compile(r"!?\[(?:[^\[\]]|\[[^\[\]]*\])*\]\(\s*(<[^>\n]*>|(?:[^()\s]|\([^()\s]*\))*)"
                    r"(?:\s+(?:\"[^\"]*\"|'[^']*'|\([^)]*\)))?\s*\)")
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:\s*(<[^>\n]*>|\S+)", re.M)
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:|^//")
HEADING = re.compile(r"^ {0,3}(#{1,6})[ \t]+(.*?)[ \t]*#*[ \t]*$")
HTML_ANCHOR = re.compile(r"<a\s+(?:name|id)=\"([^\"]+)\"", re.I)


def blank_code(text):
    """The text with fenced blocks and code spans blanked, offsets and lines kept."""
    out, fence = [], None
    for line in text.split("\n"):
        m = FENCE.match(line)
        if fence:
            if m and m.group(1)[0] == fence[0] and len(m.group(1)) >= len(fence):
                fence = None
            out.append("")
            continue
        if m:
            fence = m.group(1)
            out.append("")
            continue
        out.append(line)
    text = "\n".join(out)
    return CODE_SPAN.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def slug(heading):
    text = re.sub(r"`([^`]*)`", r"\1", heading)
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", text)  # a link keeps its text
    text = re.sub(r"<[^>]+>", "", text)
    text = text.lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path, cache={}):
    if path not in cache:
        found, seen, fence = set(), {}, None
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for line in text.split("\n"):
            m = FENCE.match(line)
            if fence or m:
                if fence is None:
                    fence = m.group(1)
                elif m and m.group(1)[0] == fence[0] and len(m.group(1)) >= len(fence):
                    fence = None
                continue
            h = HEADING.match(line)
            if h:
                base = slug(h.group(2))
                n = seen.get(base, 0)
                seen[base] = n + 1
                found.add(base if n == 0 else f"{base}-{n}")
            found.update(HTML_ANCHOR.findall(line))
        cache[path] = found
    return cache[path]


def check(md):
    problems = []
    with open(md, encoding="utf-8") as f:
        text = blank_code(f.read())
    links = [(m.start(), m.group(1)) for m in INLINE.finditer(text)]
    links += [(m.start(), m.group(1)) for m in REFERENCE.finditer(text)]
    for offset, dest in sorted(links):
        line = text.count("\n", 0, offset) + 1
        where = f"{os.path.relpath(md, ROOT)}:{line}: {dest}"
        if dest.startswith("<") and dest.endswith(">"):
            dest = dest[1:-1]
        if not dest:
            problems.append(f"{where}: empty link")
            continue
        if SCHEME.match(dest):
            continue
        path, _, anchor = dest.partition("#")
        path = urllib.parse.unquote(path.split("?", 1)[0])
        if path.startswith("/"):
            target = os.path.join(ROOT, path.lstrip("/"))
        elif path:
            target = os.path.join(os.path.dirname(md), path)
        else:
            target = md
        target = os.path.realpath(target)
        if os.path.commonpath([ROOT, target]) != ROOT:
            problems.append(f"{where}: leaves the repository")
            continue
        if not os.path.exists(target):
            problems.append(f"{where}: no such file")
            continue
        if anchor and target.endswith(".md") and os.path.isfile(target):
            if urllib.parse.unquote(anchor) not in anchors(target):
                problems.append(f"{where}: no heading makes the anchor #{anchor}")
    return problems


def main(argv):
    if argv:
        files = [os.path.abspath(a) for a in argv]
    else:
        files = [os.path.join(ROOT, n) for n in ("README.md", "CONTRIBUTING.md")]
        files += sorted(glob.glob(os.path.join(ROOT, "docs", "*.md")))
    problems = []
    for md in files:
        if not os.path.isfile(md):
            problems.append(f"{os.path.relpath(md, ROOT)}: no such file")
            continue
        problems += check(os.path.realpath(md))
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"check_links: {len(problems)} broken link(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
