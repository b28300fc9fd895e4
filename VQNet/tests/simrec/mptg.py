"""The recorder's stream side: the "MPTg" messages of live view over TCP.

A message is "MPTg", u32 JSON head length, u32 JSON body length, u32 length of all that
follows these 16 bytes (head + body + payload), little-endian; then the JSON head (never
sealed), the JSON body and the payload. With version 0 each JSON body is sealed with
AES-256-GCM under the stream key, the JSON head text as additional data, laid out as
cipher text, 12-byte IV, 16-byte tag; a frame message's body may give "encrypt_length" n:
the first n payload bytes are the sealed form of the first n - 28 plain bytes. With "v1"
nothing is sealed. A connection may begin with "VQP2PMSG", u32 n, n bytes of text (NUL
included).

The opening: the client's type 10 (head "key_id" or "session_id", body "seq") is answered
with type 10 and body {"check_id", "session_id"}; the stream request (live: type 1, body
"check_id", "seq", "channel", "stream_mode") with {"result": R} (R = "open_result"), then
type 11 {"encrypt_length": 1 or 0}, then frames (type 8). A remote playback request (type
2) plays from the first frame at or after its "start_date" "start_time" (UTC). Heartbeats (9) are answered
with {"result": 200} unless "silent"; request-more (5) releases a stream held by type 4.

Frames are cut from an H.264 stream that ffmpeg makes at start, at the packet boundaries
ffprobe reports, each behind a 40-byte frame header ("ZKFm", type letter, codec 2,
channel, flags, u32 number, u32 payload size, u64 time in microseconds, u64 second time,
u16 width, u16 height, u8 rate, reserved, u16 picture flags).

Control lines on stdin (answer one JSON line each): {"set": {...}} merges into the
behaviour; {"push": {"head": {...}, "body": {...}}} sends a message to every open stream;
{"malformed": NAME} sends a malformed message; {"drip": MS} sends the head of a message
claiming just under 16 MiB and then one byte of it every MS milliseconds (for at most 60 s, until the
connection fails); {"send_frames": N}; {"type4": true};
{"close": true} closes every connection; {"stats": true} answers with the frames sent
and the SHA-256 over them.
"""

import calendar
import copy
import hashlib
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from . import download, talk

MAGIC = b"MPTg"
LABEL = b"VQP2PMSG"
HEAD = struct.Struct("<4sIII")
FRAME_HEAD = struct.Struct("<4sBBBBIIQQHHBBH")
SEAL = 28
PLAYBACK_TYPE = 2

DEFAULTS = {
    "address": "127.0.0.1",
    "key_id": "key-1",
    "key": "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
    "version": "v0",               # "v1": nothing sealed either way
    "session_id": "sess-1",
    "check_id": "check-1",
    "open_result": 200,             # result of the stream request's answer
    "stream_encrypt": 1,            # "encrypt_length" of type 11
    "frames": 30,                   # frames made by ffmpeg at start
    "auto_frames": 0,               # frames sent after each opening
    "frame_interval": 0.0,
    "frame_seal": "none",           # "none", "prefix" (first 100 bytes) or "whole"
    "after_frames": None,           # None, "end6", "end7", "close", "type4"
    "silent": False,                # heartbeats go unanswered
    "channel": 0,
    "wire_log": None,
    "source_path": None,            # an H.264 stream to cut the frames from instead
    "playback_drop_after": 0,       # the first playback connection closes after n frames
    "download": None,               # the recording of downloads (download.py)
    "talk_audio": None,             # the device's audio during talk (talk.py)
    "talk_split_ms": None,          # talk answered in two messages this far apart (talk.py)
    "talk_echo": False,             # every talk block goes back as a frame (talk.py)
    "talk_greeting": 0,             # one silent frame of n bytes after the acceptance (talk.py)
}


def styled(value):
    """The text form a client is expected to send its JSON in."""
    return json.dumps(value, sort_keys=True, indent="\t", separators=(",", " : "))


def make_frames(count, channel, source=None):
    """Frame records cut at ffprobe's packet boundaries of an ffmpeg-made H.264 stream (the
    file `source` when given)."""
    with tempfile.TemporaryDirectory() as tmp:
        path = source or os.path.join(tmp, "s.h264")
        if not source:
            subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc2=size=160x120:rate=25", "-frames:v", str(count), "-c:v", "libx264", "-g", "10",
                            "-bf", "0", "-f", "h264", path], check=True, stdin=subprocess.DEVNULL)
        probe = subprocess.run(["ffprobe", "-v", "error", "-f", "h264", "-show_packets", "-of", "json", path],
                               check=True, capture_output=True, stdin=subprocess.DEVNULL).stdout
        with open(path, "rb") as f:
            data = f.read()
    frames = []
    base = 1_700_000_000_000_000
    for i, p in enumerate(json.loads(probe)["packets"]):
        pos, size = int(p["pos"]), int(p["size"])
        unit = data[pos:pos + size]
        kind = ord("I") if p.get("flags", "").startswith("K") else ord("P")
        head = FRAME_HEAD.pack(b"ZKFm", kind, 2, channel, 0, i + 1, len(unit), base + i * 40000,
                               base + i * 40000, 160, 120, 25, 0, 0)
        frames.append(head + unit)
    return frames


