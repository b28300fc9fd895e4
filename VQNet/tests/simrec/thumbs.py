"""Thumbnails: one picture per recording (main code 811, 76-byte entries) and the current
picture of channels (main code 812, 56-byte entries), sent as V0 packs after the reply.

Each entry is known by a u32 id: at offset 28 of a 76-byte entry, at offset 4 of a 56-byte
one. Configuration "thumbnails": {"answers": {"<id>": {"path": file, "kind": n} or
{"none": true}}, "results": [R, ...] one per request in turn, the last repeating;
"answer_only": N (the first request answers its first N entries, then the connection is
closed); "end": bool (a type-3 pack after the answers, default true); "mismatch": bool (the
response record's size is one more than the frame's); "orphan": bool (the first picture
comes without its response record)}.

For each answered entry the device sends a type-5 pack holding the response record, then,
when there is a picture, the picture frame (40-byte header, codec byte 5, payload) in type-0
packs. The 811 record is 20 bytes: u32 20, u32 frame size (header included; 0 when there is
no picture), u8 kind. The 812 record is 40 bytes: u32 40, u32 at 12 the frame size, u8 at 17
the kind. Each request is logged as "thumbnail request" with its ids.
"""

import struct

MAINS = (811, 812)
PACK = struct.Struct("<BBHIHH")
SLICE = 8192
HEAD = struct.Struct("<4sBBBBIIQQ8s")


def response(main, frame_size, kind):
    if main == 811:
        return struct.pack("<IIB", 20, frame_size, kind) + bytes(11)
    rec = bytearray(40)
    struct.pack_into("<I", rec, 0, 40)
    struct.pack_into("<I", rec, 12, frame_size)
    rec[17] = kind
    return bytes(rec)


def packs(frame, number):
    count = -(-len(frame) // SLICE)
    return b"".join(PACK.pack(1, 0, count, number, i, len(frame[i * SLICE:(i + 1) * SLICE]))
                    + frame[i * SLICE:(i + 1) * SLICE] for i in range(count))


def on_request(conn, head, body, scrambled):
    cfg = conn.cfg.get("thumbnails") or {}
    shared = conn.cfg["_shared"]
    with shared["lock"]:
        n = shared.get("thumbnail_requests", 0)
        shared["thumbnail_requests"] = n + 1
    results = cfg.get("results") or [0]
    result = int(results[min(n, len(results) - 1)])
    slot, at = (76, 28) if head.main == 811 else (56, 4)
    ids = [struct.unpack_from("<I", body, pos + at)[0] for pos in range(0, len(body) - slot + 1, slot)]
    sizes = [struct.unpack_from("<I", body, pos)[0] for pos in range(0, len(body) - slot + 1, slot)]
    conn.log.record_note(conn.id, "in", "thumbnail request", main=head.main, ids=ids, sizes=sizes,
                         length=len(body), result=result, request=n + 1)
    if not conn.reply(head, b"", scrambled, ack=result):
        return False
    if result != 0:
        return True
    answers = cfg.get("answers") or {}
    out = b""
    limit = cfg.get("answer_only") if n == 0 else None
    for i, ident in enumerate(ids):
        if limit is not None and i >= limit:
            with conn.send_lock:
                conn.sock.sendall(out)
            conn.log.record_note(conn.id, "out", "thumbnail close", answered=i)
            conn.sock.shutdown(2)
            return False
        a = answers.get(str(ident), {"none": True})
        if a.get("none"):
            out += PACK.pack(1, 5, 1, 0, 0, len(response(head.main, 0, 0))) + response(head.main, 0, 0)
            continue
        with open(a["path"], "rb") as f:
            payload = f.read()
        frame = HEAD.pack(b"ZKFm", ord("I"), 5, 0, 0, i + 1, len(payload), 0, 0, bytes(8)) + payload
        size = len(frame) + (1 if cfg.get("mismatch") else 0)
        rec = response(head.main, size, int(a.get("kind", 1)))
        if not (cfg.get("orphan") and i == 0):
            out += PACK.pack(1, 5, 1, 0, 0, len(rec)) + rec
        out += packs(frame, i + 1)
    if cfg.get("end", True):
        out += PACK.pack(1, 3, 1, 0, 0, 0)
    with conn.send_lock:
        conn.sock.sendall(out)
    return True
