"""The binary alarm stream, on a connection of its own.

Request: main 71 with a 12-byte body u32 channel, u32 stream type 5, u32 login value (71
with another stream type is live view's). The reply carries the request's codes and
sequence number and the configured result. After a result 0 the recorder sends the
configured frames, each a 40-byte frame header ("ZKFm", type letter at 4, u32 number at 8,
u32 payload size at 12, u32 alarm kind at 32) and its payload: as V1 frame messages on a
mode-4 connection (sealed with the session key), else as V0 packs. Then it keeps the
connection open and silent until the client closes it, or closes it ("close").

Configuration "alarm": {"results": [R, ...] one per request in turn, the last repeating;
"frames": [{"type": "I", "kind": n, "payload_hex": ...} or {"type", "kind", "size": n}
(pattern bytes), ...]; "close": bool; "open_delay_ms": n (a pause before the reply)}.
"""

import socket
import struct
import time

from . import frames, protect, wire

OPEN_MAIN = 71
ALARM_STREAM = 5


def wants(conn, head, body):
    return (conn.cfg.get("alarm") is not None and head.main == OPEN_MAIN and len(body) >= 8
            and struct.unpack_from("<I", body, 4)[0] == ALARM_STREAM)


def alarm_frame(spec, number):
    if "payload_hex" in spec:
        payload = bytes.fromhex(spec["payload_hex"])
    else:
        payload = frames.pattern(int(spec.get("size", 0)))
    head = bytearray(40)
    head[0:4] = b"ZKFm"
    head[4] = ord(spec.get("type", "I"))
    struct.pack_into("<II", head, 8, number, len(payload))
    struct.pack_into("<I", head, 32, int(spec.get("kind", 0)) & 0xFFFFFFFF)
    return bytes(head) + payload


def on_open(conn, head, body, scrambled):
    cfg = conn.cfg.get("alarm") or {}
    shared = conn.cfg["_shared"]
    with shared["lock"]:
        n = shared.get("alarm_opens", 0)
        shared["alarm_opens"] = n + 1
    results = cfg.get("results") or [0]
    result = int(results[min(n, len(results) - 1)])
    channel, stream_type = struct.unpack_from("<II", body, 0)
    login_value = struct.unpack_from("<I", body, 8)[0] if len(body) >= 12 else None
    conn.log.record_note(conn.id, "in", "alarm open", size=len(body), channel=channel, stream_type=stream_type,
                         login_value=login_value, result=result, open=n + 1, mode=conn.mode)
    if cfg.get("open_delay_ms"):
        time.sleep(cfg["open_delay_ms"] / 1000.0)
    if not conn.reply(head, b"", scrambled, ack=result):
        return False
    if result != 0:
        return True
    key = conn.key[:32] if conn.mode == 4 and conn.key else None
    data = b""
    for i, spec in enumerate(cfg.get("frames") or [], 1):
        frame = alarm_frame(spec, i)
        if conn.mode == 4:
            data += protect.seal_frame_v1(frame, i, i, 4, key)
        else:
            data += b"".join(frames.packs_of(frame))
    with conn.send_lock:
        conn.sock.sendall(data)
    conn.log.record_note(conn.id, "out", "alarm frames", count=len(cfg.get("frames") or []))
    if cfg.get("close"):
        conn.sock.shutdown(socket.SHUT_RDWR)
        return False
    try:
        while conn.sock.recv(4096):
            pass
    except OSError:
        pass
    conn.log.record_note(conn.id, "in", "alarm end")
    return False
