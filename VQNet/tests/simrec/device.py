"""One client connection of the simulated recorder: login, SRP-6 and request echo."""

import hashlib
import json
import socket
import struct
import time

import threading

from . import alarm, alarm_param, answers, frames, handlers, live, pictures, playback, protect, record_download, record_query, srp, talk_bin, thumbs, upgrade, wire
from .config import LOGIN_REPLY_SIZE

FRAME_SINK_MAIN = 850    # sub 0: V0 packs follow, sub 1: V1 frame messages follow
FRAME_SOURCE_MAIN = 851  # sub 0: V0 packs, 1: V1 clear, 2: V1 sealed; body: JSON options


class Connection:
    def __init__(self, sock, conn_id, cfg, faults, log):
        self.sock, self.id, self.cfg, self.faults, self.log = sock, conn_id, cfg, faults, log
        self.mode = None           # locked protection mode; None: replies mirror the request
        self.key = self.iv = None  # session key material
        self.exchange = None
        self.account = None
        self.env_seq = 0
        self.login_attempts = 0
        self.send_lock = threading.Lock()  # replies and pushes from the control thread
        self.logged_in = False
        self.playback = None       # the remote playback this connection carries
        self.arrivals = []         # (time, length) of each receive of the last message

    # ---- receiving -------------------------------------------------------------------

    def open(self, raw, head):
        """The clear message of what came in, and whether it came scrambled."""
        if head.scrambled:
            return wire.descramble_message(raw), True
        if head.main == wire.ENVELOPE_MAIN and self.mode == 4:
            inner, _event = protect.open_gcm(raw, self.key[:32])
            return inner, False
        if head.main == wire.ENVELOPE_MAIN and self.mode == 2:
            return protect.open_digest(raw, self.key[:16], self.iv[:16]), False
        return raw, False

    def read_control(self):
        """A connection through the agent starts with "VQP2PMSG", u32 n and n text bytes."""
        data = b""
        for _ in range(200):
            data = self.sock.recv(8, socket.MSG_PEEK)
            if len(data) >= 8 or not data:
                break
            time.sleep(0.005)
        if data[:8] != b"VQP2PMSG":
            return
        wire.read_exact(self.sock, 8)
        (n,) = struct.unpack("<I", wire.read_exact(self.sock, 4))
        if n > 4096:
            raise ValueError("control text too long")
        text = wire.read_exact(self.sock, n)
        self.log.record_note(self.id, "in", "control", text=text.rstrip(b"\0").decode("latin-1"))

    def serve(self):
        try:
            self.read_control()
            while True:
                self.arrivals = []
                raw, outer = wire.read_message(self.sock, self.arrivals)
                try:
                    opened, scrambled = self.open(raw, outer)
                except protect.EnvelopeError as exc:
                    self.log.record(self.id, "in", raw, None, outer, self.mode, "refused: %s" % exc)
                    return
                head = wire.Head.parse(opened)
                body = opened[wire.HEAD_LEN + head.ext_len:]
                self.log.record(self.id, "in", raw, opened, head, self.mode, self.note_for(head, body))
                if "silence" in self.faults:
                    continue
                if "close" in self.faults:
                    return
                if not self.handle(head, body, scrambled):
                    return
        except (EOFError, ConnectionError, OSError, ValueError):
            return
        finally:
            try:
                self.sock.close()
            except OSError:
                pass

    def note_for(self, head, body):
        if head.main in wire.LOGIN_MAINS and len(body) >= 72:
            return "credentials blank" if not any(body[:72]) else "credentials present"
        return ""

    # ---- requests --------------------------------------------------------------------

    def handle(self, head, body, scrambled):
        if head.main in wire.LOGIN_MAINS:
            return self.on_login(head, body, scrambled)
        if head.main == wire.SRP_MAIN and head.sub == 10001:
            return self.on_srp_start(head, body)
        if head.main == wire.SRP_MAIN and head.sub == 10002:
            return self.on_srp_proof(head, body)
        if self.playback is not None or head.main in playback.OPEN_MAINS:
            answer = playback.on_message(self, head, body, scrambled)
            if answer is not None:
                return answer
        if head.main == 0 and head.size >= 40:
            return True  # a V1 frame: logged, not answered
        if head.main == 32 and "no_heartbeat" in self.faults:
            return True
        if upgrade.wants(self, head):
            return upgrade.on_request(self, head, body, scrambled)
        if alarm.wants(self, head, body):
            return alarm.on_open(self, head, body, scrambled)
        if alarm_param.wants(self, head):
            return alarm_param.on_message(self, head, body, scrambled)
        if head.main in talk_bin.OPEN_MAINS and self.cfg.get("talk") is not None:
            return talk_bin.on_open(self, head, body, scrambled)
        spec = handlers.find(self.cfg, head)
        if spec is not None:
            return self.on_handler(head, spec, scrambled)
        if head.main == FRAME_SINK_MAIN:
            return self.on_frame_sink(head, scrambled)
        if head.main == FRAME_SOURCE_MAIN:
            return self.on_frame_source(head, body, scrambled)
        if head.main in thumbs.MAINS and self.cfg.get("thumbnails") is not None:
            return thumbs.on_request(self, head, body, scrambled)
        if head.main == pictures.MAIN and self.cfg.get("device_pictures") is not None:
            return pictures.on_request(self, head, body, scrambled)
        if record_query.wants(self, head):
            return record_query.on_request(self, head, body, scrambled)
        if head.main == record_download.MAIN and self.cfg.get("catalogue") is not None:
            return record_download.on_request(self, head, body, scrambled)
        if head.main == live.OPEN_MAIN and self.cfg.get("live") is not None:
            return live.on_open(self, head, body, scrambled)
        answer = answers.answer_for(self.cfg, head)
        if answer is not None:
            return self.reply(head, answer.body, scrambled, ack=answer.ack, ext=answer.ext,
                              announce_size=answer.announce_size)
        return self.reply(head, body, scrambled)  # any other request is echoed

    def on_handler(self, head, spec, scrambled):
        if spec.get("silent"):
            return True
        for r in spec.get("replies") or [spec]:
            if r.get("delay_ms"):
                time.sleep(r["delay_ms"] / 1000.0)
            # A reply under another sequence number or code, as a confused device sends it.
            answered = wire.Head(main=head.main + r.get("main_offset", 0), sub=head.sub + r.get("sub_offset", 0),
                                 seq=head.seq + r.get("seq_offset", 0))
            picture = handlers.picture_bytes(r)
            body = handlers.reply_body(r) if picture is None else handlers.picture_announce(r, picture)
            if not self.reply(answered, body, scrambled, ack=r.get("ack", 0)):
                return False
            if picture is not None:
                # The picture follows the reply on the socket, outside any message.
                self.log.record_note(self.id, "out", "picture", bytes=len(picture),
                                     sha256=hashlib.sha256(picture).hexdigest())
                self.send_raw(picture)
            if r.get("close_after"):
                self.sock.shutdown(socket.SHUT_RDWR)
                return False
        return True

    def next_login_ack(self):
        acks = self.cfg["login_acks"] or [0]
        shared = self.cfg.get("_shared")
        if self.cfg.get("acks_across_connections") and shared is not None:
            with shared["lock"]:
                n = shared["login_attempts"]
                shared["login_attempts"] += 1
        else:
            n = self.login_attempts
            self.login_attempts += 1
        return acks[min(n, len(acks) - 1)]

    def on_login(self, head, body, scrambled):
        blank = len(body) >= 72 and not any(body[:72])
        if blank and "plain_only" in self.faults:
            # A downgrade: the blank probe is refused as if the device knew no SRP-6.
            return self.reply(head, b"", scrambled, ack=11)
        if blank and self.cfg.get("blank_probe_ack") is not None and self.exchange is None:
            return self.login_answer(head, self.cfg["blank_probe_ack"], scrambled)
        if self.cfg["srp"] and self.exchange is None:
            # The blank probe of an SRP-6 device: ack 10000 and the announced mode.
            probe = struct.pack("<II", 0, self.cfg["announced_mode"])
            if self.cfg.get("probe_body_len") is not None:
                probe = probe[:self.cfg["probe_body_len"]]
            return self.reply(head, probe, scrambled, ack=10000)
        ack = self.next_login_ack()
        user = body[:36].split(b"\0", 1)[0].decode("latin-1")
        password = body[36:72].split(b"\0", 1)[0].decode("latin-1")
        known = any(a["user"] == user and a["password"] == password for a in self.cfg["accounts"])
        if ack == 0 and not known and "plain_only" not in self.faults:
            ack = self.cfg["wrong_credentials_ack"]
        return self.login_answer(head, ack, scrambled)

    def login_answer(self, head, ack, scrambled):
        reply_body = b""
        if ack == 0:
            reply = bytearray(LOGIN_REPLY_SIZE)
            reply[6:8] = b"\x4b\x5a"
            struct.pack_into("<I", reply, 160, self.cfg["login_value"])
            reply_body = bytes(reply)
            size = self.cfg.get("login_reply_size")
            if size is not None:
                reply_body = (reply_body + bytes(size))[:size]
            if self.cfg.get("login_reply_untagged"):
                reply_body = reply_body[:6] + b"\0\0" + reply_body[8:]
        if self.cfg.get("reply_plain") and self.mode is None:
            scrambled = False
        if ack == 0 and self.mode is None:
            self.mode = 1 if scrambled else 0
        # Marked before the answer goes out: a client told of its login may ask for pushes.
        self.logged_in = ack == 0
        return self.reply(head, reply_body, scrambled, ack=ack)

    def on_srp_start(self, head, body):
        try:
            (_total, a_len) = struct.unpack_from("<II", body, 0)
            a_text = body[8:8 + a_len].split(b"\0", 1)[0].decode()
            (i_len,) = struct.unpack_from("<I", body, 8 + a_len)
            identity = body[12 + a_len:12 + a_len + i_len].split(b"\0", 1)[0].decode()
        except (struct.error, UnicodeDecodeError):
            return self.reply(head, b"", False, ack=self.cfg["unknown_identity_ack"])
        account = next((a for a in self.cfg["accounts"] if srp.identity_of(a["user"]) == identity), None)
        if account is None:
            return self.reply(head, b"", False, ack=self.cfg["unknown_identity_ack"])
        fixed_b = int(self.cfg["srp_b"], 16) if self.cfg.get("srp_b") else None
        self.exchange = srp.ServerExchange(identity, account["password"], account["salt"], fixed_b)
        self.account = account
        try:
            self.exchange.take_A(a_text)
        except ValueError:
            return self.reply(head, b"", False, ack=10001)
        b_text = srp.hex_text(self.exchange.B).encode() + b"\0"
        salt_text = account["salt"].upper().encode() + b"\0"
        reply = struct.pack("<II", 0, len(b_text)) + b_text + struct.pack("<I", 0) + salt_text
        return self.reply(head, reply, False)

    def on_srp_proof(self, head, body):
        if self.exchange is None or self.exchange.S is None:
            return self.reply(head, b"", False, ack=10002)
        m1 = body[8:].split(b"\0", 1)[0].decode("latin-1")
        if not self.exchange.check_m1(m1):
            return self.reply(head, b"", False, ack=10002)
        m2 = self.exchange.m2()
        if "wrong_m2" in self.faults:
            m2 ^= 1
        ok = self.reply(head, struct.pack("<II", 0, 0) + srp.hex_text(m2).encode() + b"\0", False)
        key, iv = self.exchange.key_material()
        self.key = (key + bytes(1024))[:1024]
        self.iv = (iv + bytes(1024))[:1024]
        self.mode = self.cfg["announced_mode"]
        return ok

    # ---- frame streams ---------------------------------------------------------------

    def on_frame_sink(self, head, scrambled):
        """Answers, then takes frames until the client closes; each joined frame is logged
        with its sha256, and the end with the count."""
        if head.sub not in (0, 1) or (head.sub == 1 and self.mode not in (None, 0, 1, 4)):
            return self.reply(head, b"", scrambled, ack=1)
        if not self.reply(head, b"", scrambled):
            return False
        count = 0
        joiner = frames.PackJoiner()
        try:
            while True:
                if head.sub == 0:
                    phead, _ext, payload = frames.read_pack(self.sock)
                    frame, sealed = joiner.add(phead, payload), False
                    if frame is None:
                        continue
                else:
                    raw, outer = wire.read_message(self.sock)
                    if outer.main != wire.ENVELOPE_MAIN:
                        raise ValueError("main %d in a frame stream" % outer.main)
                    key = self.key[:32] if self.mode == 4 and self.key else None
                    _inner, frame, sealed = protect.open_frame_v1(raw, key)
                count += 1
                self.log.record_frame(self.id, "in", frame, sealed, "tcp")
        except EOFError:
            self.log.record_note(self.id, "in", "frames end", count=count)
        except (ValueError, protect.EnvelopeError, struct.error) as exc:
            self.log.record_note(self.id, "in", "frames refused: %s" % exc, count=count)
        return False

    def on_frame_source(self, head, body, scrambled):
        """Answers, then sends the configured frame file (or one malformed unit) in the
        form the sub code names, all at once, and goes on serving."""
        try:
            opts = json.loads(body.decode()) if body else {}
        except (UnicodeDecodeError, ValueError):
            opts = None
        key = self.key[:32] if self.mode == 4 and self.key else None
        if opts is None or head.sub not in (0, 1, 2) or (head.sub == 2 and key is None):
            return self.reply(head, b"", scrambled, ack=1)
        if opts.get("fault"):
            data = frames.malformed(opts["fault"], frames.sample_frame(), key)
        else:
            stream = frames.Stream(frames.read_records(self.cfg["frames_file"]), head.sub, key,
                                   self.mode if self.mode is not None else 0)
            data = stream.all_bytes(int(opts.get("repeat", 1)))
        if not self.reply(head, b"", scrambled):
            return False
        self.log.record_note(self.id, "out", "frames sent", bytes=len(data))
        self.sock.sendall(data)
        if opts.get("close"):
            self.sock.shutdown(socket.SHUT_RDWR)
            return False
        return True

    # ---- replies ---------------------------------------------------------------------

    def push(self, spec):
        """A message the device sends on its own (an alarm, a reply for a given seq), in the
        connection's protection."""
        head = wire.Head(main=spec.get("main", 0), sub=spec.get("sub", 0), seq=spec.get("seq", 0))
        return self.reply(head, handlers.reply_body(spec), False, ack=spec.get("ack", 0))

    def send_raw(self, data, chunk=0):
        with self.send_lock:
            self.log.record_note(self.id, "out", "raw", bytes=len(data))
            if chunk:
                for i in range(0, len(data), chunk):
                    self.sock.sendall(data[i:i + chunk])
                    time.sleep(0.0005)
            else:
                self.sock.sendall(data)

    def drip(self, data, interval):
        """Sends `data` one byte at a time, `interval` seconds apart (a peer that never lets a
        message end), until the connection fails or 60 s pass."""
        self.log.record_note(self.id, "out", "drip", bytes=len(data))
        end = time.monotonic() + 60
        try:
            for i in range(len(data)):
                if time.monotonic() > end:
                    return
                with self.send_lock:
                    self.sock.sendall(data[i:i + 1])
                time.sleep(interval)
        except OSError:
            pass

    def reply(self, req, body, scrambled, ack=0, ext=b"", announce_size=None):
        with self.send_lock:
            return self._reply(req, body, scrambled, ack, ext, announce_size)

    def _reply(self, req, body, scrambled, ack=0, ext=b"", announce_size=None):
        inner = wire.message(req.main, body, sub=req.sub, ack=ack, seq=req.seq, ext=ext)
        if announce_size is not None:
            inner = inner[:8] + struct.pack("<I", announce_size) + inner[12:]
        mode = self.mode if self.mode is not None else (1 if scrambled else 0)
        if mode == 1:
            raw = wire.scramble_message(bytes([inner[0] | 2]) + inner[1:])
        elif mode == 2:
            self.env_seq += 1
            raw = protect.seal_digest(inner, self.env_seq, self.key[:16], self.iv[:16])
        elif mode == 4:
            self.env_seq += 1
            raw = protect.seal_gcm(inner, self.env_seq, self.key[:32])
        else:
            raw = inner
        if "tamper_envelope" in self.faults:
            raw = raw[:-1] + bytes([raw[-1] ^ 0x01])
        head = wire.Head.parse(inner)
        if "oversized" in self.faults:
            bad = wire.Head(main=req.main, sub=req.sub, size=wire.MAX_MESSAGE, seq=req.seq).pack()
            self.log.record(self.id, "out", bad, None, wire.Head.parse(bad), mode, "fault oversized")
            self.sock.sendall(bad + b"\0" * 64)
            return True
        if "truncated" in self.faults:
            cut = raw[:max(wire.HEAD_LEN, len(raw) // 2)]
            self.log.record(self.id, "out", cut, None, head, mode, "fault truncated")
            self.sock.sendall(cut)
            self.sock.shutdown(socket.SHUT_RDWR)
            return False
        self.log.record(self.id, "out", raw, inner, head, mode)
        if "split_writes" in self.faults:
            for i in range(0, len(raw), 5):
                self.sock.sendall(raw[i:i + 5])
                time.sleep(0.001)
        else:
            self.sock.sendall(raw)
        return True
