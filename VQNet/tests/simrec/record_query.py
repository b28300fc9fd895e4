"""The binary record queries of one day (main 111: 56-byte records, main 112: 76-byte
records; sub 101), answered from the catalogue when no handler is configured for them.

Request body (little-endian): u32 channel (0-based), begin and end time (u16 year, month,
day, hour, minute, second, a reserved byte; UTC), u32 record type (0 and 0xFFFFFFFF: any),
then bytes this recorder does not read. The reply body is the records of that channel's
recordings (catalogue "index", else the number in "CHn" less one) that overlap the
interval, in start order, back to back:

    u32 record size, begin time, end time, u32 record type, u32 file size, i32 record id,
    i32 disk event id, 12 zero bytes, u32 extended types 0 and 1 (56 bytes end here),
    u32 extended types 2 and 3, 12 zero bytes (76 bytes)

Each query is logged as a "record query" note (channel, interval, record type, main).
"""

import calendar
import struct
import time

from . import catalogue, record_download

MAINS = {111: 56, 112: 76}
SUB = 101
TIME = struct.Struct("<HBBBBBB")


def _seconds(raw):
    y, mo, d, h, mi, s, _r = TIME.unpack(raw)
    try:
        return calendar.timegm((y, mo, d, h, mi, s, 0, 0, 0))
    except (ValueError, OverflowError):
        return None


def _stamp(seconds):
    t = time.gmtime(seconds)
    return TIME.pack(t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, 0)


def record_bytes(rec, size):
    ext = [int(x) for x in (rec.spec.get("record_type_ex") or [])][:4]
    ext += [0] * (4 - len(ext))
    out = struct.pack("<I", size) + _stamp(rec.start) + _stamp(rec.end)
    out += struct.pack("<IIii", rec.spec.get("record_type", 0), rec.size, rec.spec.get("record_id", 0),
                       rec.spec.get("disk_event_id", 0))
    out += bytes(12) + struct.pack("<II", ext[0], ext[1])
    if size == 76:
        out += struct.pack("<II", ext[2], ext[3]) + bytes(12)
    return out


def wants(conn, head):
    return head.main in MAINS and head.sub == SUB and conn.cfg.get("catalogue") is not None


def on_request(conn, head, body, scrambled):
    if len(body) < 24:
        return conn.reply(head, b"", scrambled, ack=1)
    (channel,) = struct.unpack_from("<I", body, 0)
    begin, end = _seconds(body[4:12]), _seconds(body[12:20])
    (wanted,) = struct.unpack_from("<I", body, 20)
    conn.log.record_note(conn.id, "in", "record query", channel=channel, main=head.main,
                         begin=begin, end=end, record_type=wanted)
    if begin is None or end is None:
        return conn.reply(head, b"", scrambled, ack=1)
    chosen = []
    for rec in sorted(catalogue.recordings(conn.cfg), key=lambda r: r.start):
        if record_download.channel_index(rec) != channel or not rec.overlaps(begin, end):
            continue
        if wanted not in (0, 0xFFFFFFFF) and not (rec.spec.get("record_type", 0) & wanted):
            continue
        chosen.append(rec)
    return conn.reply(head, b"".join(record_bytes(r, MAINS[head.main]) for r in chosen), scrambled)
