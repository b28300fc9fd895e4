"""Framing of the binary protocol: the 16-byte head and the keyless bit scramble."""

import struct
import time

HEAD_LEN = 16
MAX_MESSAGE = 16 * 1024 * 1024
ENVELOPE_MAIN = 10003
SRP_MAIN = 10000
LOGIN_MAINS = {31, 617, 619, 622, 624, 627, 629, 637, 638, 641, 642, 645, 647}


class Head:
    """flags, reserved, ack, main, sub, size, seq (little-endian)."""

    FORMAT = "<BBHHHII"

    def __init__(self, flags=0, ack=0, main=0, sub=0, size=0, seq=0, reserved=0):
        self.flags, self.reserved, self.ack = flags, reserved, ack
        self.main, self.sub, self.size, self.seq = main, sub, size, seq

    @classmethod
    def parse(cls, data):
        f, r, ack, main, sub, size, seq = struct.unpack_from(cls.FORMAT, data, 0)
        return cls(f, ack, main, sub, size, seq, r)

    def pack(self):
        return struct.pack(self.FORMAT, self.flags, self.reserved, self.ack, self.main,
                           self.sub, self.size, self.seq)

    @property
    def ext_len(self):
        return self.flags & 0xFC

    @property
    def scrambled(self):
        return self.flags & 3 == 2

    def as_dict(self):
        return {"flags": self.flags, "ack": self.ack, "main": self.main, "sub": self.sub,
                "size": self.size, "seq": self.seq}


def message(main, body=b"", sub=0, ack=0, seq=0, flags=0, ext=b""):
    head = Head(flags=(flags & 3) | len(ext), ack=ack, main=main, sub=sub, size=len(body), seq=seq)
    return head.pack() + ext + body


# The scramble works on groups of three bytes from the start of a range (the last group
# may be shorter). A group of k bytes is read as one little-endian number of m = 8k bits;
# bit j of the result is bit (7j + 3) mod m of the input.

def _group_to_int(group):
    return int.from_bytes(group, "little")


def _permute(group, inverse):
    m = 8 * len(group)
    value = _group_to_int(group)
    out = 0
    for j in range(m):
        src = (7 * j + 3) % m
        if inverse:
            if value >> j & 1:
                out |= 1 << src
        elif value >> src & 1:
            out |= 1 << j
    return out.to_bytes(len(group), "little")


def _transform(data, inverse):
    data = bytes(data)
    return b"".join(_permute(data[i:i + 3], inverse) for i in range(0, len(data), 3))


def scramble(data):
    return _transform(data, False)


def descramble(data):
    return _transform(data, True)


def scramble_message(msg):
    """Head byte 2 to the end of the extension as one range, the body as another."""
    head = Head.parse(msg)
    cut = HEAD_LEN + head.ext_len
    return msg[:2] + scramble(msg[2:cut]) + scramble(msg[cut:])


def descramble_message(msg):
    cut = HEAD_LEN + (msg[0] & 0xFC)
    return msg[:2] + descramble(msg[2:cut]) + descramble(msg[cut:])


def read_exact(sock, n, arrivals=None):
    """Exactly n bytes; with `arrivals` (a list) each receive appends (time, length)."""
    chunks = []
    while n > 0:
        part = sock.recv(min(n, 65536))
        if not part:
            raise EOFError("peer closed")
        if arrivals is not None:
            arrivals.append((time.monotonic(), len(part)))
        chunks.append(part)
        n -= len(part)
    return b"".join(chunks)


def read_message(sock, arrivals=None):
    """One whole message as it came over the wire, and its clear head.

    A scrambled head is read with its extension first and descrambled as the range it
    was scrambled in, to learn the body size. With `arrivals` (a list) each receive of the
    message appends (time, length): how the sender cut it shows in them.
    """
    first = read_exact(sock, HEAD_LEN, arrivals)
    ext = read_exact(sock, first[0] & 0xFC, arrivals)
    head_bytes = first + ext
    if first[0] & 3 == 2:
        head_bytes = head_bytes[:2] + descramble(head_bytes[2:])
    head = Head.parse(head_bytes)
    if HEAD_LEN + head.ext_len + head.size > MAX_MESSAGE:
        raise ValueError("message over 16 MiB")
    body = read_exact(sock, head.size, arrivals)
    return first + ext + body, head
