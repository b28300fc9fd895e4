"""Protocol-buffers wire format for the simulated peers, from the encoding rules alone.

Knows no schema and no generated code: a message is a sequence of fields, each a field
number, a wire type and a value. The peers describe their messages with the field numbers
and types of the message tables they speak, so that a misread number or type in the
library's schemas shows up as a failed exchange instead of being shared by both ends.

Building
    encode({1: 5, 2: "iot", 3: [b"\\x01", b"\\x02"], 4: {1: True}})
        A dict maps field numbers to values; fields are written in increasing number,
        the elements of a list in list order (one field per element). None and empty
        lists are skipped, so a builder can leave proto3 defaults out by passing None.
    encode([(3, 1), (1, "x"), (3, 2)])
        A list of (number, value) pairs is written exactly in that order (to test how a
        receiver treats repeated or out-of-order fields).
    Values: int or bool -> varint (wire type 0); bytes -> length-delimited (2); str ->
    its UTF-8 bytes, length-delimited; dict or list of pairs -> nested message,
    length-delimited (an empty dict is a present, empty message: tag and length 0).
    Fixed32(n), Fixed64(n) -> wire types 5 and 1; Raw(wire_type, payload) writes any
    tag with the given already-encoded payload (for malformed input).

Parsing
    parse(data) -> Message: every field in input order, as Field(number, wire_type,
    value), value an int (varint, fixed) or bytes (length-delimited). Raises WireError on
    a truncated varint or length, a length past the end, field number 0, group wire types
    (3, 4) and the undefined wire types 6 and 7.
    Message accessors follow proto3 reading: the last occurrence of a singular field
    wins, occurrences of another wire type are ignored (a receiver keeps them as unknown),
    missing fields read as the default:
        m.varint(n), m.boolean(n), m.blob(n), m.text(n) (strict UTF-8), m.message(n)
        m.varints(n), m.blobs(n), m.texts(n), m.messages(n)  (repeated, in order)
        m.has(n), m.numbers(), m.fields (the raw list)

Also: encode_varint, decode_varint, tag, u32le, u32_from_element, dump (a readable tree).
Run as a program: "python3 protowire.py HEX" prints the dump of a message.
"""

import struct
import sys

VARINT = 0
I64 = 1
LEN = 2
SGROUP = 3
EGROUP = 4
I32 = 5

_MAX_VARINT_BYTES = 10
_U64 = (1 << 64) - 1


class WireError(ValueError):
    """Bytes that are not a well-formed protocol-buffers message."""


class Fixed32:
    """A value written with wire type 5 (4 bytes little-endian)."""

    def __init__(self, value):
        self.value = value


class Fixed64:
    """A value written with wire type 1 (8 bytes little-endian)."""

    def __init__(self, value):
        self.value = value


class Raw:
    """A field written with any wire type and a payload already encoded by the caller."""

    def __init__(self, wire_type, payload):
        self.wire_type = wire_type
        self.payload = payload


def encode_varint(value):
    """Unsigned base-128 varint; a negative int is taken as its 64-bit two's complement."""
    if value < 0:
        value &= _U64
    if value > _U64:
        raise ValueError("varint above 64 bits")
    out = bytearray()
    while True:
        low = value & 0x7F
        value >>= 7
        if value:
            out.append(low | 0x80)
        else:
            out.append(low)
            return bytes(out)


def decode_varint(data, pos):
    """Reads a varint at pos; returns (value, position after it)."""
    value = 0
    for i in range(_MAX_VARINT_BYTES):
        if pos + i >= len(data):
            raise WireError("truncated varint at %d" % pos)
        byte = data[pos + i]
        value |= (byte & 0x7F) << (7 * i)
        if not byte & 0x80:
            return value & _U64, pos + i + 1
    raise WireError("varint longer than 10 bytes at %d" % pos)


def tag(number, wire_type):
    """The key of a field: (number << 3) | wire_type, as a varint."""
    if number < 1 or number > (1 << 29) - 1:
        raise ValueError("field number out of range: %r" % number)
    return encode_varint((number << 3) | wire_type)


def u32le(value):
    """Four bytes of a 32-bit number, least significant first."""
    return struct.pack("<I", value & 0xFFFFFFFF)


def u32_from_element(element):
    """A little-endian u32 from the first four bytes of an element; shorter elements
    count as padded with zero bytes."""
    return struct.unpack("<I", bytes(element[:4]).ljust(4, b"\0"))[0]


def _encode_value(number, value):
    if isinstance(value, Raw):
        return tag(number, value.wire_type) + value.payload
    if isinstance(value, Fixed32):
        return tag(number, I32) + struct.pack("<I", value.value & 0xFFFFFFFF)
    if isinstance(value, Fixed64):
        return tag(number, I64) + struct.pack("<Q", value.value & _U64)
    if isinstance(value, bool):
        return tag(number, VARINT) + encode_varint(int(value))
    if isinstance(value, int):
        return tag(number, VARINT) + encode_varint(value)
    if isinstance(value, str):
        value = value.encode("utf-8")
    if isinstance(value, dict) or _is_pair_list(value):
        value = encode(value)
    if isinstance(value, (bytes, bytearray)):
        return tag(number, LEN) + encode_varint(len(value)) + bytes(value)
    raise TypeError("cannot encode field %d of type %s" % (number, type(value).__name__))


