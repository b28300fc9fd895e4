"""What a device sends on the binary protocol's job sockets, for the .seeds programs of the
device jobs' fuzzers: 40-byte frames, V0 packs on a stream, V1 frame messages and plain
messages (all in protection mode 0)."""
import struct

PACK_HEAD = struct.Struct("<BBHIHH")   # flags, type, count, frame number, number, payload length
MSG_HEAD = struct.Struct("<BBHHHII")   # flags, reserved, ack, main, sub, body size, sequence
ENVELOPE_MAIN = 10003
BLOCK = 272                             # the V1 frame message's block before the inner message


def frame(kind, number, payload, time=0, word32=0):
    """A frame: magic, type letter, header bytes, number, payload size, time, a u32 at 32."""
    head = struct.pack("<4sBBBBIIQ", b"ZKFm", ord(kind), 2, 0, 0, number, len(payload), time)
    head = head.ljust(32, b"\0") + struct.pack("<I", word32)
    return head.ljust(40, b"\0") + payload


def v0_packs(data, number, slot=8192, flags=1, ptype=0):
    """A frame cut into packs of `slot` bytes (12-byte head and payload each)."""
    count = max(1, -(-len(data) // slot))
    out = b""
    for n in range(count):
        body = data[n * slot:(n + 1) * slot]
        out += PACK_HEAD.pack(flags, ptype, count, number, n, len(body)) + body
    return out


def v0_notice(ptype):
    """A pack without payload whose type is a notice (end, no data, heartbeat ...)."""
    return PACK_HEAD.pack(1, ptype, 1, 0, 0, 0)


def message(main, body=b"", sub=0, ack=0, seq=0, flags=0):
    return MSG_HEAD.pack(flags, 0, ack, main, sub, len(body), seq) + body


def v1_message(inner_main, data=b""):
    """A V1 frame message in clear: the block, the inner message head, the frame if any."""
    block = struct.pack("<III", BLOCK, 0, 0).ljust(BLOCK, b"\0")
    inner = MSG_HEAD.pack(0, 0, 0, inner_main, 0, len(data), 0) + data
    return message(ENVELOPE_MAIN, block + inner)


def write(folder, seeds):
    import os
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, "seed_" + name), "wb") as f:
            f.write(data)
