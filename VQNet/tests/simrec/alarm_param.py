"""The alarm-parameter channel of the binary protocol, on a connection of its own.

Opening: main 282 with a body of 264 bytes (u32 264, u32 login value, 256 zero bytes),
answered under its codes and sequence number with the configured result. On an open
channel both sides send parameter texts (main 283, the JSON text as body) and heartbeats
(main 32, no body); the recorder logs every text ("alarm param text", hex, and how the
message arrived: its receives, the largest of them and the seconds from the first to the
last) and answers heartbeats unless told to stay silent.

Configuration "alarm_param": {"results": [R, ...] one per opening in turn across
connections, the last repeating; "after_open": [{"main": m, "body_hex": ...}, ...]
messages sent right after the acceptance; "echo": bool (each text goes back as a 283);
"silent": bool (heartbeats go unanswered); "open_delay_ms": n (a pause before the
answer to an opening)}.
"""

import struct
import time

OPEN_MAIN = 282
TEXT_MAIN = 283
HEARTBEAT_MAIN = 32
OPEN_BODY_LEN = 264


def wants(conn, head):
    if conn.cfg.get("alarm_param") is None:
        return False
    return head.main in (OPEN_MAIN, TEXT_MAIN) or (head.main == HEARTBEAT_MAIN and getattr(conn, "alarm_param", False))


def on_message(conn, head, body, scrambled):
    cfg = conn.cfg.get("alarm_param") or {}
    log = conn.log
    if head.main == OPEN_MAIN:
        shared = conn.cfg["_shared"]
        with shared["lock"]:
            n = shared.get("alarm_param_opens", 0)
            shared["alarm_param_opens"] = n + 1
        results = cfg.get("results") or [0]
        result = int(results[min(n, len(results) - 1)])
        note = {"size": len(body), "result": result, "open": n + 1}
        if len(body) >= 8:
            note["length_field"], note["login_value"] = struct.unpack_from("<II", body, 0)
            note["rest_zero"] = not any(body[8:])
        log.record_note(conn.id, "in", "alarm param open", **note)
        if cfg.get("open_delay_ms"):
            time.sleep(cfg["open_delay_ms"] / 1000.0)
        if not conn.reply(head, b"", scrambled, ack=result):
            return False
        if result != 0:
            return True
        conn.alarm_param = True
        for m in cfg.get("after_open") or []:
            if not conn.push({"main": m["main"], "body_hex": m.get("body_hex", ""), "seq": m.get("seq", 0)}):
                return False
        return True
    if head.main == TEXT_MAIN:
        arrivals = conn.arrivals
        log.record_note(conn.id, "in", "alarm param text", hex=body.hex(), size=len(body),
                        receives=len(arrivals), largest=max((n for _, n in arrivals), default=0),
                        span=(arrivals[-1][0] - arrivals[0][0]) if arrivals else 0.0)
        if cfg.get("echo"):
            return conn.push({"main": TEXT_MAIN, "body_hex": body.hex()})
        return True
    log.record_note(conn.id, "in", "alarm param heartbeat")
    if cfg.get("silent"):
        return True
    return conn.reply(head, b"", scrambled)
