#!/usr/bin/env python3
"""Every repository path a README names exists.

Reads the README files of the tree (git's list, or a walk when git is not there) and takes
from each the targets of its links and the code spans that look like paths: a span
without spaces that holds a slash, or a bare file name with a source extension
(`install_test.sh`). A span that names something outside the tree is left alone: an
absolute or home path, a variable, a placeholder in angle brackets, a URL, the build
folders (`build/`, `build-*/`) and the install layout under a prefix (`include/...`,
`lib/...`, `P/...`). A path with a slash counts as found when it exists relative to the
README's folder or a folder above it (paths from the root), or to a folder below the
README's (`simrec/live.py` in VQNet/README.md, `sync/` in the row of `shared/`); a bare
file name only in the README's folder or below it. A `*` stands for any text
(`vq_conn/conn_media.*`).

Usage: check_readme_paths.py --root DIR; prints each missing path as FILE:LINE: PATH and
ends with 1 when there is any.
"""

import argparse
import glob
import os
import re
import subprocess
import sys

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
CODE = re.compile(r"`([^`\n]+)`")
# Parts of a span that mean it is not a path in the tree.
OUTSIDE = re.compile(r"[\s<>$~=\"'(){}|;,]")
OUTSIDE_PREFIXES = ("/", "http:", "https:", "mailto:", "#", "-", "build/", "build-", "include/", "lib/", "P/")
SOURCE_NAME = re.compile(r"^[\w.*-]+\.(py|c|cpp|h|sh|cmake|proto|md|qrc|txt)$")


def readmes(root):
    try:
        out = subprocess.run(["git", "-C", root, "ls-files", "*README.md"], check=True,
                             capture_output=True, text=True).stdout.split()
        if out:
            return sorted(out)
    except (OSError, subprocess.CalledProcessError):
        pass
    found = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith(".") and not d.startswith("build")]
        if "README.md" in files:
            found.append(os.path.relpath(os.path.join(folder, "README.md"), root))
    return sorted(found)


def candidates(text):
    """(line, path) pairs of the links and path-like code spans of a README."""
    for number, line in enumerate(text.splitlines(), 1):
        for match in LINK.finditer(line):
            target = match.group(1).split("#", 1)[0]
            if target and not target.startswith(OUTSIDE_PREFIXES):
                yield number, target
        for match in CODE.finditer(line):
            span = match.group(1).strip()
            if OUTSIDE.search(span) or span.startswith(OUTSIDE_PREFIXES):
                continue
            if "/" not in span and not SOURCE_NAME.match(span):
                continue
            if span.startswith("./"):
                span = span[2:]
            yield number, span


def folders_below(root, top):
    """Every folder under `top` (relative to root), `top` included, but build and hidden ones."""
    found = []
    for folder, dirs, _ in os.walk(os.path.join(root, top)):
        dirs[:] = [d for d in dirs if not d.startswith(".") and not d.startswith("build") and d != "__pycache__"]
        found.append(os.path.relpath(folder, root))
    return found


def present(full):
    return bool(glob.glob(full)) if "*" in full else os.path.exists(full)


def exists(root, readme_dir, path, below):
    bases = list(below)
    if "/" in path:
        folder = readme_dir
        while folder not in ("", "."):
            folder = os.path.dirname(folder)
            bases.append(folder)
    return any(present(os.path.join(root, base, path)) for base in bases)


def check(root):
    faults = []
    for readme in readmes(root):
        with open(os.path.join(root, readme), encoding="utf-8") as f:
            text = f.read()
        below = folders_below(root, os.path.dirname(readme))
        for number, path in candidates(text):
            if not exists(root, os.path.dirname(readme), path, below):
                faults.append("%s:%d: %s" % (readme, number, path))
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True)
    args = parser.parse_args()
    faults = check(os.path.abspath(args.root))
    for fault in faults:
        print(fault)
    if faults:
        print("%d path(s) named in READMEs do not exist" % len(faults))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