class Stream:
    """One client connection."""

    def __init__(self, dev, sock, ident):
        self.dev = dev
        self.sock = sock
        self.id = ident
        self.wlock = threading.Lock()
        self.open = False
        self.held = threading.Event()
        self.held.set()
        self.closed = False

    # --- sending
    def cfg(self, key):
        return self.dev.get(key)

    def key(self):
        return bytes.fromhex(self.cfg("key"))

    def sealed(self):
        return self.cfg("version") != "v1"

    def build(self, head, body, payload=b"", seal_prefix=0):
        head_text = json.dumps(head).encode() if not isinstance(head, bytes) else head
        body_text = json.dumps(body).encode() if not isinstance(body, bytes) else body
        if self.sealed():
            iv = os.urandom(12)
            ct = AESGCM(self.key()).encrypt(iv, body_text, head_text)
            body_text = ct[:-16] + iv + ct[-16:]
            if seal_prefix:
                iv2 = os.urandom(12)
                ct2 = AESGCM(self.key()).encrypt(iv2, payload[:seal_prefix], head_text)
                payload = ct2[:-16] + iv2 + ct2[-16:] + payload[seal_prefix:]
        rest = len(head_text) + len(body_text) + len(payload)
        return HEAD.pack(MAGIC, len(head_text), len(body_text), rest) + head_text + body_text + payload

    def send(self, data):
        with self.wlock:
            self.sock.sendall(data)

    def send_msg(self, msg_type, body, payload=b"", seal_prefix=0):
        self.send(self.build({"msg_type": msg_type}, body, payload, seal_prefix))

    def send_frame(self, frame):
        mode = self.cfg("frame_seal") if self.sealed() else "none"
        if mode == "whole":
            n = len(frame)
        elif mode == "prefix":
            n = min(100, len(frame) - 1)
        else:
            n = 0
        self.send_msg(8, {"encrypt_length": n + SEAL if n else 0}, frame, n)
        self.dev.count_frame(frame)

    def stream_frames(self, count):
        for _ in range(count):
            if self.closed:
                return
            self.held.wait(10)
            frame = self.dev.next_frame()
            self.send_frame(frame)
            if self.cfg("frame_interval"):
                time.sleep(self.cfg("frame_interval"))
        after = self.cfg("after_frames")
        if after == "end6":
            self.send_msg(6, {"result": 200})
        elif after == "end7":
            self.send_msg(7, {"result": 200})
        elif after == "close":
            self.close()
        elif after == "type4":
            self.hold()

    def play_from(self, body, count):
        """Remote playback: from the first frame at or after the body's start (UTC), at most
        `count` frames; the first playback connection may be dropped part way."""
        try:
            when = time.strptime(body.get("start_date", "") + " " + body.get("start_time", ""), "%m/%d/%Y %H:%M:%S")
            start_us = calendar.timegm(when) * 1_000_000
        except (ValueError, TypeError):
            start_us = 0
        with self.dev.lock:
            self.dev.playbacks += 1
            first = self.dev.playbacks == 1
        index = next((i for i, f in enumerate(self.dev.frames) if struct.unpack_from("<Q", f, 16)[0] >= start_us),
                     len(self.dev.frames))
        self.dev.log({"conn": self.id, "playback_from": index})
        drop = self.cfg("playback_drop_after") if first else 0
        sent = 0
        for frame in self.dev.frames[index:index + count]:
            if self.closed:
                return
            self.held.wait(10)
            self.send_frame(frame)
            sent += 1
            if drop and sent == drop:
                self.dev.log({"conn": self.id, "playback_drop": sent})
                self.close()
                return
            if self.cfg("frame_interval"):
                time.sleep(self.cfg("frame_interval"))
        after = self.cfg("after_frames")
        if after == "end6":
            self.send_msg(6, {"result": 200})
        elif after == "end7":
            self.send_msg(7, {"result": 200})

    def hold(self):
        self.held.clear()
        self.send_msg(4, {"result": 200})

    def close(self):
        self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    # --- receiving
    def read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise OSError("closed")
            data += chunk
        return data

    def serve(self):
        try:
            first = self.read_exact(8)
            if first == LABEL:
                (n,) = struct.unpack("<I", self.read_exact(4))
                text = self.read_exact(n)
                self.dev.log({"conn": self.id, "label": text.rstrip(b"\0").decode(errors="replace"),
                              "label_nul": text.endswith(b"\0"), "label_len": n})
                first = b""
            pending = first
            while True:
                head = pending + self.read_exact(16 - len(pending))
                pending = b""
                magic, hl, bl, rest = HEAD.unpack(head)
                if rest > 16 * 1024 * 1024:
                    raise OSError("too big")
                data = self.read_exact(rest)
                self.handle(magic, data[:hl], data[hl:hl + bl], data[hl + bl:])
        except (OSError, ValueError):
            pass
        finally:
            self.closed = True
            self.held.set()
            try:
                self.sock.close()
            except OSError:
                pass
            self.dev.log({"conn": self.id, "closed": True})

    def handle(self, magic, head_text, body_raw, payload):
        entry = {"conn": self.id, "magic": magic.decode(errors="replace"), "head": head_text.decode(),
                 "body_len": len(body_raw), "payload_len": len(payload)}
        body_text = body_raw
        if self.sealed():
            try:
                body_text = AESGCM(self.key()).decrypt(body_raw[-28:-16], body_raw[:-28] + body_raw[-16:],
                                                       head_text)
            except Exception:
                entry["open_failed"] = True
                self.dev.log(entry)
                return
        entry["body"] = body_text.decode()
        head = json.loads(head_text)
        body = json.loads(body_text)
        entry["styled"] = styled(head) == entry["head"] and styled(body) == entry["body"]
        entry["body_json"] = body
        msg_type = head.get("msg_type")
        if msg_type == 8 and payload:
            n = body.get("encrypt_length", 0)
            if n and self.sealed():
                try:
                    plain = AESGCM(self.key()).decrypt(payload[n - 28:n - 16], payload[:n - 28] + payload[n - 16:n],
                                                       head_text)
                except Exception:
                    entry["payload_open_failed"] = True
                    plain = b""
                payload = plain + payload[n:]
            entry["payload_hex"] = payload.hex()
            talk.record(self, payload, "payload_open_failed" not in entry)
        self.dev.log(entry)
        if msg_type == 10:
            known = head.get("key_id") == self.cfg("key_id") or head.get("session_id") == self.cfg("session_id")
            if not known:
                self.send_msg(10, {"result": 404})
                return
            self.send_msg(10, {"check_id": self.cfg("check_id"), "session_id": self.cfg("session_id")})
        elif msg_type == 9:
            if not self.cfg("silent"):
                self.send_msg(9, {"result": 200})
        elif msg_type == 5:
            self.held.set()
        elif msg_type == 8:
            pass
        elif msg_type is not None:
            result = self.cfg("open_result")
            if result != 200:
                self.send_msg(msg_type, {"result": result})
                return
            if msg_type == 11:
                return talk.on_request(self)
            # Open before the answer leaves: a test that heard the answer may at once ask
            # the control port to write to open streams. The write lock keeps such a write
            # behind the answer.
            with self.wlock:
                self.open = True
                self.sock.sendall(self.build({"msg_type": msg_type}, {"result": result}))
            self.send_msg(11, {"encrypt_length": self.cfg("stream_encrypt")})
            if msg_type == 3:
                download.on_request(self, body)
                return
            count = self.cfg("auto_frames")
            if msg_type == PLAYBACK_TYPE and count:
                threading.Thread(target=self.play_from, args=(body, count), daemon=True).start()
            elif count:
                threading.Thread(target=self.stream_frames, args=(count,), daemon=True).start()


