"""Record downloads of the binary protocol (main code 131), served from the catalogue.

Request body: a 24-byte header (u32 24, u32 login value, u32 channel, u8 stream type, u8
1 when the entries are 76 bytes long, 6 zero bytes, u32 value) and the entries, 76 or 56
bytes each: u32 size, begin and end time (u16 year, month, day, hour, minute, second, a
reserved byte; UTC), u32 record type, u32 file size, i32 record id, i32 disk event id,
then bytes the device does not read. The head's second byte is 1 for a time download.

An entry with a record id other than -1 names the catalogue recording of that id; one
with -1 names every recording of the channel (catalogue "index", else the number in
"CHn" less one) that overlaps its interval, in start order. The reply carries the
request's codes and sequence number and the configured result; after a result 0 each
recording goes out from its last key frame at or before the entry's begin time to its
end, followed by an end mark (V0 pack type 3, or a V1 message whose inner main code is
3): V1 frame messages on a mode-4 connection, V0 packs on every other. A recording's
frames carry its catalogue times (the first frame at its start).

Configuration "record_download": {"results": [R, ...] one per request in turn across
connections, the last repeating; "close_after": N (the first request's connection is
closed after N frames); "hold_after": N (the first request's stream stops after N frames
until the connection ends); "interval_ms"; "seal": bool}.
"""

import calendar
import hashlib
import socket
import struct
import time

from . import catalogue, media, protect

MAIN = 131
TIME = struct.Struct("<HBBBBBB")
PACK = struct.Struct("<BBHIHH")
PACK_SLICE = 8192
END_MARK = 3


def utc_seconds(raw):
    y, mo, d, h, mi, s, _r = TIME.unpack(raw)
    try:
        return calendar.timegm((y, mo, d, h, mi, s, 0, 0, 0))
    except (ValueError, OverflowError):
        return 0


def time_text(raw):
    return "%04d-%02d-%02d %02d:%02d:%02d" % TIME.unpack(raw)[:6]


def channel_index(rec):
    if "index" in rec.spec:
        return int(rec.spec["index"])
    name = str(rec.channel)
    return int(name[2:]) - 1 if name.startswith("CH") and name[2:].isdigit() else 0


def dated_frames(rec):
    """The recording's frame records with both times moved to its catalogue start."""
    frames = catalogue.frames_of(rec.spec)
    if not frames:
        return []
    base = struct.unpack_from("<Q", frames[0], 16)[0]
    shift = rec.start * 1_000_000 - base
    out = []
    for f in frames:
        t1, t2 = struct.unpack_from("<QQ", f, 16)
        out.append(f[:16] + struct.pack("<QQ", t1 + shift, t2 + shift) + f[32:])
    return out


def frame_time(frame):
    return struct.unpack_from("<Q", frame, 16)[0]


def first_to_send(frames, begin_us):
    """The last key frame at or before `begin_us` (the first frame when none is)."""
    start = 0
    for i, f in enumerate(frames):
        if frame_time(f) > begin_us:
            break
        if f[4] in b"IV":
            start = i
    return start


