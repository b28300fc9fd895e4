"""Remote playback of the binary protocol, on a connection of its own.

Open: main 121 (frames on request) or 404, body of 84 bytes: u32 login value, u32 channel,
u32 record type, begin and end time (u16 year, then month, day, hour, minute, second and
a reserved byte), u8 stream type, 35 zero bytes, u32 value, u32[4] extended record types.
The reply carries the request's codes and sequence number and the configured result.
After a result 0 the device plays from the first frame at or after the begin time (read
as UTC): V1 frame messages on a mode-4 connection (sealed with the session key unless
"seal" is off), V0 packs on every other mode. Stream notices travel the same way without
a frame: in a V1 message the inner head's main code is the notice, in a V0 pack the pack
type byte is (1 repositioned, 2 no data, 4 end of the recording, 68 no bandwidth).

What the client sends on the stream is logged as it arrives: 122/121 asks for more (the
device answers with the next "per_request" frames, or the closing notice when none are
left), 122/122 holds, 124/c is a play control (with begin and end time for the reverse
codes 20-26, answered with a repositioning notice unless "repos_reply" is off), 32 keeps
the link alive.

Configuration "playback": {"sources": [...], "extra": [...]} (as the live streams) or
"frames": [{"type", "time": "YYYY-MM-DD hh:mm:ss" UTC, "size"}]; "results": [R, ...] one
per open in turn across connections, the last repeating; "per_request": n; "end": "end",
"nodata" or "none"; "drop_after": n (the first open's connection is closed after n frames);
"unasked_repos_after": n (a repositioning notice after n frames, no control asking for
it); "silent": true (the open is accepted, nothing is ever sent); "open_delay_ms": n (a
pause before the open's reply); "seal": bool.
"""

import calendar
import hashlib
import socket
import struct
import time

from . import media, protect, wire

OPEN_MAINS = (121, 404)
FLOW_MAIN = 122
MORE_SUB = 121
HOLD_SUB = 122
CONTROL_MAIN = 124
KEEPALIVE_MAIN = 32

NOTICE_REPOSITIONED = 1
NOTICE_NO_DATA = 2
NOTICE_END = 4

OPEN_BODY_LEN = 84
TIME = struct.Struct("<HBBBBBB")
PACK = struct.Struct("<BBHIHH")
PACK_SLICE = 8192


def time_text(raw):
    y, mo, d, h, mi, s, _r = TIME.unpack(raw)
    return "%04d-%02d-%02d %02d:%02d:%02d" % (y, mo, d, h, mi, s)


def utc_us(raw):
    y, mo, d, h, mi, s, _r = TIME.unpack(raw)
    try:
        return calendar.timegm((y, mo, d, h, mi, s, 0, 0, 0)) * 1_000_000
    except (ValueError, OverflowError):
        return 0