def encode(fields):
    """Encodes a message from a dict {number: value or list} or a list of pairs."""
    out = bytearray()
    if isinstance(fields, dict):
        for number in sorted(fields):
            value = fields[number]
            if value is None:
                continue
            elements = value if isinstance(value, list) and not _is_pair_list(value) else [value]
            for element in elements:
                out += _encode_value(number, element)
    else:
        for number, value in fields:
            out += _encode_value(number, value)
    return bytes(out)


def _is_pair_list(value):
    # A non-empty list of tuples is a nested message given as pairs, not repeated values.
    return isinstance(value, list) and bool(value) and all(isinstance(p, tuple) for p in value)


class Field:
    __slots__ = ("number", "wire_type", "value")

    def __init__(self, number, wire_type, value):
        self.number = number
        self.wire_type = wire_type
        self.value = value

    def __repr__(self):
        return "Field(%d, %d, %r)" % (self.number, self.wire_type, self.value)

    def __eq__(self, other):
        return (isinstance(other, Field) and self.number == other.number
                and self.wire_type == other.wire_type and self.value == other.value)


def decode(data):
    """Every field of a message in input order (list of Field)."""
    data = bytes(data)
    fields = []
    pos = 0
    while pos < len(data):
        key, pos = decode_varint(data, pos)
        number, wire_type = key >> 3, key & 7
        if number == 0:
            raise WireError("field number 0")
        if wire_type == VARINT:
            value, pos = decode_varint(data, pos)
        elif wire_type == I64:
            if pos + 8 > len(data):
                raise WireError("truncated fixed64 in field %d" % number)
            value = struct.unpack_from("<Q", data, pos)[0]
            pos += 8
        elif wire_type == I32:
            if pos + 4 > len(data):
                raise WireError("truncated fixed32 in field %d" % number)
            value = struct.unpack_from("<I", data, pos)[0]
            pos += 4
        elif wire_type == LEN:
            length, pos = decode_varint(data, pos)
            if length > len(data) - pos:
                raise WireError("length %d of field %d past the end" % (length, number))
            value = data[pos:pos + length]
            pos += length
        else:
            raise WireError("wire type %d in field %d not supported" % (wire_type, number))
        fields.append(Field(number, wire_type, value))
    return fields


class Message:
    """Read access to a parsed message, by field number."""

    def __init__(self, fields):
        self.fields = fields

    def _of(self, number, wire_type):
        return [f.value for f in self.fields if f.number == number and f.wire_type == wire_type]

    def has(self, number):
        return any(f.number == number for f in self.fields)

    def numbers(self):
        return [f.number for f in self.fields]

    def varint(self, number, default=0):
        values = self._of(number, VARINT)
        return values[-1] if values else default

    def boolean(self, number):
        return self.varint(number) != 0

    def blob(self, number, default=b""):
        values = self._of(number, LEN)
        return values[-1] if values else default

    def text(self, number, default=""):
        values = self._of(number, LEN)
        return values[-1].decode("utf-8", "strict") if values else default

    def message(self, number):
        """The nested message of a singular field; occurrences merge, as proto3 does
        (fields of later occurrences come after those of earlier ones)."""
        merged = []
        for value in self._of(number, LEN):
            merged.extend(decode(value))
        return Message(merged)

    def varints(self, number):
        return self._of(number, VARINT)

    def blobs(self, number):
        return self._of(number, LEN)

    def texts(self, number):
        return [v.decode("utf-8", "strict") for v in self._of(number, LEN)]

    def messages(self, number):
        return [parse(v) for v in self._of(number, LEN)]


def parse(data):
    """Parses bytes into a Message (raises WireError on malformed input)."""
    return Message(decode(data))


def dump(data, indent=0):
    """A readable tree of a message; length-delimited values that parse as a non-empty
    message are shown nested, others as bytes."""
    lines = []
    pad = "  " * indent
    for f in decode(data):
        if f.wire_type == LEN:
            try:
                nested = decode(f.value) if f.value else None
            except WireError:
                nested = None
            if nested:
                lines.append("%s%d {" % (pad, f.number))
                lines.append(dump(f.value, indent + 1))
                lines.append("%s}" % pad)
            else:
                lines.append("%s%d: %s" % (pad, f.number, f.value.hex(" ")))
        else:
            lines.append("%s%d: %d (wire type %d)" % (pad, f.number, f.value, f.wire_type))
    return "\n".join(line for line in lines if line)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: protowire.py HEX")
    print(dump(bytes.fromhex(sys.argv[1])))
