#!/usr/bin/env python3
"""Independent implementation of the private container's password protection, written
from the format alone, for cross-checking the C++ reader and writer.

  private_protect.py protect IN OUT PASSWORD [TOBR]
      re-writes the recording IN (written without a password) as a protected recording;
      with TOBR the header is the password-checked variant whose check value is the salt
  private_protect.py dump IN PASSWORD
      checks the integrity block and every frame of a protected recording and prints
      "F <type> <time> <payload size> <sha256 of the plain payload>" per frame and
      "I ok" when the integrity value matches
  private_protect.py register START HEX
      prints the check register over the bytes, started from START
"""
import hashlib
import os
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

try:  # newer releases keep OFB among the outdated modes
    from cryptography.hazmat.decrepit.ciphers.modes import OFB
except ImportError:
    OFB = modes.OFB

ITERATIONS = 10015
TOBR_KEY = bytes.fromhex("56512d506c61792d4865616465724b31")
TOBR_IV = bytes.fromhex("30313233343536373839414243444546")

TABLE = []
for i in range(256):
    c = i
    for _ in range(8):
        c = (0xEDB88320 ^ (c >> 1)) if c & 1 else c >> 1
    TABLE.append(c)


def register(r, data):
    for b in data:
        r = (r >> 8) ^ TABLE[(r ^ b) & 0xFF]
    return r


def keys(password, salt):
    m = hashlib.pbkdf2_hmac("sha256", password, salt, ITERATIONS, 40)
    return m[:32], m[32:40]


def cbc(key, prefix, value, data, encrypt):
    c = Cipher(algorithms.AES(key), modes.CBC(prefix + struct.pack("<Q", value)))
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def span(ftype, n):
    if ftype == ord("I") and n >= 256:
        return 0, 256
    if ftype in (ord("I"), ord("A")):
        return n % 16, n - n % 16
    return None


class Chain:
    def __init__(self):
        self.value = 0

    def check(self, ftype, data):
        if ftype == ord("I"):
            self.value = 0
            return register(0, data)
        if ftype == ord("A"):
            return register(0, data)
        if ftype in (ord("P"), ord("V")):
            v = register(self.value, data)
            self.value = v & 0xFFFF
            return v
        return 0


def plain_frames(data):
    _, head_len, state, index_off = struct.unpack_from("<8sI4sQ", data, 0)
    pos = 40 + head_len
    end = index_off if state == b"Full" else len(data)
    while pos + 40 <= end:
        head = bytearray(data[pos:pos + 40])
        if head[:4] != b"ZKFm":
            break
        size = struct.unpack_from("<I", head, 12)[0]
        yield head, data[pos + 40:pos + 40 + size]
        pos += (40 + size + 7) // 8 * 8


def backinfo_of(data):
    _, _, _, index_off = struct.unpack_from("<8sI4sQ", data, 0)
    total = struct.unpack_from("<I", data, index_off + 12)[0]
    at = index_off + 16 + total
    if data[at:at + 8] == b"BackInfo":
        return data[at:at + 512]
    return None