def timed_frame(kind, number, size, us):
    row = bytes((11 * i + number) & 0xFF for i in range(199))
    payload = (row * (size // len(row) + 1))[:size]
    return media.VIDEO_HEAD.pack(b"ZKFm", ord(kind), 2, 0, 0, number, size, us, us, 320, 240, 25, 0, 0) + payload


def stream_frames(pb):
    if pb.get("frames"):
        out = []
        for n, f in enumerate(pb["frames"], 1):
            when = time.strptime(f["time"], "%Y-%m-%d %H:%M:%S")
            out.append(timed_frame(f.get("type", "P"), n, int(f.get("size", 64)), calendar.timegm(when) * 1_000_000))
        return out
    return media.schedule(pb.get("sources") or [], pb.get("extra"))


def frame_time(frame):
    return struct.unpack_from("<Q", frame, 16)[0]


class Playback:
    def __init__(self, conn, pb, frames, start, first_open):
        self.conn, self.pb, self.frames, self.pos = conn, pb, frames, start
        self.first_open = first_open
        self.sent = 0
        self.v1_seq = 0
        self.finished = False

    # ---- sending ---------------------------------------------------------------------

    def _key(self):
        if self.conn.mode == 4 and self.conn.key and self.pb.get("seal", True):
            return self.conn.key[:32]
        return None

    def _send(self, data):
        with self.conn.send_lock:
            self.conn.sock.sendall(data)

    def send_frame(self, frame):
        if self.conn.mode == 4:
            self.v1_seq += 1
            data = protect.seal_frame_v1(frame, self.v1_seq, self.v1_seq, 4, self._key())
        else:
            count = -(-len(frame) // PACK_SLICE)
            number = struct.unpack_from("<I", frame, 8)[0]
            data = b"".join(PACK.pack(1, 0, count, number, i, len(frame[i * PACK_SLICE:(i + 1) * PACK_SLICE]))
                            + frame[i * PACK_SLICE:(i + 1) * PACK_SLICE] for i in range(count))
        self._send(data)
        self.sent += 1
        self.conn.log.record_note(self.conn.id, "out", "playback frame", frame_no=struct.unpack_from("<I", frame, 8)[0],
                                  type=chr(frame[4]), size=len(frame) - 40, time=frame_time(frame),
                                  md5=hashlib.md5(frame[40:]).hexdigest(), sealed=self._key() is not None)

    def send_notice(self, kind):
        if self.conn.mode == 4:
            self.v1_seq += 1
            data = protect.seal_frame_v1(b"", self.v1_seq, self.v1_seq, 4, self._key(), inner_main=kind)
        else:
            data = PACK.pack(1, kind, 1, 0, 0, 0)
        self._send(data)
        self.conn.log.record_note(self.conn.id, "out", "playback notice", kind=kind)

    def more(self):
        if self.pb.get("silent") or self.finished:
            return True
        for _ in range(int(self.pb.get("per_request", 5))):
            if self.pos >= len(self.frames):
                end = self.pb.get("end", "end")
                if end != "none":
                    self.send_notice(NOTICE_NO_DATA if end == "nodata" else NOTICE_END)
                self.finished = True
                return True
            self.send_frame(self.frames[self.pos])
            self.pos += 1
            if self.pb.get("unasked_repos_after") == self.sent:
                self.send_notice(NOTICE_REPOSITIONED)
            if self.first_open and self.pb.get("drop_after") == self.sent:
                self.conn.log.record_note(self.conn.id, "out", "playback drop", frames=self.sent)
                self.conn.sock.shutdown(socket.SHUT_RDWR)
                return False
        return True

    # ---- receiving -------------------------------------------------------------------

    def on_message(self, head, body):
        log = self.conn.log
        if head.main == FLOW_MAIN and head.sub == MORE_SUB:
            log.record_note(self.conn.id, "in", "playback request")
            return self.more()
        if head.main == FLOW_MAIN and head.sub == HOLD_SUB:
            log.record_note(self.conn.id, "in", "playback hold")
            return True
        if head.main == CONTROL_MAIN:
            note = {"code": head.sub, "body_len": len(body)}
            if len(body) >= 16:
                note["begin"] = time_text(body[0:8])
                note["end"] = time_text(body[8:16])
            log.record_note(self.conn.id, "in", "playback control", **note)
            if self.pb.get("repos_reply", True):
                self.send_notice(NOTICE_REPOSITIONED)
            return True
        if head.main == KEEPALIVE_MAIN:
            log.record_note(self.conn.id, "in", "playback keepalive")
            return True
        log.record_note(self.conn.id, "in", "playback unexpected", main=head.main, sub=head.sub)
        return True


def on_open(conn, head, body, scrambled):
    pb = conn.cfg.get("playback") or {}
    if len(body) < OPEN_BODY_LEN:
        conn.log.record_note(conn.id, "in", "playback open refused: short body", size=len(body))
        return conn.reply(head, b"", scrambled, ack=1)
    login_value, channel, record_type = struct.unpack_from("<III", body, 0)
    begin, end = body[12:20], body[20:28]
    value, = struct.unpack_from("<I", body, 64)
    ext = list(struct.unpack_from("<IIII", body, 68))
    shared = conn.cfg["_shared"]
    with shared["lock"]:
        n = shared.get("playback_opens", 0)
        shared["playback_opens"] = n + 1
    results = pb.get("results") or [0]
    result = int(results[min(n, len(results) - 1)])
    conn.log.record_note(conn.id, "in", "playback open", main=head.main, login_value=login_value, channel=channel,
                         record_type=record_type, begin=time_text(begin), end=time_text(end), stream_type=body[28],
                         zero=not any(body[29:64]), value=value, ext=ext, result=result, mode=conn.mode, open=n + 1)
    if pb.get("open_delay_ms"):
        time.sleep(pb["open_delay_ms"] / 1000.0)
    if not conn.reply(head, b"", scrambled, ack=result):
        return False
    if result != 0:
        return True
    frames = stream_frames(pb)
    begin_us = utc_us(begin)
    start = next((i for i, f in enumerate(frames) if frame_time(f) >= begin_us), len(frames))
    conn.playback = Playback(conn, pb, frames, start, n == 0)
    if head.main == OPEN_MAINS[1]:
        # Without requests the device plays on by itself.
        while conn.playback.more() and not conn.playback.finished:
            pass
    return True


def on_message(conn, head, body, scrambled):
    """The answer for a message of the playback side, or None when it is not one."""
    if head.main in OPEN_MAINS and conn.cfg.get("playback") is not None and conn.playback is None:
        return on_open(conn, head, body, scrambled)
    if conn.playback is not None:
        return conn.playback.on_message(head, body)
    return None
