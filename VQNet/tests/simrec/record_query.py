"""The binary record queries of one day (main 111: 56-byte records, main 112: 76-byte
records; sub 101) and of one month (main 111, sub 102), answered from the catalogue when
no handler is configured for them.

Request body (little-endian): u32 channel (0-based), begin and end time (u16 year, month,
day, hour, minute, second, a reserved byte; UTC), u32 record type (0 and 0xFFFFFFFF: any),
then bytes this recorder does not read. The reply body is the records of that channel's
recordings (catalogue "index", else the number in "CHn" less one) that overlap the
interval, in start order, back to back:

    u32 record size, begin time, end time, u32 record type, u32 file size, i32 record id,
    i32 disk event id, 12 zero bytes, u32 extended types 0 and 1 (56 bytes end here),
    u32 extended types 2 and 3, 12 zero bytes (76 bytes)

Month query body: u32 channel mask of channels 1 to 32 (bit n: channel n + 1), the
month's date (u16 year, month, day and reserved bytes, 16 in all), u32 (not read), then
seven u32 mask words of channels 33 to 256. The reply is one 12-byte record per day of
that month on which a selected channel has a recording, in day order: u32 record size 12,
u16 year, u8 month, u8 day, three zero bytes, u8 record type of the day's first recording.

Each query is logged as a "record query" note (channel, interval, record type, main); a
month query as a "month query" note (channels, year, month).
"""

import calendar
import struct
import time

from . import catalogue, record_download

MAINS = {111: 56, 112: 76}
SUB = 101
MONTH_MAIN, MONTH_SUB = 111, 102
MONTH_BODY = 52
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
    if conn.cfg.get("catalogue") is None:
        return False
    return (head.main in MAINS and head.sub == SUB) or (head.main == MONTH_MAIN and head.sub == MONTH_SUB)


def _month_channels(body):
    words = [struct.unpack_from("<I", body, 0)[0]]
    words += list(struct.unpack_from("<7I", body, 24))
    return {w * 32 + bit for w, word in enumerate(words) for bit in range(32) if word >> bit & 1}


def on_month(conn, head, body, scrambled):
    if len(body) < MONTH_BODY:
        return conn.reply(head, b"", scrambled, ack=1)
    year, month = struct.unpack_from("<HB", body, 4)
    channels = _month_channels(body)
    conn.log.record_note(conn.id, "in", "month query", channels=sorted(channels), year=year, month=month)
    if not 1 <= month <= 12:
        return conn.reply(head, b"", scrambled, ack=1)
    first_type = {}
    for rec in sorted(catalogue.recordings(conn.cfg), key=lambda r: r.start):
        t = time.gmtime(rec.start)
        if t.tm_year != year or t.tm_mon != month or record_download.channel_index(rec) not in channels:
            continue
        first_type.setdefault(t.tm_mday, rec.spec.get("record_type", 0) & 0xFF)
    out = b"".join(struct.pack("<IHBB3xB", 12, year, month, day, kind) for day, kind in sorted(first_type.items()))
    return conn.reply(head, out, scrambled)


def on_request(conn, head, body, scrambled):
    if head.main == MONTH_MAIN and head.sub == MONTH_SUB:
        return on_month(conn, head, body, scrambled)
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
