#!/usr/bin/env python3
"""A second, independent reader of the private recording container, written from the
byte layout alone. Prints one line per frame record and one per index entry:
    F <offset> <type letter> <time> <payload size>
    K <time> <offset>
    R <first time> <last time> <state>
Exits 1 on a layout it does not understand."""
import struct
import sys


def main(path):
    data = open(path, "rb").read()
    magic, head_len, state, index_off = struct.unpack_from("<8sI4sQ", data, 0)
    if magic not in (b"VQKJFile", b"PUZKFile", b"TOBRFile") or head_len < 16:
        return 1
    first, last = struct.unpack_from("<QQ", data, 40)
    pos = 40 + head_len
    end = index_off if state == b"Full" else len(data)
    while pos + 40 <= end:
        fmagic, ftype, fsize, ftime = struct.unpack_from("<4sB7xIQ", data, pos)
        if fmagic not in (b"ZKFm", b"ZKFe"):
            break
        record = (40 + fsize + 7) // 8 * 8
        if pos + record > end:
            break
        print("F %d %s %d %d" % (pos, chr(ftype), ftime, fsize))
        pos += record
    if state == b"Full":
        tag, extra, entry_size, total = struct.unpack_from("<8sHHI", data, index_off)
        if tag != b"ListIdx\0" or entry_size < 16 or entry_size == 32:
            return 1
        at = index_off + 16 + extra
        for _ in range((total - extra) // entry_size):
            t, off = struct.unpack_from("<QQ", data, at)
            print("K %d %d" % (t, off))
            at += entry_size
    print("R %d %d %s" % (first, last, state.decode("ascii")))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
