#!/usr/bin/env python3
"""mp4_hostile_offsets.py IN.mp4 OUT_PREFIX: writes copies of an MP4 with B-frames whose
composition offsets (the plain file's ctts box, a fragment's per-sample trun offsets) are
hostile: OUT_PREFIX_huge.mp4 (near 2^31 ticks), OUT_PREFIX_negative.mp4 (signed, far
below zero), OUT_PREFIX_range.mp4 (an entry count beyond the samples, or beyond the box).
The boxes are found by walking the box tree; nothing else changes."""
import struct
import sys

CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl", b"moof", b"traf"}


def boxes(data, start, end):
    pos = start
    while pos + 8 <= end:
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        header = 8
        if size == 1:
            size = struct.unpack(">Q", data[pos + 8:pos + 16])[0]
            header = 16
        elif size == 0:
            size = end - pos
        if size < header or pos + size > end:
            return
        yield kind, pos, header, size
        if kind in CONTAINERS:
            yield from boxes(data, pos + header, pos + size)
        pos += size


def offset_at(mode, i):
    if mode == "huge":
        return 0x7FFFFFF0 - i
    return (0x80000000 + 97 * i) & 0xFFFFFFFF  # read signed: about -2^31


def patch(data, mode):
    out = bytearray(data)
    for kind, pos, header, size in boxes(data, 0, len(data)):
        body = pos + header
        if kind == b"ctts":
            if mode == "negative":
                out[body] = 1  # version 1: signed offsets
            count = struct.unpack(">I", data[body + 4:body + 8])[0]
            if mode == "range":
                struct.pack_into(">I", out, body + 4, 0xFFFFFFF0)
                for i in range(count):  # every run as long as the whole file
                    struct.pack_into(">I", out, body + 8 + 8 * i, 0x7FFFFFFF)
                continue
            for i in range(count):
                struct.pack_into(">I", out, body + 12 + 8 * i, offset_at(mode, i))
        elif kind == b"trun":
            version_flags = struct.unpack(">I", data[body:body + 4])[0]
            flags = version_flags & 0xFFFFFF
            if not flags & 0x800:
                continue
            if mode == "negative":
                out[body] = 1
            count = struct.unpack(">I", data[body + 4:body + 8])[0]
            p = body + 8 + (4 if flags & 0x1 else 0) + (4 if flags & 0x4 else 0)
            per = sum(4 for bit in (0x100, 0x200, 0x400, 0x800) if flags & bit)
            before = sum(4 for bit in (0x100, 0x200, 0x400) if flags & bit)
            if mode == "range":
                struct.pack_into(">I", out, body + 4, 0xFFFFFFF0)
                continue
            for i in range(count):
                struct.pack_into(">I", out, p + per * i + before, offset_at(mode, i))
    return bytes(out)


def main():
    src, prefix = sys.argv[1], sys.argv[2]
    with open(src, "rb") as f:
        data = f.read()
    for mode in ("huge", "negative", "range"):
        with open("%s_%s.mp4" % (prefix, mode), "wb") as f:
            f.write(patch(data, mode))


if __name__ == "__main__":
    main()
