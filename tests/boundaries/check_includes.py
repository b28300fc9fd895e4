#!/usr/bin/env python3
"""Checks the folder boundaries of the tree by its #include "..." lines.

Each library keeps its public C headers in its include/ folder and includes the rest by
folder from its own root ("stream/RenderPacing.h"). The check fails when
  - two folders of one library include each other, directly or around a longer circle;
  - the application, a network library or the shared folder includes a header of another
    library other than a public one (include/) or one of the shared folder (shared/);
  - a file in a subfolder includes a header of its own folder without naming the folder;
  - a folder that must stay apart from another one (the two generations of the
    peer-to-peer library) includes a header of it, even without a circle.
Tests, fuzzers and test doubles are free to reach inside (they link the static cores).

Usage: check_includes.py [--root DIR]   (DIR defaults to the tree this script is in)
Exit status 0 when the tree keeps its boundaries, 1 with one line per fault otherwise.
"""

import argparse
import os
import re
import sys

# The libraries, by their folder under the root; the application is the one whose users
# are people, not programs: it may include the others' public headers only. So may the
# network libraries, which are built and shipped apart from the play library: what they
# need of it sits in its public folders or in the shared folder, whose headers every
# library may include and which itself includes no library's inside.
SHARED = "shared"
LIBRARIES = [SHARED, "play/recordfile", "play/engine", "VQNet", "VQP2PLibrary", "app"]
APPLICATION = "app"
PUBLIC_ONLY = {APPLICATION: "the application", "VQNet": "the network library",
               "VQP2PLibrary": "the peer-to-peer library", SHARED: "the shared folder"}
PUBLIC_FOLDER = "include"
# Folders of one library that never include each other, in either direction: each
# generation of the peer-to-peer library stands on the shared core/ alone.
SEPARATE_FOLDERS = {"VQP2PLibrary": [("v0", "v1")]}
# Folders whose files may reach inside a library.
FREE_FOLDERS = {"tests", "fuzz", "testing", "bench"}
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def library_files(root, lib):
    """(path relative to the library, absolute path) of each source file of `lib`."""
    base = os.path.join(root, lib)
    for folder, dirs, files in os.walk(base):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                full = os.path.join(folder, name)
                yield os.path.relpath(full, base), full


def is_free(rel):
    return any(part in FREE_FOLDERS for part in rel.split(os.sep)[:-1])


def folder_of(rel):
    """The top folder of a file inside its library; "." for the library's own root."""
    parts = rel.split(os.sep)
    return parts[0] if len(parts) > 1 else "."


def resolve(root, lib, rel, text):
    """Where an include of `text` from file `rel` of `lib` lands, as (library, path inside
    it, found next to the including file), or None for a header outside the tree."""
    here = os.path.dirname(os.path.join(root, lib, rel))
    beside = os.path.normpath(os.path.join(here, text))
    if os.path.isfile(beside):
        return lib, os.path.relpath(beside, os.path.join(root, lib)), True
    for candidate in [lib] + [other for other in LIBRARIES if other != lib]:
        for sub in ("", PUBLIC_FOLDER):
            path = os.path.normpath(os.path.join(root, candidate, sub, text))
            if os.path.isfile(path):
                return candidate, os.path.relpath(path, os.path.join(root, candidate)), False
    return None


def find_circles(edges):
    """Groups of two or more folders that reach each other (Tarjan's components)."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []
    counter = [0]

    def visit(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(edges.get(node, ())):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            group = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                group.append(top)
                if top == node:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for node in sorted(edges):
        if node not in index:
            visit(node)
    return groups


def check(root):
    faults = []
    for lib in LIBRARIES:
        if not os.path.isdir(os.path.join(root, lib)):
            continue
        edges, examples = {}, {}
        for rel, full in library_files(root, lib):
            if is_free(rel):
                continue
            src_folder = folder_of(rel)
            with open(full, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    text = m.group(1)
                    where = resolve(root, lib, rel, text)
                    if where is None:
                        continue
                    target_lib, target, beside = where
                    at = "%s/%s:%d" % (lib, rel, number)
                    if target_lib != lib:
                        public = target_lib == SHARED or target.split(os.sep)[0] == PUBLIC_FOLDER
                        if lib in PUBLIC_ONLY and not public:
                            faults.append('%s: %s includes "%s", a header of %s other than '
                                          "its public ones (%s/%s/) and the shared ones (%s/)"
                                          % (at, PUBLIC_ONLY[lib], text, target_lib, target_lib, PUBLIC_FOLDER,
                                             SHARED))
                        continue
                    if beside and src_folder not in (".", PUBLIC_FOLDER) and text != target:
                        faults.append('%s: "%s" does not name its folder (write "%s")' % (at, text, target))
                    dst_folder = folder_of(target)
                    for a, b in SEPARATE_FOLDERS.get(lib, ()):
                        if {src_folder, dst_folder} == {a, b}:
                            faults.append('%s: the folder %s includes "%s" of %s, which it must '
                                          "stay apart from" % (at, src_folder, text, dst_folder))
                    if PUBLIC_FOLDER in (src_folder, dst_folder) or dst_folder == src_folder:
                        continue
                    edges.setdefault(src_folder, set()).add(dst_folder)
                    examples.setdefault((src_folder, dst_folder), '%s includes "%s"' % (at, text))
        for group in find_circles(edges):
            links = [examples[(a, b)] for a in group for b in group if (a, b) in examples]
            faults.append("%s: the folders %s include each other in a circle: %s"
                          % (lib, ", ".join(group), "; ".join(links)))
    return faults


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", default=os.path.normpath(os.path.join(os.path.dirname(__file__), "..", "..")))
    args = parser.parse_args(argv)
    faults = check(args.root)
    for fault in faults:
        print(fault)
    if faults:
        print("%d boundary fault(s)" % len(faults))
        return 1
    print("folder boundaries kept")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
