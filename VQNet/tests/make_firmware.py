"""Builds a firmware file of the remote upgrade: python3 make_firmware.py OUT SPEC_JSON.

Layout: a 276-byte head (u32 checksum at 4, u32 part count N at 12, the rest pattern
bytes), N part-table entries of 92 bytes (u32 start at 8, u32 length at 12, u32 bit at
16, the rest pattern bytes), then the parts' data one after the other. The checksum is the
CRC-32 register (reflected polynomial, started at 0, never inverted) over bytes 0-3 and
from byte 8 to the end, computed with zlib.crc32, whose register starts and ends inverted.

SPEC: {"parts": [{"bit": b, "size": n}, ...], "checksum_offset": k (added to the stored
checksum), "raw_size": n (a file of n pattern bytes without layout), "count": n (the part
count written, whatever the list), "part_start": [i, s] (part i claims to start at s),
"truncate": n (the file cut to n bytes after it was built)}. Prints {"size", "parts":
[{"start", "length", "bit", "sha256"}], "checksum"} as JSON.
"""

import hashlib
import json
import struct
import sys
import zlib

HEAD = 276
ENTRY = 92


def pattern(n, seed):
    return bytes((seed * 31 + 7 * i + (i >> 8)) & 0xFF for i in range(n))


def register(data):
    return zlib.crc32(data, 0xFFFFFFFF) ^ 0xFFFFFFFF


def build(spec):
    if "raw_size" in spec:
        return pattern(int(spec["raw_size"]), 5), []
    parts = spec.get("parts") or []
    count = int(spec.get("count", len(parts)))
    head = bytearray(pattern(HEAD, 1))
    struct.pack_into("<I", head, 12, count)
    table = bytearray()
    data = b""
    start = HEAD + ENTRY * len(parts)
    out_parts = []
    for i, p in enumerate(parts):
        body = pattern(int(p["size"]), i + 2)
        entry = bytearray(pattern(ENTRY, 40 + i))
        where = start + len(data)
        if spec.get("part_start") and spec["part_start"][0] == i:
            where = int(spec["part_start"][1])
        struct.pack_into("<III", entry, 8, where, len(body), int(p["bit"]))
        table += entry
        out_parts.append({"start": where, "length": len(body), "bit": int(p["bit"]),
                          "sha256": hashlib.sha256(body).hexdigest()})
        data += body
    whole = bytearray(bytes(head) + bytes(table) + data)
    value = (register(bytes(whole[0:4]) + bytes(whole[8:])) + int(spec.get("checksum_offset", 0))) & 0xFFFFFFFF
    struct.pack_into("<I", whole, 4, value)
    if "truncate" in spec:
        whole = whole[:int(spec["truncate"])]
    return bytes(whole), out_parts


def main(argv):
    spec = json.loads(argv[1])
    data, parts = build(spec)
    with open(argv[0], "wb") as f:
        f.write(data)
    checksum = struct.unpack_from("<I", data, 4)[0] if len(data) >= 8 else 0
    print(json.dumps({"size": len(data), "parts": parts, "checksum": checksum}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
