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
        t.write("VQNet/include/Net.h")
        t.write("VQNet/conn/Login.h", "common/Codec.h", "Api.h", "sync/Event.h")
        t.write("shared/sync/Event.h")
        t.write("play/engine/core/Timer.h", "core/Clock.h", "sync/Event.h")
        t.write("VQNet/common/Codec.h")
        t.write("VQNet/preview/Preview.cpp", "conn/Login.h", "common/Codec.h", "Net.h")
        t.write("VQNet/entries/preview_entries.cpp", "preview/Preview.cpp", "Net.h")
        t.write("VQNet/tests/preview_test.cpp", "stream/Render.h", "entries/preview_entries.cpp")
        t.write("VQP2PLibrary/include/p2p.h")
        t.write("VQP2PLibrary/core/Buffer.h", "sync/Event.h")
        t.write("VQP2PLibrary/v1/session/Stun.h", "core/Buffer.h", "p2p.h")
        t.write("VQP2PLibrary/v0/punch/Punch.h", "core/Buffer.h")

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

    def test_network_folders_including_each_other_fail(self):
        self.tree.write("VQNet/conn/Login.h", "common/Codec.h", "preview/Preview.cpp")
        faults = self.tree.faults()
        self.assertEqual(len(faults), 1, faults)
        self.assertIn("VQNet: the folders conn, preview include each other in a circle", faults[0])
        self.assertEqual(check_includes.main(["--root", self.tree.root]), 1)

    def test_network_circle_through_the_entries_fails(self):
        self.tree.write("VQNet/common/Codec.h", "entries/preview_entries.cpp")
        faults = self.tree.faults()
        self.assertEqual(len(faults), 1, faults)
        self.assertIn("common, conn, entries, preview include each other", faults[0])

    def test_peer_to_peer_folders_including_each_other_fail(self):
        self.tree.write("VQP2PLibrary/core/Buffer.h", "sync/Event.h", "v1/session/Stun.h")
        faults = self.tree.faults()
        self.assertEqual(len(faults), 1, faults)
        self.assertIn("VQP2PLibrary: the folders core, v1 include each other in a circle", faults[0])
        self.assertEqual(check_includes.main(["--root", self.tree.root]), 1)

    def test_one_generation_including_the_other_fails(self):
        # One way only, no circle: still a fault, in either direction.
        cases = [("VQP2PLibrary/v1/session/Stun.h", ["core/Buffer.h", "p2p.h"], "v0/punch/Punch.h", 4, "v1", "v0"),
                 ("VQP2PLibrary/v0/punch/Punch.h", ["core/Buffer.h"], "v1/session/Stun.h", 3, "v0", "v1")]
        for path, kept, other, line, here, there in cases:
            with self.subTest(path=path):
                self.tree.write(path, *(kept + [other]))
                faults = self.tree.faults()
                self.assertEqual(len(faults), 1, faults)
                self.assertIn('%s:%d: the folder %s includes "%s" of %s' % (path, line, here, other, there),
                              faults[0])
                self.assertEqual(check_includes.main(["--root", self.tree.root]), 1)
                self.tree.write(path, *kept)

    def test_network_libraries_including_a_private_play_header_fail(self):
        cases = [("VQNet/preview/Preview.cpp", ["conn/Login.h"], "the network library"),
                 ("VQP2PLibrary/v0/punch/Punch.h", ["core/Buffer.h"], "the peer-to-peer library")]
        for path, kept, who in cases:
            for private in ("core/Clock.h", "stream/Render.h"):
                with self.subTest(path=path, private=private):
                    self.tree.write(path, *(kept + [private]))
                    faults = self.tree.faults()
                    self.assertEqual(len(faults), 1, faults)
                    self.assertIn('%s:3: %s includes "%s", a header of play/engine other than its public ones'
                                  % (path, who, private), faults[0])
                    self.tree.write(path, *kept)

    def test_network_include_that_does_not_name_its_folder_fails(self):
        self.tree.write("VQNet/preview/Frames.h")
        self.tree.write("VQNet/preview/Preview.cpp", "Frames.h")
        faults = self.tree.faults()
        self.assertEqual(len(faults), 1, faults)
        self.assertIn('"Frames.h" does not name its folder (write "preview/Frames.h")', faults[0])

    def test_shared_folder_including_a_library_inside_fails(self):
        self.tree.write("shared/sync/Event.h", "core/Clock.h")
        faults = self.tree.faults()
        self.assertEqual(len(faults), 1, faults)
        self.assertIn('shared/sync/Event.h:2: the shared folder includes "core/Clock.h"', faults[0])


if __name__ == "__main__":
    unittest.main()
