"""Two-way talk of the binary protocol, on a connection of its own.

Request: main 141 (the device as a whole; body u32 login value), 142 (one channel, half
duplex), 143 (one channel, both ways) or 145 (an analog channel); the channel forms carry
16 bytes: u32 16, u32 login value, u32 channel, u32 0. The reply carries the request's
codes and sequence number and the configured result (20: busy).

After a result 0 the connection carries frames both ways, each a 40-byte frame header and
its payload (payload size u32 at byte 12): on a mode-4 connection as V1 frame messages
(outer main 10003, a 272-byte block whose u32 at 8 gives the sealed length, 0 when clear,
then the inner 16-byte head with main 0 and the frame), otherwise as V0 packs (12-byte pack
head: flags, pack type, u16 count, u32 frame number, u16 pack number, u16 payload length).
The client's heartbeat is a mode-4 message with main 6, or a bare pack head of type 6.

Every frame received is logged ("talk frame": payload hex, sealed) and echoed in the same
framing (sealed with the session key unless "seal" is off). Configuration "talk":
{"results": [R, ...] one per request in turn, the last repeating; "open_delay_ms": n;
"echo": bool (default true); "bad_echo": name of a malformed unit (frames.malformed) sent
instead of the first echo; "close_after": n (the connection is closed after n frames);
"frames_sealed": bool (default true): on a mode-4 connection the acceptance says, in byte
28 of its block, that frames are sealed, and the client then seals its frames}.
"""

import os
import socket
import struct
import time

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from . import frames, protect, wire

OPEN_MAINS = (141, 142, 143, 145)
HEARTBEAT_MAIN = 6
HEARTBEAT_PACK = 6
BLOCK_LEN = 272


def _result(conn, talk):
    shared = conn.cfg["_shared"]
    with shared["lock"]:
        n = shared.get("talk_opens", 0)
        shared["talk_opens"] = n + 1
    results = talk.get("results") or [0]
    return int(results[min(n, len(results) - 1)])


def on_open(conn, head, body, scrambled):
    talk = conn.cfg.get("talk") or {}
    result = _result(conn, talk)
    note = {"main": head.main, "sub": head.sub, "body_hex": body.hex(), "result": result, "mode": conn.mode}
    if len(body) >= 4:
        note["login_value"] = struct.unpack_from("<I", body, 0 if head.main == 141 else 4)[0]
    if len(body) >= 12 and head.main != 141:
        note["channel"] = struct.unpack_from("<I", body, 8)[0]
    conn.log.record_note(conn.id, "in", "talk open", **note)
    if talk.get("open_delay_ms"):
        time.sleep(talk["open_delay_ms"] / 1000.0)
    if conn.mode == 4 and conn.key and result == 0:
        # The acceptance, sealed, with the block's byte 28 saying whether frames are sealed.
        inner = wire.message(head.main, b"", sub=head.sub, ack=result, seq=head.seq)
        sealed = talk.get("frames_sealed", True)
        with conn.send_lock:
            conn.env_seq += 1
            conn.sock.sendall(seal_accept(inner, conn.env_seq, conn.key[:32], sealed))
        conn.log.record_note(conn.id, "out", "talk accepted", frames_sealed=sealed)
    elif not conn.reply(head, b"", scrambled, ack=result):
        return False
    if result != 0:
        return True
    Talk(conn, talk).run()
    return False


def seal_accept(inner, seq, key32, frames_sealed):
    block = bytearray(BLOCK_LEN)
    struct.pack_into("<III", block, 0, BLOCK_LEN, seq, len(inner) + 28)
    block[16:24] = b"TEDDV1  "
    struct.pack_into("<I", block, 24, 4)
    block[28] = 1 if frames_sealed else 0
    outer = wire.Head(main=wire.ENVELOPE_MAIN, size=BLOCK_LEN + len(inner) + 28, seq=seq).pack()
    iv = os.urandom(12)
    ct_tag = AESGCM(key32).encrypt(iv, inner, outer + bytes(block))
    return outer + bytes(block) + ct_tag[:-16] + iv + ct_tag[-16:]


class Talk:
    def __init__(self, conn, talk):
        self.conn, self.talk = conn, talk
        self.v1 = conn.mode == 4
        self.key = conn.key[:32] if self.v1 and conn.key else None
        self.seq = 0
        self.count = 0
        self.heartbeats = 0

    def run(self):
        joiner = frames.PackJoiner()
        try:
            while True:
                frame = self.read_v1() if self.v1 else self.read_v0(joiner)
                if frame is None:
                    continue
                self.count += 1
                self.conn.log.record_note(self.conn.id, "in", "talk frame", n=self.count, payload=frame[40:].hex(),
                                          header=frame[:40].hex(), sealed=self.last_sealed)
                if self.talk.get("echo", True):
                    self.echo(frame)
                if self.talk.get("close_after") == self.count:
                    self.conn.sock.shutdown(socket.SHUT_RDWR)
                    break
        except EOFError:
            pass
        except (ValueError, protect.EnvelopeError, struct.error, OSError) as exc:
            self.conn.log.record_note(self.conn.id, "in", "talk refused: %s" % exc)
        self.conn.log.record_note(self.conn.id, "in", "talk end", frames=self.count, heartbeats=self.heartbeats)

    def heartbeat(self):
        self.heartbeats += 1
        self.conn.log.record_note(self.conn.id, "in", "talk heartbeat", n=self.heartbeats)

    def read_v1(self):
        raw, outer = wire.read_message(self.conn.sock)
        if outer.main != wire.ENVELOPE_MAIN:
            raise ValueError("main %d in a talk stream" % outer.main)
        body = raw[wire.HEAD_LEN:]
        if len(body) < BLOCK_LEN:
            raise ValueError("short block")
        _block, _seq, sealed_len = struct.unpack_from("<III", body, 0)
        if sealed_len:
            if self.key is None:
                raise ValueError("sealed message without a key")
            inner, _ = protect.open_gcm(raw, self.key)
        else:
            inner = body[BLOCK_LEN:]
        self.last_sealed = bool(sealed_len)
        inner_head = wire.Head.parse(inner)
        if inner_head.main == HEARTBEAT_MAIN:
            self.heartbeat()
            return None
        frame = inner[wire.HEAD_LEN:]
        if len(frame) < 40 or 40 + struct.unpack_from("<I", frame, 12)[0] != len(frame):
            raise ValueError("frame of %d bytes in a message" % len(frame))
        return frame

    def read_v0(self, joiner):
        self.last_sealed = False
        head = frames.PACK_HEAD.unpack(wire.read_exact(self.conn.sock, frames.PACK_HEAD.size))
        if head[1] == HEARTBEAT_PACK:
            self.heartbeat()
            return None
        wire.read_exact(self.conn.sock, head[0] & 0xFC)
        payload = wire.read_exact(self.conn.sock, head[5])
        return joiner.add(head, payload)

    def echo(self, frame):
        bad = self.talk.get("bad_echo")
        if bad and self.count == 1:
            data = frames.malformed(bad, frame, self.key)
        elif self.v1:
            self.seq += 1
            key = self.key if self.talk.get("seal", True) else None
            data = protect.seal_frame_v1(frame, self.seq, self.seq, 4, key)
        else:
            data = b"".join(frames.packs_of(frame))
        with self.conn.send_lock:
            self.conn.sock.sendall(data)
