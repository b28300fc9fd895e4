"""Request handlers per main code or "main/sub" (configuration key "handlers", or set at run
time through the control channel). A handler answers with one or several replies under the
request's seq, each after an optional delay, or stays silent:

    {"silent": true}
    {"ack": 0, "body_hex": "...", "delay_ms": 0}
    {"replies": [{...}, {...}]}

A reply body is one of: "body_hex"; "body_len" pattern bytes; "fill" + "body_len";
"records": {"len": L, "count": n} (n records of L bytes whose first u32 is L);
"pieces": ["hex", ...] (a piece list, see piece_list); "param": {...} (see param_reply).

A reply may go under another code or sequence number ("main_offset", "sub_offset",
"seq_offset"), be followed by a picture on the socket ("picture_hex" or "picture_len"
pattern bytes; the reply body is u32 length, or "announce" to claim another length), and
close the connection after it ("close_after").
"""

import struct

from .answers import pattern


def piece_list(pieces, step=None, total_extra=0):
    """u32 0, u32 offset of the list (8); at the offset u32 total, then each piece as u32 step
    (from the piece's start to the next piece's start; `step` forces one value), u32 length,
    data."""
    out = b""
    for hexdata in pieces:
        data = bytes.fromhex(hexdata)
        out += struct.pack("<II", 8 + len(data) if step is None else step, len(data)) + data
    return struct.pack("<III", 0, 8, len(out) + total_extra) + out


def param_reply(spec):
    """u32 T (= length - 4 unless "t" is given), a parameter record of "len" bytes whose first
    u32 is its length, then optionally a list of "list_count" elements of "list_len" bytes,
    each behind u32 step = its length."""
    rec_len = spec.get("len", 8)
    rec = struct.pack("<I", rec_len) + pattern(max(rec_len - 4, 0))
    tail = b""
    if spec.get("list_count"):
        el_len = spec.get("list_len", 8)
        el = struct.pack("<I", el_len) + bytes([0xEE]) * (el_len - 4)
        elements = b"".join(struct.pack("<I", el_len) + el for _ in range(spec["list_count"]))
        tail = struct.pack("<I", len(elements)) + elements
    body = rec + tail
    t = spec.get("t", len(body))
    return struct.pack("<I", t) + body


def reply_body(spec):
    if "body_hex" in spec:
        return bytes.fromhex(spec["body_hex"])
    if "records" in spec:
        r = spec["records"]
        one = struct.pack("<I", r["len"]) + bytes(range(4, r["len"])) if r["len"] >= 4 else bytes(r["len"])
        return one * r["count"]
    if "pieces" in spec:
        return piece_list(spec["pieces"], spec.get("step"), spec.get("total_extra", 0))
    if "param" in spec:
        return param_reply(spec["param"])
    n = spec.get("body_len", 0)
    if "fill" in spec:
        return bytes([spec["fill"]]) * n
    return pattern(n)


def find(cfg, head):
    handlers = cfg.get("handlers") or {}
    return handlers.get("%d/%d" % (head.main, head.sub)) or handlers.get(str(head.main))


def picture_bytes(spec):
    if "picture_hex" in spec:
        return bytes.fromhex(spec["picture_hex"])
    if "picture_len" in spec:
        return pattern(spec["picture_len"])
    return None


def picture_announce(spec, picture):
    return struct.pack("<I", spec.get("announce", len(picture)) & 0xFFFFFFFF)