class Sender:
    def __init__(self, conn, dl, first):
        self.conn, self.dl, self.first = conn, dl, first
        self.seq = 0
        self.sent = 0

    def key(self):
        if self.conn.mode == 4 and self.conn.key and self.dl.get("seal", True):
            return self.conn.key[:32]
        return None

    def send(self, data):
        with self.conn.send_lock:
            self.conn.sock.sendall(data)

    def frame(self, frame):
        if self.conn.mode == 4:
            self.seq += 1
            data = protect.seal_frame_v1(frame, self.seq, self.seq, 4, self.key())
        else:
            count = -(-len(frame) // PACK_SLICE)
            number = struct.unpack_from("<I", frame, 8)[0]
            data = b"".join(PACK.pack(1, 0, count, number, i, len(frame[i * PACK_SLICE:(i + 1) * PACK_SLICE]))
                            + frame[i * PACK_SLICE:(i + 1) * PACK_SLICE] for i in range(count))
        self.send(data)
        self.sent += 1
        self.conn.log.record_note(self.conn.id, "out", "download frame", frame_no=struct.unpack_from("<I", frame, 8)[0],
                                  type=chr(frame[4]), time=frame_time(frame), md5=hashlib.md5(frame[40:]).hexdigest())

    def end_mark(self):
        if self.conn.mode == 4:
            self.seq += 1
            data = protect.seal_frame_v1(b"", self.seq, self.seq, 4, self.key(), inner_main=END_MARK)
        else:
            data = PACK.pack(1, END_MARK, 1, 0, 0, 0)
        self.send(data)
        self.conn.log.record_note(self.conn.id, "out", "download end mark")

    def stream(self, frames):
        """False when the connection is to end (a fault the test asked for)."""
        for f in frames:
            if self.first and self.dl.get("hold_after") == self.sent:
                self.conn.log.record_note(self.conn.id, "out", "download hold", frames=self.sent)
                try:
                    while self.conn.sock.recv(65536):
                        pass
                except OSError:
                    pass
                return False
            if self.first and self.dl.get("close_after") == self.sent:
                self.conn.log.record_note(self.conn.id, "out", "download close", frames=self.sent)
                self.conn.sock.shutdown(socket.SHUT_RDWR)
                return False
            self.frame(f)
            if self.dl.get("interval_ms"):
                time.sleep(self.dl["interval_ms"] / 1000.0)
        return True


def entries_of(body):
    if len(body) < 24:
        return None
    header_size, login_value, channel = struct.unpack_from("<III", body, 0)
    stream_type, long_entries = body[12], body[13]
    (value,) = struct.unpack_from("<I", body, 20)
    size = 76 if long_entries else 56
    entries = []
    for pos in range(24, len(body) - size + 1, size):
        e = body[pos:pos + size]
        record_type, file_size, record_id, event_id = struct.unpack_from("<IIii", e, 20)
        entries.append({"size": struct.unpack_from("<I", e, 0)[0], "begin": time_text(e[4:12]),
                        "end": time_text(e[12:20]), "begin_s": utc_seconds(e[4:12]), "end_s": utc_seconds(e[12:20]),
                        "record_type": record_type, "file_size": file_size, "record_id": record_id,
                        "disk_event_id": event_id, "ext": list(struct.unpack_from("<II", e, 48))})
    return {"header_size": header_size, "login_value": login_value, "channel": channel,
            "stream_type": stream_type, "long_entries": long_entries, "value": value,
            "zero": not any(body[14:20]), "entries": entries}


def on_request(conn, head, body, scrambled):
    dl = conn.cfg.get("record_download") or {}
    req = entries_of(body)
    shared = conn.cfg["_shared"]
    with shared["lock"]:
        n = shared.get("download_requests", 0)
        shared["download_requests"] = n + 1
    results = dl.get("results") or [0]
    result = int(results[min(n, len(results) - 1)]) if req is not None else 1
    note = dict(req or {}, by_time=head.reserved, result=result, mode=conn.mode, request=n + 1)
    conn.log.record_note(conn.id, "in", "download request", **note)
    if not conn.reply(head, b"", scrambled, ack=result):
        return False
    if result != 0:
        return True
    recs = catalogue.recordings(conn.cfg)
    sender = Sender(conn, dl, n == 0)
    for e in req["entries"]:
        if e["record_id"] != -1:
            chosen = [r for r in recs if r.spec.get("record_id") == e["record_id"]]
        else:
            chosen = sorted((r for r in recs if channel_index(r) == req["channel"]
                             and r.overlaps(e["begin_s"], e["end_s"])), key=lambda r: r.start)
        for rec in chosen:
            frames = dated_frames(rec)
            frames = frames[first_to_send(frames, e["begin_s"] * 1_000_000):]
            if not sender.stream(frames):
                return False
            sender.end_mark()
    return True
