"""Pictures stored on the recorder (main code 277), sent as V0 media packs after the reply.

Configuration "device_pictures": {"results": [R, ...] one per request in turn across
connections, the last repeating; "pictures": [{"path": file, "codec": n, "time_us": n}],
each sent as one frame (40-byte header: "ZKFm", type 'I', the codec byte, channel 0,
flags 0, u32 number from 1, u32 payload length, u64 time twice, zeros) cut into packs
of at most 8192 bytes with pack type 0; then "end": "end" (a type-3 pack, the default),
"nodata" (a type-2 pack, sent instead of the pictures) or "none" (nothing more)}.

Each request is logged with its body as hex ("picture request").
"""

import hashlib
import struct

MAIN = 277
PACK = struct.Struct("<BBHIHH")
SLICE = 8192
HEAD = struct.Struct("<4sBBBBIIQQ8s")


def frame_of(number, picture):
    with open(picture["path"], "rb") as f:
        payload = f.read()
    t = int(picture.get("time_us", 0))
    return HEAD.pack(b"ZKFm", ord("I"), int(picture.get("codec", 5)), 0, 0, number, len(payload), t, t,
                     bytes(8)) + payload


def packs_of(frame, number):
    count = -(-len(frame) // SLICE)
    return b"".join(PACK.pack(1, 0, count, number, i, len(frame[i * SLICE:(i + 1) * SLICE]))
                    + frame[i * SLICE:(i + 1) * SLICE] for i in range(count))


def on_request(conn, head, body, scrambled):
    cfg = conn.cfg.get("device_pictures") or {}
    shared = conn.cfg["_shared"]
    with shared["lock"]:
        n = shared.get("picture_requests", 0)
        shared["picture_requests"] = n + 1
    results = cfg.get("results") or [0]
    result = int(results[min(n, len(results) - 1)])
    conn.log.record_note(conn.id, "in", "picture request", body=body.hex(), result=result, request=n + 1)
    if not conn.reply(head, b"", scrambled, ack=result):
        return False
    if result != 0:
        return True
    end = cfg.get("end", "end")
    out = b""
    if end == "nodata":
        out = PACK.pack(1, 2, 1, 0, 0, 0)
    else:
        for number, picture in enumerate(cfg.get("pictures") or [], 1):
            frame = frame_of(number, picture)
            out += packs_of(frame, number)
            conn.log.record_note(conn.id, "out", "picture frame", number=number, size=len(frame) - 40,
                                 md5=hashlib.md5(frame[40:]).hexdigest())
        if end == "end":
            out += PACK.pack(1, 3, 1, 0, 0, 0)
    with conn.send_lock:
        conn.sock.sendall(out)
    return True