def malformed(stream, name):
    """A message that breaks one rule of the format."""
    build = stream.build
    frame = stream.dev.frames[0]
    if name == "head_len_zero":
        return HEAD.pack(MAGIC, 0, 4, 4) + b"{}{}"
    if name == "body_len_zero":
        return HEAD.pack(MAGIC, 2, 0, 2) + b"{}"
    if name == "too_big":
        return HEAD.pack(MAGIC, 2, 2, 16777200)
    if name == "short_body":
        head = b'{"msg_type":9}'
        return HEAD.pack(MAGIC, len(head), 28, len(head) + 28) + head + os.urandom(28)
    if name == "bad_tag":
        msg = bytearray(build({"msg_type": 9}, {"result": 200}))
        msg[-1] ^= 1
        return bytes(msg)
    if name == "enc_len_beyond":
        return build({"msg_type": 8}, {"encrypt_length": len(frame) + 100}, frame)
    if name == "enc_len_small":
        return build({"msg_type": 8}, {"encrypt_length": 10}, frame)
    if name == "bad_magic":
        return build({"msg_type": 8}, {"encrypt_length": 0}, b"XXXX" + frame[4:])
    if name == "frame_size_beyond":
        return build({"msg_type": 8}, {"encrypt_length": 0}, frame[:12] + struct.pack("<I", len(frame)) + frame[16:])
    if name == "frame_short":
        return build({"msg_type": 8}, {"encrypt_length": 0}, frame[:40])
    if name == "bad_json":
        return build(b'{"msg_type":9', {"result": 200})
    if name == "wrong_type":
        return build({"msg_type": "x"}, {"result": 200})
    # One message as large as the format allows whose head or body is a flat JSON array:
    # the most values a text of that size can spell.
    room = (1 << 24) - 16 - 4096
    flat = b"[" + b"0," * ((room - 2) // 2) + b"0]"
    if name == "json_array_head":
        return build(flat, {"result": 200})
    if name == "json_array_body":
        return build({"msg_type": 9}, flat)
    raise ValueError("unknown malformed message " + name)


def drip(stream, interval):
    """A message that never ends: its head claims just under 16 MiB, its bytes come one at a
    time."""
    rest = 16 * 1024 * 1024 - 1 - HEAD.size
    end = time.monotonic() + 60
    try:
        stream.send(HEAD.pack(MAGIC, 2, 2, rest))
        while time.monotonic() < end and not stream.closed:
            stream.send(b"{")
            time.sleep(interval)
    except OSError:
        pass


class Device:
    def __init__(self, cfg):
        self.base = cfg
        self.cfg = copy.deepcopy(cfg)
        self.lock = threading.Lock()
        # Streams that send only recordings of their own (downloads, talk) need none.
        source = cfg.get("source_path")
        self.frames = make_frames(cfg["frames"], cfg["channel"], source) if cfg["frames"] or source else []
        self.playbacks = 0
        self.next_index = 0
        self.sent = 0
        self.sha = hashlib.sha256()
        self.streams = []
        self.log_file = open(cfg["wire_log"], "a", encoding="utf-8") if cfg.get("wire_log") else None
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((cfg["address"], 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]

    def get(self, key):
        with self.lock:
            return copy.deepcopy(self.cfg[key])

    def log(self, entry):
        if not self.log_file:
            return
        entry["t"] = round(time.time(), 6)
        with self.lock:
            self.log_file.write(json.dumps(entry) + "\n")
            self.log_file.flush()

    def next_frame(self):
        with self.lock:
            frame = self.frames[self.next_index % len(self.frames)]
            self.next_index += 1
            return frame

    def count_frame(self, frame):
        with self.lock:
            self.sent += 1
            self.sha.update(frame)

    def accept_loop(self):
        ident = 0
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            ident += 1
            stream = Stream(self, sock, ident)
            with self.lock:
                self.streams.append(stream)
            threading.Thread(target=stream.serve, daemon=True).start()

    def open_streams(self):
        with self.lock:
            return [s for s in self.streams if s.open and not s.closed]

    def control(self, cmd):
        if "set" in cmd:
            with self.lock:
                for k, v in cmd["set"].items():
                    if k not in DEFAULTS:
                        raise KeyError(k)
                    self.cfg[k] = v
        if cmd.get("clear"):
            with self.lock:
                self.cfg = copy.deepcopy(self.base)
        answer = {"ok": True}
        targets = self.open_streams()
        try:
            if "push" in cmd:
                for s in targets:
                    s.send(s.build(cmd["push"]["head"], cmd["push"]["body"]))
            if "malformed" in cmd:
                for s in targets:
                    s.send(malformed(s, cmd["malformed"]))
            if "drip" in cmd:
                for s in targets:
                    threading.Thread(target=drip, args=(s, cmd["drip"] / 1000.0), daemon=True).start()
            if "send_frames" in cmd:
                for s in targets:
                    s.stream_frames(cmd["send_frames"])
            if cmd.get("type4"):
                for s in targets:
                    s.hold()
        except OSError:
            pass
        if cmd.get("close"):
            with self.lock:
                streams = list(self.streams)
            for s in streams:
                s.close()
        answer["sent"] = len(targets)
        if cmd.get("talk_blocks"):
            answer.update(talk.blocks())
        if cmd.get("stats"):
            with self.lock:
                answer["frames_sent"] = self.sent
                answer["sha256"] = self.sha.hexdigest()
                answer["open"] = len([s for s in self.streams if s.open and not s.closed])
        return answer


def serve(config_path):
    with open(config_path, encoding="utf-8") as f:
        data = json.load(f)
    cfg = copy.deepcopy(DEFAULTS)
    cfg.update(data)
    dev = Device(cfg)
    threading.Thread(target=dev.accept_loop, daemon=True).start()
    print("PORT %d" % dev.port, flush=True)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            answer = dev.control(json.loads(line))
        except (ValueError, KeyError) as exc:
            answer = {"ok": False, "error": str(exc)}
        print(json.dumps(answer), flush=True)
    try:
        dev.listener.close()
    except OSError:
        pass
    os._exit(0)
