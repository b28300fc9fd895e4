"""Remote upgrade of the binary protocol, on a connection of its own.

Requests: 5139 and 729 (by parts): u32 login value, the firmware file's 276-byte head, its
part table (92 bytes a part, the count at head byte 12), a 256-byte base name; the reply
body is u32 selection mask, u32 wanted bytes. 5140 (cameras): 304 bytes, u32 login value,
u32 file size, u32 mask word 0, u32 0, 256-byte name, eight more mask words. 730 (raw):
328 bytes, u32 328, u32 login value, name at 40, u32 file size at 296.

Data blocks (all but raw) are messages with the request's main code and sub code 761,
sent without protection; the recorder logs each (sequence, length) and keeps the bytes.
By parts the client then sends 763 (data end); it always ends with 762 and the u32
transfer checksum, which the recorder compares with its own: the CRC-32 register over the
received data, started at 0 and never inverted, computed with zlib.crc32 (whose register
starts and ends inverted: crc32(data, r ^ 0xFFFFFFFF) ^ 0xFFFFFFFF continues register r).
Raw data comes without any head: as many bytes as the request's size.

Configuration "upgrade": {"result": R (of the request); "mask": m, "wanted": n or "auto"
(the selected parts' bytes); "end": {"ack": a, "body_hex": h} (reply to 762); "flash":
[{"sub": 764 or 765 or other, "body_hex": h, "delay_ms": n}, ...] or "cameras": [hex body,
...] sent after the end reply; "close_after_end": bool (the link drops after the end reply
and the configured messages); "final": R (raw: the result after the data); "open_delay_ms": n
(a pause before the reply to the request)}.
"""

import hashlib
import socket
import struct
import time
import zlib

from . import wire

PARTS_MAINS = (5139, 729)
CAMERAS_MAIN = 5140
RAW_MAIN = 730
MAINS = PARTS_MAINS + (CAMERAS_MAIN, RAW_MAIN)
BLOCK_SUB = 761
CHECKSUM_SUB = 762
END_SUB = 763
HEAD_LEN = 276
ENTRY_LEN = 92


def register(reg, data):
    """The CRC-32 register continued over `data`, without inversions."""
    return zlib.crc32(data, reg ^ 0xFFFFFFFF) ^ 0xFFFFFFFF


def wants(conn, head):
    return conn.cfg.get("upgrade") is not None and head.main in MAINS and head.sub == 0


def on_request(conn, head, body, scrambled):
    cfg = conn.cfg.get("upgrade") or {}
    log = conn.log
    note = {"main": head.main, "seq": head.seq, "size": len(body), "mode": conn.mode}
    reply_body = b""
    file_size = None
    if head.main in PARTS_MAINS:
        login_value, = struct.unpack_from("<I", body, 0)
        file_head = body[4:4 + HEAD_LEN]
        count, = struct.unpack_from("<I", file_head, 12)
        table = body[4 + HEAD_LEN:4 + HEAD_LEN + ENTRY_LEN * count]
        name = body[4 + HEAD_LEN + ENTRY_LEN * count:].rstrip(b"\0").decode("latin-1")
        parts = []
        for i in range(count):
            start, length, bit = struct.unpack_from("<III", table, i * ENTRY_LEN + 8)
            parts.append({"start": start, "length": length, "bit": bit})
        mask = int(cfg.get("mask", 0xFFFFFFFF)) & 0xFFFFFFFF
        wanted = cfg.get("wanted", "auto")
        if wanted == "auto":
            wanted = sum(p["length"] for p in parts if mask & (1 << (p["bit"] % 32)))
        note.update(login_value=login_value, head_sha256=hashlib.sha256(file_head).hexdigest(), parts=parts,
                    name=name, name_field_len=len(body) - 4 - HEAD_LEN - ENTRY_LEN * count)
        reply_body = struct.pack("<II", mask, int(wanted))
    elif head.main == CAMERAS_MAIN:
        login_value, file_size, mask0, zero = struct.unpack_from("<IIII", body, 0)
        name = body[16:16 + 256].rstrip(b"\0").decode("latin-1")
        masks = list(struct.unpack_from("<8I", body, 16 + 256))
        note.update(login_value=login_value, file_size=file_size, mask0=mask0, zero=zero, name=name, masks=masks)
    else:
        length_field, login_value = struct.unpack_from("<II", body, 0)
        name = body[40:296].rstrip(b"\0").decode("latin-1")
        file_size, = struct.unpack_from("<I", body, 296)
        note.update(length_field=length_field, login_value=login_value, name=name, file_size=file_size)
    result = int(cfg.get("result", 0))
    note["result"] = result
    log.record_note(conn.id, "in", "upgrade request", **note)
    if cfg.get("open_delay_ms"):
        time.sleep(cfg["open_delay_ms"] / 1000.0)
    if not conn.reply(head, reply_body, scrambled, ack=result):
        return False
    if result != 0:
        return True
    try:
        if head.main == RAW_MAIN:
            return raw(conn, cfg, head, file_size, scrambled)
        return framed(conn, cfg, head)
    except (EOFError, OSError, ValueError, struct.error) as exc:
        log.record_note(conn.id, "in", "upgrade ended: %s" % exc)
        return False