def protect(src, dst, password, tobr):
    data = open(src, "rb").read()
    if tobr:
        padded = password[:16].ljust(16, b"\0")
        enc = Cipher(algorithms.AES(TOBR_KEY), OFB(TOBR_IV)).encryptor()
        salt = enc.update(padded) + enc.finalize()
    else:
        salt = os.urandom(16)
    key, prefix = keys(password, salt)
    chain = Chain()
    body = bytearray()
    index = []
    first = last = 0
    for head, payload in plain_frames(data):
        ftype = head[4]
        ftime = struct.unpack_from("<Q", head, 16)[0]
        check = chain.check(ftype, payload)
        payload = bytearray(payload)
        rng = span(ftype, len(payload))
        if rng is not None:
            off, length = rng
            payload[off:off + length] = cbc(key, prefix, ftime, bytes(payload[off:off + length]), True)
        head[:4] = b"ZKFe"
        struct.pack_into("<I", head, 12, len(payload) + 11)
        record = bytes(head) + bytes(payload) + b"ZKFt" + struct.pack("<IBH", 11, 1, check & 0xFFFF)
        record += b"\0" * (-len(record) % 8)
        if ftype in (ord("I"), ord("V")):
            index.append((ftime, 56 + len(body)))
            first = first or ftime
            last = ftime
        body += record
    index_off = 56 + len(body)
    back = backinfo_of(data)
    header = (b"TOBRFile" if tobr else b"VQKJFile") + struct.pack("<I", 16) + b"Full" + \
        struct.pack("<Q", index_off) + salt
    info = struct.pack("<QQ", first, last)
    ihead = b"ListIdx\0" + struct.pack("<HHI", 0, 16, 16 * len(index))
    entries = b"".join(struct.pack("<QQ", t, o) for t, o in index)
    tail = b""
    if back is not None:
        back = back[:112] + struct.pack("<QQ", first, last) + back[128:]
        tail = back
    value = register(0, header + info + ihead + entries + tail)
    final = (b"Crypto2\0" if back is not None else b"Crypto1\0") + struct.pack("<II", value, 0)
    final = cbc(key, prefix, struct.unpack_from("<Q", salt, 0)[0], final, True)
    open(dst, "wb").write(header + info + bytes(body) + ihead + entries + tail + final)
    return 0


def dump(src, password):
    data = open(src, "rb").read()
    header = data[:40]
    _, head_len, state, index_off = struct.unpack_from("<8sI4sQ", data, 0)
    salt = data[24:40]
    key, prefix = keys(password, salt)
    chain = Chain()
    pos = 40 + head_len
    end = index_off if state == b"Full" else len(data)
    while pos + 40 <= end:
        head = data[pos:pos + 40]
        if head[:4] != b"ZKFe":
            break
        ftype = head[4]
        size, ftime = struct.unpack_from("<IQ", head, 12)
        payload = bytearray(data[pos + 40:pos + 40 + size])
        window = payload[max(0, size - 100):]
        at = window.find(b"ZKFt")
        n = size - len(window) + at if at >= 0 else size
        rng = span(ftype, n)
        if rng is not None:
            off, length = rng
            payload[off:off + length] = cbc(key, prefix, ftime, bytes(payload[off:off + length]), False)
        check = chain.check(ftype, bytes(payload[:n]))
        length, version, stored = struct.unpack_from("<IBH", payload, n + 4)
        if at < 0 or length < 11 or version != 1 or stored != check & 0xFFFF:
            print("F %s %d bad" % (chr(ftype), ftime))
        else:
            print("F %s %d %d %s" % (chr(ftype), ftime, n, hashlib.sha256(bytes(payload[:n])).hexdigest()))
        pos += (40 + size + 7) // 8 * 8
    if state == b"Full":
        final = cbc(key, prefix, struct.unpack_from("<Q", salt, 0)[0], data[-16:], False)
        count = struct.unpack_from("<I", data, index_off + 12)[0] // 16
        covered = header + data[40:40 + head_len] + data[index_off:index_off + 16 + 16 * count]
        if final[:8] == b"Crypto2\0":
            covered += data[-16 - 512:-16]
        ok = final[:8] in (b"Crypto1\0", b"Crypto2\0") and \
            struct.unpack_from("<I", final, 8)[0] == register(0, covered)
        print("I %s" % ("ok" if ok else "bad"))
    return 0


def main(argv):
    if argv[1] == "protect":
        return protect(argv[2], argv[3], argv[4].encode(), len(argv) > 5 and argv[5] == "TOBR")
    if argv[1] == "dump":
        return dump(argv[2], argv[3].encode())
    if argv[1] == "register":
        print(register(int(argv[2]), bytes.fromhex(argv[3])))
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
