#!/usr/bin/env python3
"""The README path check on tiny trees: what it finds missing and what it leaves alone."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_readme_paths  # noqa: E402


class TinyTree(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        for path in ("net/include/Api.h", "net/tests/c_program/prog.c", "net/tests/sim/peer.py",
                     "net/core/conn_media.cpp", "net/core/conn_media.h", "tools/run.sh"):
            self.write(path, "")

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, path, text):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)

    def faults(self, readme, text):
        self.write(readme, text)
        return check_readme_paths.check(self.root)

    def test_cases(self):
        cases = [
            # (README, text, faults expected)
            ("README.md", "See `net/include/Api.h` and [the tool](tools/run.sh).", []),
            ("README.md", "See `net/include/Gone.h`.", ["README.md:1: net/include/Gone.h"]),
            ("README.md", "See [the tool](tools/gone.sh#top).", ["README.md:1: tools/gone.sh"]),
            ("README.md", "Globs: `net/core/conn_media.*`; not `net/core/conn_http.*`.",
             ["README.md:1: net/core/conn_http.*"]),
            # A folder's part named from the row or paragraph that names the folder.
            ("README.md", "| `net/` | tests in `c_program/`, peers in `sim/` |", []),
            # Paths from the root in a README below it, and parts below it.
            ("net/README.md", "The program `net/tests/c_program/prog.c`; the peer `sim/peer.py`.", []),
            # A bare source name must lie in the README's folder or below it.
            ("net/tests/sim/README.md", "Its tests: `prog.c`.", ["net/tests/sim/README.md:1: prog.c"]),
            ("net/tests/README.md", "Its tests: `prog.c`.", []),
            # Not paths of the tree: install layout, build output, absolute, home, variables,
            # placeholders, commands, URLs, runtime files.
            ("README.md", "`include/Lib/Api.h` `lib/<multiarch>/libX.so` `lib/pkgconfig/X.pc` `build/bin/tool` "
                          "`/usr/local` `~/.local/state` `$XDG_STATE_HOME/x/` `python3 -m sim serve` "
                          "[site](https://example.org/a/b) `settings.ini`", []),
        ]
        for readme, text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(self.faults(readme, text), expected)
                os.remove(os.path.join(self.root, readme))


if __name__ == "__main__":
    unittest.main()