def framed(conn, cfg, request):
    log = conn.log
    reg = 0
    total = 0
    data = hashlib.sha256()
    while True:
        raw_msg, outer = wire.read_message(conn.sock)
        opened, scrambled = conn.open(raw_msg, outer)
        head = wire.Head.parse(opened)
        body = opened[wire.HEAD_LEN + head.ext_len:]
        if head.sub == BLOCK_SUB:
            reg = register(reg, body)
            total += len(body)
            data.update(body)
            log.record_note(conn.id, "in", "upgrade block", seq=head.seq, len=len(body), main=head.main,
                            flags=outer.flags, crypto=outer.main == wire.ENVELOPE_MAIN)
            continue
        if head.sub == END_SUB:
            log.record_note(conn.id, "in", "upgrade data end", seq=head.seq, main=head.main, size=len(body))
            continue
        if head.sub == CHECKSUM_SUB:
            value, = struct.unpack_from("<I", body, 0)
            log.record_note(conn.id, "in", "upgrade checksum", seq=head.seq, main=head.main, value=value,
                            computed=reg, bytes=total, sha256=data.hexdigest(),
                            crypto=outer.main == wire.ENVELOPE_MAIN or outer.scrambled)
            end = cfg.get("end") or {"ack": 0, "body_hex": ""}
            if not conn.reply(head, bytes.fromhex(end.get("body_hex", "")), scrambled, ack=int(end.get("ack", 0))):
                return False
            after(conn, cfg, request)
            if cfg.get("close_after_end"):
                conn.sock.shutdown(socket.SHUT_RDWR)
                return False
            continue
        log.record_note(conn.id, "in", "upgrade unexpected", main=head.main, sub=head.sub)


def after(conn, cfg, request):
    for m in cfg.get("flash") or []:
        if m.get("delay_ms"):
            time.sleep(m["delay_ms"] / 1000.0)
        conn.push({"main": request.main, "sub": m.get("sub", 764), "body_hex": m.get("body_hex", ""),
                   "seq": m.get("seq", 0), "ack": m.get("ack", 0)})
    for body_hex in cfg.get("cameras") or []:
        conn.push({"main": request.main, "sub": CHECKSUM_SUB, "body_hex": body_hex})


def raw(conn, cfg, request, size, scrambled):
    got = wire.read_exact(conn.sock, size) if size else b""
    conn.log.record_note(conn.id, "in", "upgrade raw data", bytes=len(got), sha256=hashlib.sha256(got).hexdigest())
    final = int(cfg.get("final", 0))
    return conn.reply(request, b"", scrambled, ack=final)
