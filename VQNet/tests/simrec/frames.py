"""Media frames on the wire: frame records read from a file, V0 packs (cut and joined)
and V1 frame messages, plus the malformed units a test can ask the recorder to send.

A frame record is a 40-byte header (payload length as u32 at byte 12, frame number as
u32 at byte 8, type letter at byte 4) followed by its payload. A V0 pack is a 12-byte
head (flags, pack type, u16 count, u32 frame number, u16 pack number, u16 payload
length), an extension of flags & 0xFC bytes and at most 8192 payload bytes.
"""

import hashlib
import struct

from . import protect, wire

PACK_HEAD = struct.Struct("<BBHIHH")
SLICE = 8192
FRAME_HEADER = 40


def read_records(path):
    """The frame records of a file written back to back."""
    with open(path, "rb") as f:
        data = f.read()
    frames, pos = [], 0
    while pos + FRAME_HEADER <= len(data):
        (size,) = struct.unpack_from("<I", data, pos + 12)
        end = pos + FRAME_HEADER + size
        if end > len(data):
            raise ValueError("frame record past the end of the file")
        frames.append(data[pos:end])
        pos = end
    return frames


def digest(frame):
    return hashlib.sha256(frame).hexdigest()


def frame_number(frame):
    return struct.unpack_from("<I", frame, 8)[0]


def packs_of(frame, flags=1):
    """The V0 packs of one frame, in order."""
    count = -(-len(frame) // SLICE)
    out = []
    for n in range(count):
        piece = frame[n * SLICE:(n + 1) * SLICE]
        out.append(PACK_HEAD.pack(flags, 0, count, frame_number(frame), n, len(piece)) + piece)
    return out


class PackJoiner:
    """Joins V0 packs into frames; a frame is complete when every pack number arrived."""

    def __init__(self):
        self.pieces = {}
        self.key = None

    def add(self, head, payload):
        """The whole frame when this pack completed one, else None."""
        _flags, ptype, count, number, no, _length = head
        if ptype != 0 or count == 0 or no >= count:
            raise ValueError("bad pack %r" % (head,))
        if self.key != (number, count):
            self.key, self.pieces = (number, count), {}
        self.pieces[no] = payload
        if len(self.pieces) < count:
            return None
        frame = b"".join(self.pieces[i] for i in range(count))
        self.key, self.pieces = None, {}
        (size,) = struct.unpack_from("<I", frame, 12)
        if FRAME_HEADER + size != len(frame):
            raise ValueError("joined frame of %d bytes claims %d" % (len(frame), FRAME_HEADER + size))
        return frame


def read_pack(sock):
    head = PACK_HEAD.unpack(wire.read_exact(sock, PACK_HEAD.size))
    ext = wire.read_exact(sock, head[0] & 0xFC)
    payload = wire.read_exact(sock, head[5])
    return head, ext, payload


def parse_pack_datagram(data):
    if len(data) < PACK_HEAD.size:
        raise ValueError("short pack datagram")
    head = PACK_HEAD.unpack_from(data, 0)
    start = PACK_HEAD.size + (head[0] & 0xFC)
    if start + head[5] != len(data):
        raise ValueError("pack datagram of %d bytes announces %d" % (len(data), start + head[5]))
    return head, data[start:]


class Stream:
    """The bytes of a frame stream in one of three forms: 0 V0 packs, 1 V1 clear, 2 V1 sealed."""

    def __init__(self, frames, form, key32=None, mode_word=0):
        self.frames, self.form, self.key32, self.mode_word = frames, form, key32, mode_word
        self.seq = 0
        self.inner_seq = 0

    def units(self, frame):
        if self.form == 0:
            return packs_of(frame)
        self.seq += 1
        self.inner_seq += 1
        key = self.key32 if self.form == 2 else None
        return [protect.seal_frame_v1(frame, self.seq, self.inner_seq, self.mode_word, key)]

    def all_bytes(self, repeat=1):
        return b"".join(u for _ in range(repeat) for f in self.frames for u in self.units(f))


def pattern(n):
    return bytes((11 * i + 3) & 0xFF for i in range(n))


def _v1_clear(frame, seq=1):
    return protect.seal_frame_v1(frame, seq, seq, 0, None)


def malformed(name, frame, key32=None):
    """One malformed unit named by a test. `frame` is a small valid frame record."""
    if name == "v1_huge":
        # An outer head whose size field announces nearly 4 GiB.
        return wire.Head(main=wire.ENVELOPE_MAIN, size=0xFFFFFFF0, seq=1).pack() + pattern(64)
    if name == "v1_wrong_main":
        return wire.Head(main=10002, size=300, seq=1).pack() + pattern(300)
    if name == "v1_block_past":
        msg = bytearray(_v1_clear(frame))
        (size,) = struct.unpack_from("<I", msg, 8)
        struct.pack_into("<I", msg, wire.HEAD_LEN, size + 100)
        return bytes(msg)
    if name == "v1_frame_past":
        msg = bytearray(_v1_clear(frame))
        at = wire.HEAD_LEN + protect.GCM_BLOCK + wire.HEAD_LEN + 12
        struct.pack_into("<I", msg, at, len(frame))  # claims 40 more than follow
        return bytes(msg)
    if name == "v1_short_cipher":
        msg = bytearray(_v1_clear(frame))
        struct.pack_into("<I", msg, wire.HEAD_LEN + 8, 28)
        return bytes(msg)
    if name == "v1_cipher_past":
        msg = bytearray(_v1_clear(frame))
        (size,) = struct.unpack_from("<I", msg, 8)
        struct.pack_into("<I", msg, wire.HEAD_LEN + 8, size - protect.GCM_BLOCK + 1)
        return bytes(msg)
    if name == "v1_tampered":
        msg = bytearray(protect.seal_frame_v1(frame, 1, 1, 4, key32))
        msg[-1] ^= 0x40
        return bytes(msg)
    if name == "v1_cut":
        msg = _v1_clear(frame)
        return msg[:len(msg) // 2]
    if name == "pack_8193":
        return PACK_HEAD.pack(1, 0, 2, 5, 0, 8193) + pattern(8193)
    if name == "pack_number":
        return PACK_HEAD.pack(1, 0, 1, 5, 1, 40) + frame[:40]
    if name == "pack_cut":
        return PACK_HEAD.pack(1, 0, 1, 5, 0, 100) + pattern(50)
    raise ValueError("unknown malformed unit " + name)


def sample_frame():
    """A small frame record: video key frame, 60 payload bytes."""
    payload = pattern(60)
    head = bytearray(FRAME_HEADER)
    head[0:4] = b"ZKFm"
    head[4] = ord("I")
    struct.pack_into("<II", head, 8, 5, len(payload))
    return bytes(head) + payload
