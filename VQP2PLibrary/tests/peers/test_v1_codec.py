"""The test peers' second-generation codec against the formats' own byte examples."""
import json
import unittest

import v1_codec


class V1CodecTest(unittest.TestCase):
    def test_protocol_select_examples(self):
        self.assertEqual(v1_codec.protocol_select(128, False, 8080).hex(), "9b02000000901f")
        self.assertEqual(v1_codec.protocol_select(128, True, 0).hex(), "67020000008000")
        self.assertEqual(v1_codec.protocol_select(128, False, 65535).hex(), "9b020000008000")

    def test_conversions_examples(self):
        self.assertEqual(v1_codec.dev_to_vq(0x00FF), 0x01FE)
        self.assertEqual(v1_codec.vq_to_dev(0x01FF), 0x00FF)
        self.assertEqual(v1_codec.dev_names(0x0081), ["http", "65000"])
        self.assertEqual(v1_codec.choose(0x0005, "auto"), 1)
        self.assertEqual(v1_codec.choose(0x0006, "auto"), 2)
        self.assertEqual(v1_codec.choose(0x0080, "auto"), 128)
        self.assertEqual(v1_codec.choose(0x0008, "auto"), -50)
        self.assertEqual(v1_codec.choose(0x0004, "ssh"), -50)

    def test_relay_end_request(self):
        frame = v1_codec.turn_end(7, "u")
        text = frame[5:].decode("ascii")
        self.assertEqual(frame[0], 0x0B)
        self.assertEqual(int.from_bytes(frame[1:5], "little"), len(text))
        self.assertLess(text.index('"conv"'), text.index('"uuid"'))
        self.assertTrue(text.startswith('{\n\t"conv" : 7,'))

    def test_call_frame(self):
        frame = v1_codec.call_frame(0, "req", "/usr/sub_dev_state", "", "")
        reserved, head, body = v1_codec.parse_router(frame)
        self.assertEqual(reserved, 0)
        self.assertEqual(body, b"")
        self.assertEqual(json.loads(head), {"act": "req", "msg": "/usr/sub_dev_state"})
        frame = v1_codec.call_frame(5, "req", "/iot/p2p/punch", "x", "ABC1")
        _r, head, body = v1_codec.parse_router(frame)
        self.assertEqual(json.loads(head)["via"], [5])
        self.assertEqual(json.loads(head)["did"], "ABC1")
        self.assertEqual(body, b"x")
        frames, rest = v1_codec.split_router_stream(frame + frame[:9])
        self.assertEqual(len(frames), 1)
        self.assertEqual(rest, frame[:9])

    def test_cache_name(self):
        self.assertEqual(v1_codec.cache_name("a>b?"), "+0+YT5iPw==.txt")


if __name__ == "__main__":
    unittest.main()
