"""Live streams of the binary protocol: request main 71 (body: u32 channel, u8 stream type,
u8 content, u8 time position, u8 0, u32 login value) on a connection of its own,
answered with the same codes and sequence number and result R; on R = 0 the frames
follow on the same connection: V1 frame messages (main 10003, sealed with the session key
when "seal" is on) on a mode-4 connection, V0 packs on every other mode.

Configuration "live": {"sources": [{"path", "codec", "width", "height", "rate"}], "extra":
[{"type", "size", "width", "height"}], "result": R, "results": {"channel": R},
"interval_ms": n, "repeat": n, "seal": bool, "pack_slice": 8192 or 1400, "hold": bool,
"hostile_packs": [n, ...]}. With "hostile_packs" (V0 packs only) each n first sends a frame
of its own whose pack 0 is cut at 1400 bytes and claims 47 packs, followed by its pack n
cut at 8192 bytes: a pack that does not fit the frame its first pack announced; then the
stream goes on as usual. Every open is logged ("live open", with its fields and result), every frame sent
("live frame", number, type, payload MD5) and the end ("live end", frames sent).
"""

import socket
import struct
import threading
import time

from . import frames as frames_mod
from . import media, protect, wire

OPEN_MAIN = 71
OPEN_BODY = struct.Struct("<IBBBBI")

_cache_lock = threading.Lock()
_cache = {}


def stream_frames(cfg):
    live = cfg.get("live") or {}
    key = repr((live.get("sources"), live.get("extra")))
    with _cache_lock:
        if key not in _cache:
            _cache[key] = media.schedule(live.get("sources") or [], live.get("extra"))
        return _cache[key]


def packs(frame, slice_len):
    """The V0 packs of one frame; mode bits 1 when cut at 8192 bytes, 0 at 1400."""
    flags = 1 if slice_len == frames_mod.SLICE else 0
    count = -(-len(frame) // slice_len)
    number = struct.unpack_from("<I", frame, 8)[0]
    return [frames_mod.PACK_HEAD.pack(flags, 0, count, number, n, len(frame[n * slice_len:(n + 1) * slice_len]))
            + frame[n * slice_len:(n + 1) * slice_len] for n in range(count)]


def on_open(conn, head, body, scrambled):
    live = conn.cfg.get("live") or {}
    if len(body) < OPEN_BODY.size:
        conn.log.record_note(conn.id, "in", "live open refused: short body", size=len(body))
        return conn.reply(head, b"", scrambled, ack=1)
    channel, stream_type, content, time_pos, zero, login_value = OPEN_BODY.unpack_from(body, 0)
    result = int((live.get("results") or {}).get(str(channel), live.get("result", 0)))
    conn.log.record_note(conn.id, "in", "live open", channel=channel, stream_type=stream_type, content=content,
                         time_position=time_pos, zero=zero, login_value=login_value, result=result,
                         mode=conn.mode)
    if not conn.reply(head, b"", scrambled, ack=result):
        return False
    if result != 0:
        return True
    sent = 0
    try:
        sent = send_stream(conn, live)
        conn.log.record_note(conn.id, "out", "live end", frames=sent)
        if live.get("hold", True):
            # The client ends the stream by closing its side.
            conn.sock.settimeout(None)
            while conn.sock.recv(4096):
                pass
    except OSError:
        conn.log.record_note(conn.id, "out", "live end", frames=sent, closed=True)
    return False


def send_hostile_packs(conn, numbers):
    """Frames whose later pack changes the slot size the first one announced (1400 to 8192)."""
    for i, n in enumerate(numbers):
        frame_no = 0x7E570000 + i
        first = struct.pack("<4sBBBBII", b"ZKFm", ord("I"), 2, 0, 0, frame_no, 100).ljust(1400, b"\0")
        data = (frames_mod.PACK_HEAD.pack(0, 0, 47, frame_no, 0, len(first)) + first
                + frames_mod.PACK_HEAD.pack(1, 0, 47, frame_no, int(n), 8192) + b"\xAA" * 8192)
        with conn.send_lock:
            conn.sock.sendall(data)
        conn.log.record_note(conn.id, "out", "live hostile packs", frame_no=frame_no, pack_no=int(n))


def send_stream(conn, live):
    if conn.mode != 4 and live.get("hostile_packs"):
        send_hostile_packs(conn, live["hostile_packs"])
    frames = stream_frames(conn.cfg)
    key = conn.key[:32] if conn.mode == 4 and conn.key and live.get("seal", True) else None
    slice_len = int(live.get("pack_slice", frames_mod.SLICE))
    interval = float(live.get("interval_ms", 0)) / 1000.0
    seq = 0
    sent = 0
    for _ in range(int(live.get("repeat", 1))):
        for frame in frames:
            if conn.mode == 4:
                seq += 1
                data = protect.seal_frame_v1(frame, seq, seq, 4, key)
            else:
                data = b"".join(packs(frame, slice_len))
            with conn.send_lock:
                conn.sock.sendall(data)
            sent += 1
            conn.log.record_note(conn.id, "out", "live frame", frame_no=struct.unpack_from("<I", frame, 8)[0],
                                 type=chr(frame[4]), size=len(frame) - 40, md5=media.payload_md5(frame),
                                 sealed=key is not None)
            if interval:
                time.sleep(interval)
    return sent
