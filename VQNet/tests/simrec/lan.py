"""The recorder's LAN responder on UDP (port 9333 on a real network): answers the search
request (760 bytes: a 16-byte plain head, a 744-byte body with the sender's time zone and
local time) and the Wi-Fi provisioning request (92 bytes: head with main code 0xC001, body
u32 76, network name and password of 36 bytes each).

Configuration (JSON file): "address" and "port" to bind (port 0: the system's choice; a
shared port with "reuse" for broadcasts), "netns" (a namespace to enter first), "identity"
(the device's text at record offset 240), "ip" (its address in the provisioning answer) and
the behaviour below. Each request's log entry names its source and its destination address
(from the kernel's packet information), so that broadcasts and skipped addresses show. Control lines on stdin: {"set": {...}} and {"clear": true}, answered
{"ok": ...}. Every request is written to the wire log, every answer counted there."""

import copy
import ctypes
import json
import os
import socket
import struct
import sys
import threading
import time

HEAD = struct.Struct("<BBHHHII")  # flags, reserved, result, main, sub, body size, sequence
HEAD_LEN = 16
SEARCH_LEN, SEARCH_BODY = 760, 744
PROVISION_MAIN, PROVISION_LEN, PROVISION_BODY = 0xC001, 92, 76
WIFI_FIELD = 36
# The main codes a search request may carry (by the type byte; 11 for the others).
SEARCH_MAINS = {11, 618, 620, 623, 625, 628, 630, 631, 636, 639, 640, 643, 644, 646}
IDENTITY_AT = 240
CLONE_NEWNET = 0x40000000
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)
PKTINFO = struct.Struct("=i4s4s")  # interface index, local address, header destination
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
STAMP = struct.Struct("=qq")  # seconds, nanoseconds

DEFAULTS = {
    "address": "127.0.0.1", "port": 0, "reuse": False, "netns": None,
    "identity": "SIMREC-0001", "ip": "127.0.0.1",
    "body_size": 452,        # bytes of the search answer's body
    "silent": False,         # requests are logged, never answered
    "sub_code": 0,           # the answer's sub code
    "other_main": None,      # the answer carries this main code instead
    "short": False,          # an answer of 12 bytes only
    "announce_more": 0,      # the head claims this many body bytes more than are sent
    "flood": 0,              # datagrams with another main code sent before the answer
    "answers": 1,            # answers per request
    "answer_delay_ms": 0,    # a pause before a search is answered (a slow device)
    "wrong_seq": False,      # answers carry another sequence number than the request's
    "script": None,          # search answers sent instead of the one above: a list of
                             # {"identity": TEXT, "main": N, "seq_delta": N, "body_size": N}
    "stream": None,          # after a search is answered, more answers from a thread of
                             # their own: {"every_ms": N (0: back to back), "for_ms": N,
                             # "new_identities": BOOL (identity + a counter, else the
                             # identity)}; one "streamed" entry with the count at the end
    "wire_log": None,
    # The change of network settings (main 13: the 744-byte record; main 12: its 116-byte
    # short form): answered only when the record's key (its first 16 bytes, a text) is
    # "device_key"; the answer's body starts with each of "modify_answer_keys" in turn
    # (default: the device key), its head carries "modify_result". With "modify_expect"
    # (the hex of the long record the test sent) the log says whether each form carries it.
    "device_key": "SIMREC-KEY",
    "modify_answer_keys": None,
    "modify_result": 0,
    "modify_expect": None,
}

MODIFY_LONG_MAIN, MODIFY_LONG_BODY = 13, 744
MODIFY_SHORT_MAIN, MODIFY_SHORT_BODY = 12, 116
# Where each piece of the short form comes from in the long record: (short offset,
# long offset, bytes).
SHORT_FROM_LONG = [(0, 0, 16), (16, 16, 10), (26, 80, 14), (40, 144, 16), (56, 160, 4), (60, 164, 4),
                   (64, 216, 2), (66, 220, 2), (68, 224, 1), (69, 225, 1), (70, 226, 1), (72, 208, 8),
                   (80, 168, 32), (112, 200, 4)]


def short_form(record):
    out = bytearray(MODIFY_SHORT_BODY)
    for dst, src, width in SHORT_FROM_LONG:
        out[dst:dst + width] = record[src:src + width]
    return bytes(out)


def c_text(raw):
    return raw.split(b"\0", 1)[0].decode("latin-1")


def enter_netns(name):
    with open(os.path.join("/var/run/netns", name), "rb") as f:
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.setns(f.fileno(), CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + name)


