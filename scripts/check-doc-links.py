#!/usr/bin/env python3
"""Checks that the Markdown documents of a folder link only to what the
folder holds, as an installed or unpacked copy must: every relative link
([text](target), ![picture](target)) of every *.md file under DIR leads to
a file or folder under DIR, and a #fragment to a heading of the document it
names. Links with a scheme (https:, mailto:) are not followed; code blocks
and code spans are not read.
  scripts/check-doc-links.py DIR
Prints each broken link and exits 1 if there is one."""
import pathlib
import re
import sys


def without_code(text):
    text = re.sub(r"^```.*?^```[ \t]*$", "", text, flags=re.S | re.M)
    return re.sub(r"`[^`\n]*`", "", text)


def anchors(path):
    """The fragments a Markdown document's headings give, as forges make them."""
    slugs = set()
    for line in without_code(path.read_text()).splitlines():
        heading = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if heading:
            slug = re.sub(r"[^\w\- ]", "", heading.group(1).lower())
            slugs.add(slug.replace(" ", "-"))
    return slugs


def broken_links(folder):
    folder = folder.resolve()
    broken = []
    for doc in sorted(folder.rglob("*.md")):
        for target in re.findall(r"\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)", without_code(doc.read_text())):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target, re.I):
                continue
            name, _, fragment = target.partition("#")
            linked = (doc.parent / name).resolve() if name else doc
            where = f"{doc.relative_to(folder)}: ({target})"
            if linked != folder and folder not in linked.parents:
                broken.append(f"{where} leads out of {folder}")
            elif not linked.exists():
                broken.append(f"{where} leads to {linked.relative_to(folder)}, which is not there")
            elif fragment and linked.suffix == ".md" and fragment not in anchors(linked):
                broken.append(f"{where}: {linked.relative_to(folder)} has no heading #{fragment}")
    return broken


if __name__ == "__main__":
    if len(sys.argv) != 2 or not pathlib.Path(sys.argv[1]).is_dir():
        sys.exit("usage: check-doc-links.py DIR")
    found = broken_links(pathlib.Path(sys.argv[1]))
    for line in found:
        print(f"broken link: {line}", file=sys.stderr)
    sys.exit(1 if found else 0)
