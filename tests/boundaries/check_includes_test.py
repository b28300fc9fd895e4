#!/usr/bin/env python3
"""The boundary check on tiny trees: it passes a clean one and fails each kind of fault."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_includes  # noqa: E402


class TinyTree:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="boundaries-")

    def write(self, path, *includes):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write("#pragma once\n")
            for inc in includes:
                f.write('#include "%s"\n' % inc)
            f.write("#include <vector>\n")

    def faults(self):
        return check_includes.check(self.root)

    def remove(self):
        shutil.rmtree(self.root)


class CheckIncludes(unittest.TestCase):
    def setUp(self):
        self.tree = TinyTree()
        t = self.tree
        t.write("play/engine/include/Api.h")
        t.write("play/engine/core/Clock.h")
        t.write("play/engine/stream/Render.h", "core/Clock.h", "Api.h")
        t.write("play/engine/record/Writer.h", "core/Clock.h")
        t.write("play/engine/Library.cpp", "stream/Render.h", "record/Writer.h")
        t.write("play/engine/tests/any_test.cpp", "stream/Render.h", "Library.cpp")
        t.write("app/window/Window.h", "Api.h", "widgets/Button.h")
        t.write("app/widgets/Button.h")

    def tearDown(self):
        self.tree.remove()

    def test_clean_tree_passes(self):
        self.assertEqual(self.tree.faults(), [])
        self.assertEqual(check_includes.main(["--root", self.tree.root]), 0)

    def test_two_folders_including_each_other_fail(self):
        self.tree.write("play/engine/record/Writer.h", "core/Clock.h", "stream/Render.h")
        self.tree.write("play/engine/stream/Render.h", "core/Clock.h", "record/Writer.h")
        faults = self.tree.faults()
        self.assertEqual(len(faults), 1, faults)
        self.assertIn("record, stream include each other in a circle", faults[0])
        self.assertEqual(check_includes.main(["--root", self.tree.root]), 1)

    def test_longer_circle_fails(self):
        self.tree.write("play/engine/core/Clock.h", "record/Writer.h")
        self.tree.write("play/engine/record/Writer.h", "stream/Render.h")
        faults = self.tree.faults()
        self.assertEqual(len(faults), 1, faults)
        self.assertIn("core, record, stream include each other", faults[0])

    def test_tests_may_reach_inside_without_a_circle(self):
        self.tree.write("play/engine/stream/tests/render_test.cpp", "record/Writer.h", "Library.cpp")
        self.tree.write("play/engine/record/tests/writer_test.cpp", "stream/Render.h")
        self.assertEqual(self.tree.faults(), [])

    def test_application_including_a_private_engine_header_fails(self):
        self.tree.write("app/window/Window.h", "Api.h", "stream/Render.h")
        faults = self.tree.faults()
        self.assertEqual(len(faults), 1, faults)
        self.assertIn('app/window/Window.h:3: the application includes "stream/Render.h"', faults[0])

    def test_include_that_does_not_name_its_folder_fails(self):
        self.tree.write("play/engine/stream/Pacing.h")
        self.tree.write("play/engine/stream/Render.h", "Pacing.h")
        faults = self.tree.faults()
        self.assertEqual(len(faults), 1, faults)
        self.assertIn('"Pacing.h" does not name its folder (write "stream/Pacing.h")', faults[0])


if __name__ == "__main__":
    unittest.main()