class Responder:
    def __init__(self, cfg):
        self.base = cfg
        self.cfg = copy.deepcopy(cfg)
        self.lock = threading.Lock()
        self.log_file = open(cfg["wire_log"], "a", encoding="utf-8") if cfg.get("wire_log") else None
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        if cfg.get("reuse"):
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        self.sock.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
        # Requests are logged at the kernel's arrival stamp: a busy machine delaying this
        # loop must not move the recorded times (the gaps between requests are checked).
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.bind((cfg["address"], cfg["port"]))
        self.port = self.sock.getsockname()[1]

    def get(self, key):
        with self.lock:
            return copy.deepcopy(self.cfg[key])

    def log(self, entry):
        if not self.log_file:
            return
        entry.setdefault("t", round(time.time(), 6))
        with self.lock:
            self.log_file.write(json.dumps(entry) + "\n")
            self.log_file.flush()

    def loop(self):
        while True:
            try:
                data, ancillary, _flags, peer = self.sock.recvmsg(
                    65536, socket.CMSG_SPACE(PKTINFO.size) + socket.CMSG_SPACE(STAMP.size))
            except OSError:
                return
            to = None
            arrival = None
            for level, kind, value in ancillary:
                if level == socket.IPPROTO_IP and kind == IP_PKTINFO and len(value) >= PKTINFO.size:
                    to = socket.inet_ntoa(PKTINFO.unpack_from(value)[2])
                elif level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(value) >= STAMP.size:
                    seconds, nanoseconds = STAMP.unpack_from(value)
                    arrival = seconds + nanoseconds / 1e9
            try:
                self.handle(data, peer, to, arrival)
            except OSError:
                pass

    def handle(self, data, peer, to=None, arrival=None):
        stamp = {} if arrival is None else {"t": round(arrival, 6)}
        if len(data) < HEAD_LEN:
            self.log({"kind": "short", "length": len(data), "from": peer[0], "to": to, **stamp})
            return
        flags, _res, result, main, sub, size, seq = HEAD.unpack_from(data)
        entry = {"from": peer[0], "from_port": peer[1], "to": to, "length": len(data), "flags": flags, "result": result,
                 "main": main, "sub": sub, "size": size, "seq": seq, "hex": data.hex(), **stamp}
        if main in SEARCH_MAINS and len(data) == SEARCH_LEN and size == SEARCH_BODY:
            body = data[HEAD_LEN:]
            zone, year, month, day, hour, minute, second = struct.unpack_from("<iHBBBBB", body, 228)
            entry.update({"kind": "search", "zone": zone, "year": year, "month": month, "day": day, "hour": hour,
                          "minute": minute, "second": second,
                          "other_bytes_zero": not any(body[:228]) and not any(body[239:])})
            self.log(entry)
            script = self.get("script")
            if script is not None:
                self.answer_script(peer, main, seq, script)
            else:
                self.answer(peer, main, seq, self.search_body())
            stream = self.get("stream")
            if stream and not self.get("silent"):
                threading.Thread(target=self.stream_answers, args=(peer, main, seq, stream), daemon=True).start()
        elif main == PROVISION_MAIN and len(data) == PROVISION_LEN and size == PROVISION_BODY:
            body = data[HEAD_LEN:]
            (length,) = struct.unpack_from("<I", body)
            entry.update({"kind": "provision", "body_length": length})
            self.log(entry)
            self.answer(peer, main, seq, self.provision_body())
        elif (main, len(data), size) in ((MODIFY_LONG_MAIN, HEAD_LEN + MODIFY_LONG_BODY, MODIFY_LONG_BODY),
                                         (MODIFY_SHORT_MAIN, HEAD_LEN + MODIFY_SHORT_BODY, MODIFY_SHORT_BODY)):
            self.modify(entry, data[HEAD_LEN:], peer, main, seq)
        else:
            entry["kind"] = "other"
            self.log(entry)

    def modify(self, entry, body, peer, main, seq):
        long_form = main == MODIFY_LONG_MAIN
        key = c_text(body[:16])
        entry.update({"kind": "modify", "form": "long" if long_form else "short", "key": key})
        if long_form:
            entry["unicast"] = body[227] != 0
        expect = self.get("modify_expect")
        if expect is not None:
            wanted = bytes.fromhex(expect)
            entry["matches"] = body == (wanted if long_form else short_form(wanted))
        self.log(entry)
        if self.get("silent") or key != self.get("device_key"):
            return
        for _ in range(self.get("flood")):
            self.sock.sendto(HEAD.pack(0, 0, 0, (main + 1) & 0xFFFF, 0, 4, seq) + b"\0" * 4, peer)
        keys = self.get("modify_answer_keys")
        for answer_key in (keys if keys is not None else [self.get("device_key")]):
            reply = answer_key.encode()[:16].ljust(16, b"\0") + b"\0" * 4
            self.sock.sendto(HEAD.pack(0, 0, self.get("modify_result") & 0xFFFF, main, 0, len(reply), seq) + reply,
                             peer)
        self.log({"kind": "answered", "to": peer[0], "to_port": peer[1], "form": entry["form"]})

    def search_body(self, identity=None, body_size=None):
        size = max(0, self.get("body_size") if body_size is None else body_size)
        body = bytearray(size)
        ident = (self.get("identity") if identity is None else identity).encode()
        # An identity that fills the body to its end has no NUL within the record.
        ident = ident if len(ident) >= size - IDENTITY_AT else ident + b"\0"
        if size > IDENTITY_AT:
            body[IDENTITY_AT:IDENTITY_AT + len(ident)] = ident[:size - IDENTITY_AT]
        # A recognisable pattern elsewhere, so that cut and padded records can be told apart.
        for i in range(min(size, IDENTITY_AT)):
            body[i] = (i * 7 + 3) & 0xFF
        for i in range(IDENTITY_AT + max(64, len(ident)), size):
            body[i] = (i * 13 + 5) & 0xFF
        return bytes(body)

    def answer_script(self, peer, main, seq, script):
        if self.get("silent"):
            return
        for item in script:
            body = self.search_body(item.get("identity", self.get("identity")), item.get("body_size"))
            head = HEAD.pack(0, 0, 0, item.get("main", main) & 0xFFFF, 0, len(body),
                             (seq + item.get("seq_delta", 0)) & 0xFFFFFFFF)
            self.sock.sendto(head + body, peer)
        self.log({"kind": "answered", "to": peer[0], "to_port": peer[1], "script": len(script)})

    def stream_answers(self, peer, main, seq, stream):
        """Answers the search again and again for a while: a device that keeps answering,
        or a host that floods the searcher with ever new devices."""
        every = max(0, int(stream.get("every_ms", 0))) / 1000.0
        end = time.monotonic() + max(0, int(stream.get("for_ms", 0))) / 1000.0
        identity = self.get("identity")
        fresh = bool(stream.get("new_identities"))
        head = HEAD.pack(0, 0, 0, main, 0, self.get("body_size"), seq)
        # One body, its identity field rewritten per answer: the flood is not slowed by
        # building each body anew.
        body = bytearray(self.search_body("", self.get("body_size")))
        field = max(0, min(len(body), IDENTITY_AT + 64) - IDENTITY_AT)
        count = 0
        while time.monotonic() < end:
            text = ("%s%d" % (identity, count) if fresh else identity).encode()[:max(0, field - 1)]
            body[IDENTITY_AT:IDENTITY_AT + field] = text.ljust(field, b"\0")
            try:
                self.sock.sendto(head + bytes(body), peer)
            except OSError:
                pass
            count += 1
            if every:
                time.sleep(every)
        self.log({"kind": "streamed", "to": peer[0], "to_port": peer[1], "count": count})

    def provision_body(self):
        ip = socket.inet_aton(self.get("ip"))
        record = struct.pack("<I", 96) + ip + bytes(range(16)) + b"SIMREC-CAM".ljust(36, b"\0") + \
            b"V1.0.0".ljust(36, b"\0")
        return record

    def answer(self, peer, main, seq, body):
        if self.get("silent"):
            return
        if self.get("answer_delay_ms"):
            time.sleep(self.get("answer_delay_ms") / 1000.0)
        for _ in range(self.get("flood")):
            self.sock.sendto(HEAD.pack(0, 0, 0, (main + 1) & 0xFFFF, 0, 4, seq) + b"\0" * 4, peer)
        if self.get("short"):
            self.sock.sendto(HEAD.pack(0, 0, 0, main, 0, 0, seq)[:12], peer)
            self.log({"kind": "answered", "short": True})
            return
        out_main = self.get("other_main")
        out_seq = (seq + 1) & 0xFFFFFFFF if self.get("wrong_seq") else seq
        head = HEAD.pack(0, 0, 0, main if out_main is None else out_main, self.get("sub_code"),
                         len(body) + self.get("announce_more"), out_seq)
        for _ in range(max(1, self.get("answers"))):
            self.sock.sendto(head + body, peer)
        self.log({"kind": "answered", "to": peer[0], "to_port": peer[1], "body_length": len(body)})


def serve(config_path):
    with open(config_path, encoding="utf-8") as f:
        data = json.load(f)
    cfg = copy.deepcopy(DEFAULTS)
    cfg.update(data)
    if cfg.get("netns"):
        enter_netns(cfg["netns"])
    responder = Responder(cfg)
    threading.Thread(target=responder.loop, daemon=True).start()
    print("PORT %d" % responder.port, flush=True)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            cmd = json.loads(line)
            with responder.lock:
                if cmd.get("clear"):
                    responder.cfg = copy.deepcopy(responder.base)
                for k, v in cmd.get("set", {}).items():
                    if k not in DEFAULTS:
                        raise KeyError(k)
                    responder.cfg[k] = v
            answer = {"ok": True}
        except (ValueError, KeyError) as exc:
            answer = {"ok": False, "error": str(exc)}
        print(json.dumps(answer), flush=True)
    responder.sock.close()
    os._exit(0)
