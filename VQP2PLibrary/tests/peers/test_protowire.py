"""Checks of the peers' wire codec against the encoding rules and the messages' byte
examples (run: python3 -m unittest test_protowire, from this folder)."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import protowire as pw  # noqa: E402


class Varints(unittest.TestCase):
    def test_round_trip_at_the_byte_boundaries(self):
        for value, encoded in [(0, "00"), (1, "01"), (127, "7f"), (128, "8001"),
                               (300, "ac02"), (2**32 - 1, "ffffffff0f"),
                               (2**64 - 1, "ffffffffffffffffff01")]:
            with self.subTest(value=value):
                self.assertEqual(pw.encode_varint(value).hex(), encoded)
                self.assertEqual(pw.decode_varint(bytes.fromhex(encoded), 0),
                                 (value, len(encoded) // 2))

    def test_negative_is_sign_extended_to_ten_bytes(self):
        self.assertEqual(pw.encode_varint(-1).hex(), "ffffffffffffffffff01")

    def test_truncated_and_overlong_varints_are_refused(self):
        for data in ["80", "ffffffff", "ffffffffffffffffffff01"]:
            with self.subTest(data=data), self.assertRaises(pw.WireError):
                pw.decode_varint(bytes.fromhex(data), 0)


class Building(unittest.TestCase):
    def test_byte_examples(self):
        cases = [
            ({2: "iot"}, "12 03 69 6f 74"),
            ({2: "iot", 3: 3}, "12 03 69 6f 74 18 03"),
            ({1: 5}, "08 05"),
            ({}, ""),
            ({1: 2**32 - 1}, "08 ff ff ff ff 0f"),
            ({1: ["ab"], 2: ["ab"]}, "0a 02 61 62 12 02 61 62"),
            ({2: 7}, "10 07"),
            ({2: {}}, "12 00"),
            ({3: {}}, "1a 00"),
            ({4: {1: "http"}}, "22 06 0a 04 68 74 74 70"),
            ({2: {1: "AB", 2: b"\x01\x02"}}, "12 08 0a 02 41 42 12 02 01 02"),
            ({3: {1: ["http", "media"]}}, "1a 0d 0a 04 68 74 74 70 0a 05 6d 65 64 69 61"),
            ({2: {1: b"u", 2: True}}, "12 05 0a 01 75 10 01"),
        ]
        for fields, wanted in cases:
            with self.subTest(fields=fields):
                self.assertEqual(pw.encode(fields).hex(" "), wanted)

    def test_dict_is_written_in_field_order_and_pairs_as_given(self):
        self.assertEqual(pw.encode({3: 1, 1: 2}).hex(" "), "08 02 18 01")
        self.assertEqual(pw.encode([(3, 1), (1, 2), (3, 4)]).hex(" "), "18 01 08 02 18 04")

    def test_none_and_empty_lists_are_left_out(self):
        self.assertEqual(pw.encode({1: None, 2: [], 3: 0}).hex(" "), "18 00")

    def test_fixed_and_raw_wire_types(self):
        self.assertEqual(pw.encode({1: pw.Fixed32(1), 2: pw.Fixed64(2)}).hex(" "),
                         "0d 01 00 00 00 11 02 00 00 00 00 00 00 00")
        self.assertEqual(pw.encode({1: pw.Raw(pw.LEN, b"\x05ab")}).hex(" "), "0a 05 61 62")


class Parsing(unittest.TestCase):
    def test_fields_in_input_order_with_their_wire_types(self):
        fields = pw.decode(bytes.fromhex("1a 00 08 96 01 0d 01 00 00 00 0a 02 61 62"))
        self.assertEqual(fields, [pw.Field(3, pw.LEN, b""), pw.Field(1, pw.VARINT, 150),
                                  pw.Field(1, pw.I32, 1), pw.Field(1, pw.LEN, b"ab")])

    def test_proto3_reading(self):
        m = pw.parse(pw.encode([(1, 5), (1, 6), (2, "a"), (2, "b"), (3, {1: 1}), (3, {2: 2}),
                                (4, b"x")]))
        self.assertEqual(m.varint(1), 6)
        self.assertEqual(m.varints(1), [5, 6])
        self.assertEqual(m.texts(2), ["a", "b"])
        self.assertEqual((m.message(3).varint(1), m.message(3).varint(2)), (1, 2))
        self.assertEqual(m.varint(4), 0)  # wrong wire type: not the field's value
        self.assertEqual(m.blob(9), b"")
        self.assertFalse(m.has(9))

    def test_strict_utf8_on_text_only(self):
        m = pw.parse(bytes.fromhex("0a 02 c3 28"))
        self.assertEqual(m.blob(1), b"\xc3\x28")
        with self.assertRaises(UnicodeDecodeError):
            m.text(1)

    def test_malformed_input_is_refused(self):
        for data in ["08", "0a 05 61", "00 01", "0b", "0c", "0e", "0f", "0d 01 00",
                     "09 01 02 03 04 05 06 07"]:
            with self.subTest(data=data), self.assertRaises(pw.WireError):
                pw.decode(bytes.fromhex(data))

    def test_u32_from_element_pads_short_elements(self):
        self.assertEqual(pw.u32_from_element(b"\x07\x01"), 263)
        self.assertEqual(pw.u32_from_element(b"\x05\x00\x00\x00\x99"), 5)
        self.assertEqual(pw.u32_from_element(b""), 0)


if __name__ == "__main__":
    unittest.main()
