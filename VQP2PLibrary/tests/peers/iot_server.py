#!/usr/bin/python3
"""Simulated first-generation IoT (rendezvous) server, TLS over TCP.

Usage: iot_server.py --cert CERT --key KEY [--bind ADDR] [--port N]
                     --control FILE --record FILE [--lifetime SECONDS]

Binds ADDR:N (default 127.0.0.1, port 0 = chosen by the system), prints the port on the
first line of standard output and serves until killed or its lifetime ends.

Frames on the link: [u8 frame type][u16 LE header length][header][body], the header being
`iot.header` {1 repeated bytes index, 2 string to, 3 uint32 type, 4 uint32 body_len}.
Written from the message tables of the link; the field numbers below are this peer's own
reading of them.

The control file (JSON) is read at every connection and polled while it lasts:
  "mode": how the connection behaves
      "normal"       answer as below (default)
      "drip"         like normal, every byte written alone
      "refuse"       answer HELLO with Iot2Client.Hello {sid: "refuse_sid"}, no CONFIG
      "silent"       read everything, never write
      "zero-header"  after the greeting: a frame with header length 0
      "huge-body"    after the greeting: a header announcing 0x1000000 body bytes
      "bad-body"     after the greeting: a CONFIG whose body does not parse
      "close-mid"    after the greeting: half of a CONFIG frame, then close
  "punch_time": CONFIG's punch_time (absent: CONFIG without the field)
  "devices": {"id": true|false}   the online table; ids not in it are "no_iotid"
  "turn": {"servers": [[ip, port, time], ...], "uuid_hex": HEX, "report_log": bool}
  "punch": {"uuid": TEXT, "cand": [[ip, port], ...], "heartbeat": N, "syn_interval": N,
            "stun": [[ip, port], ...], "intervals": [N, ...], "report_log": bool,
            "mtu": N, "stun_data_hex": HEX}
  "cands": [{"uuid": TEXT, "cand": [[ip, port], ...]}, ...]  sent after the PunchRep
  "push": [frame, ...]   sent once per connection, in order, as soon as they appear:
      {"kind": "online", "online": [...], "offline": [...]}   a change notice
      {"kind": "hello", "sid": N}                           a greeting refusal
      {"kind": "config", "punch_time": N}
      {"kind": "heartbeat"}
      {"kind": "raw", "to": T, "type": N, "index": N or null, "body_hex": HEX}

The record file gets one JSON line per event:
  {"event": "connect", "conn": n}
  {"event": "first_read", "conn": n, "hex": ...}   the bytes of the first read
  {"event": "frame", "conn": n, "frame_type": b, "to": ..., "type": ..., "index": u32|null,
   "index_hex": ..., "raw_hex": ..., "body_hex": ..., "decoded": {...}}
  {"event": "closed", "conn": n}
"""
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import protowire as pw  # noqa: E402
import tls_serve  # noqa: E402

POLL_S = 0.05
FRAME_TYPE = 1
# Destinations and message kinds of the link, as the tables number them.
TO_IOT, TO_TURN, TO_PUNCH = "iot", "turn", "punch"
IOT_HEARTBEAT, IOT_ONLINE, IOT_CANCEL, IOT_CONFIG, IOT_HELLO = 0, 1, 2, 3, 4
TURN_REQ, TURN_LOG, TURN_INFO = 0, 1, 0
PUNCH_REQ, PUNCH_STATE, PUNCH_REP, CAND_REP = 1, 2, 1, 2


def header(to, kind, body=b"", index=None):
    fields = {2: to, 3: kind or None, 4: len(body) or None}
    if index is not None:
        fields[1] = [struct.pack("<I", index)]
    return pw.encode(fields)


def frame(to, kind, body=b"", index=None):
    head = header(to, kind, body, index)
    return bytes([FRAME_TYPE]) + struct.pack("<H", len(head)) + head + body


def candidate(endpoints):
    return {1: [{1: ip, 2: int(port) or None} for ip, port in endpoints]}


def decode_body(to, kind, body):
    """The client's bodies, as this peer reads them."""
    m = pw.parse(body)
    if to == TO_IOT and kind == IOT_HELLO:
        return {"sid": m.varint(1)}
    if to == TO_IOT and kind == IOT_ONLINE:
        return {"iotid": m.texts(1), "notify_iotid": m.texts(2)}
    if to == TO_TURN and kind == TURN_REQ:
        return {"iotid": m.text(1)}
    if to == TO_TURN and kind == TURN_LOG:
        return {"uuid_hex": m.blob(1).hex(), "result": m.boolean(2), "log": m.blob(3).decode("utf-8", "replace"),
                "iotid": m.text(4)}
    if to == TO_PUNCH and kind == PUNCH_REQ:
        cand = m.message(2) if m.has(2) else None
        endpoints = []
        if cand is not None:
            for e in cand.messages(1):
                endpoints.append({"ip": e.text(1), "port": e.varint(2), "flag": e.varint(3)})
        return {"iotid": m.text(1), "has_cand": m.has(2), "endpoints": endpoints, "client_id": m.text(3)}
    if to == TO_PUNCH and kind == PUNCH_STATE:
        return {"uuid": m.text(1), "success": m.boolean(2), "log": m.blob(3).decode("utf-8", "replace"),
                "product_type": m.text(4), "extern_ip_list": m.text(5), "iotid": m.text(6)}
    return {}


class Connection:
    def __init__(self, server, tls, number):
        self.server = server
        self.tls = tls
        self.n = number
        self.buf = b""
        self.pushed = 0
        self.greeted = False
        self.first = True

    def ctl(self):
        return self.server.control()

    def write(self, data):
        if self.ctl().get("mode") == "drip":
            for i in range(len(data)):
                self.tls.sendall(data[i:i + 1])
                time.sleep(0.002)
        else:
            self.tls.sendall(data)

    def run(self):
        self.tls.settimeout(POLL_S)
        while True:
            try:
                chunk = self.tls.recv(65536)
                if not chunk:
                    return
                if self.first:
                    self.first = False
                    self.server.record({"event": "first_read", "conn": self.n, "hex": chunk.hex()})
                self.buf += chunk
                if not self.take_frames():
                    return
            except socket.timeout:
                pass
            except ssl.SSLWantReadError:
                pass
            if not self.push():
                return

    def take_frames(self):
        while len(self.buf) >= 3:
            head_len = struct.unpack("<H", self.buf[1:3])[0]
            if len(self.buf) < 3 + head_len:
                return True
            head = pw.parse(self.buf[3:3 + head_len])
            body_len = head.varint(4)
            end = 3 + head_len + body_len
            if len(self.buf) < end:
                return True
            raw = self.buf[:end]
            body = self.buf[3 + head_len:end]
            self.buf = self.buf[end:]
            indexes = head.blobs(1)
            index = pw.u32_from_element(indexes[0]) if indexes else None
            to, kind = head.text(2), head.varint(3)
            try:
                decoded = decode_body(to, kind, body)
            except (pw.WireError, UnicodeDecodeError) as e:
                decoded = {"error": str(e)}
            self.server.record({"event": "frame", "conn": self.n, "frame_type": raw[0], "to": to, "type": kind,
                                "index": index, "index_hex": indexes[0].hex() if indexes else None,
                                "raw_hex": raw.hex(), "body_hex": body.hex(), "decoded": decoded})
            if not self.answer(to, kind, index, decoded):
                return False
        return True

    def answer(self, to, kind, index, decoded):
        ctl = self.ctl()
        mode = ctl.get("mode", "normal")
        if mode == "silent":
            return True
        if to == TO_IOT and kind == IOT_CONFIG:
            self.greeted = True
            return self.after_greeting(ctl, mode)
        if mode not in ("normal", "drip"):
            return True
        if to == TO_IOT and kind == IOT_ONLINE:
            devices = ctl.get("devices", {})
            online = [i for i in decoded.get("iotid", []) if devices.get(i) is True]
            offline = [i for i in decoded.get("iotid", []) if devices.get(i) is False]
            unknown = [i for i in decoded.get("iotid", []) if i not in devices]
            self.write(frame(TO_IOT, IOT_ONLINE, pw.encode({1: online, 2: offline, 3: unknown}), index))
        elif to == TO_TURN and kind == TURN_REQ:
            t = ctl.get("turn", {})
            body = pw.encode({
                1: [{1: ip, 2: int(port) or None, 3: int(wait) or None} for ip, port, wait in t.get("servers", [])],
                2: bytes.fromhex(t.get("uuid_hex", "")) or None,
                4: bool(t.get("report_log", False)) or None})
            self.write(frame(TO_TURN, TURN_INFO, body, index))
        elif to == TO_PUNCH and kind == PUNCH_REQ:
            p = ctl.get("punch", {})
            stun = {1: [{1: ip, 2: int(port) or None} for ip, port in p.get("stun", [])]}
            intervals = p.get("intervals", [])
            if intervals:
                packed = b"".join(pw.encode_varint(int(v)) for v in intervals)
                stun = [(1, h) for h in stun[1]] + [(2, packed)]
            body = pw.encode({
                1: candidate(p.get("cand", [])),
                2: p.get("uuid") or None,
                4: int(p.get("heartbeat", 0)) or None,
                5: int(p.get("syn_interval", 0)) or None,
                6: stun,
                7: bool(p.get("report_log", False)) or None,
                8: int(p.get("mtu", 0)) or None,
                9: bytes.fromhex(p.get("stun_data_hex", "")) or None})
            out = frame(TO_PUNCH, PUNCH_REP, body, index)
            for c in ctl.get("cands", []):
                out += frame(TO_PUNCH, CAND_REP, pw.encode({1: candidate(c.get("cand", [])), 2: c.get("uuid") or None}),
                             index)
            self.write(out)
        return True

    def after_greeting(self, ctl, mode):
        config = frame(TO_IOT, IOT_CONFIG, pw.encode({2: ctl.get("punch_time")}))
        if mode in ("normal", "drip"):
            self.write(config)
        elif mode == "refuse":
            self.write(frame(TO_IOT, IOT_HELLO, pw.encode({1: int(ctl.get("refuse_sid", 0)) or None})))
        elif mode == "zero-header":
            self.write(b"\x01\x00\x00" + config)
        elif mode == "huge-body":
            head = pw.encode({2: TO_IOT, 3: IOT_CONFIG, 4: 0x1000000})
            self.write(bytes([FRAME_TYPE]) + struct.pack("<H", len(head)) + head + b"\x10")
        elif mode == "bad-body":
            # A varint that never ends, then a field of the undefined wire type 7.
            body = b"\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x0f"
            head = pw.encode({2: TO_IOT, 3: IOT_CONFIG, 4: len(body)})
            self.write(bytes([FRAME_TYPE]) + struct.pack("<H", len(head)) + head + body)
        elif mode == "close-mid":
            self.write(config[: len(config) // 2])
            return False
        return True

    def push(self):
        pending = self.ctl().get("push", [])
        while self.pushed < len(pending):
            p = pending[self.pushed]
            self.pushed += 1
            kind = p.get("kind")
            if kind == "online":
                data = frame(TO_IOT, IOT_ONLINE, pw.encode({1: p.get("online", []), 2: p.get("offline", [])}))
            elif kind == "hello":
                data = frame(TO_IOT, IOT_HELLO, pw.encode({1: int(p.get("sid", 0)) or None}))
            elif kind == "config":
                data = frame(TO_IOT, IOT_CONFIG, pw.encode({2: p.get("punch_time")}))
            elif kind == "heartbeat":
                data = frame(TO_IOT, IOT_HEARTBEAT)
            elif kind == "raw":
                data = frame(p.get("to", ""), int(p.get("type", 0)), bytes.fromhex(p.get("body_hex", "")),
                             p.get("index"))
            else:
                continue
            self.write(data)
        return True


class Server:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(args.cert, args.key)
        self.count = 0
        self.records = tls_serve.RecordFile(args.record)

    def control(self):
        try:
            with open(self.args.control, "r", encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return {"mode": "normal"}

    def record(self, entry):
        self.records.write(entry)

    def serve(self, deadline):
        listener = tls_serve.listen_and_tell(self.args.bind, self.args.port)

        def start(conn):
            with self.lock:
                self.count += 1
                number = self.count
            self.record({"event": "connect", "conn": number})
            threading.Thread(target=self.guarded, args=(conn, number), daemon=True).start()

        tls_serve.accept_until(listener, deadline, start)

    def guarded(self, conn, number):
        try:
            conn.settimeout(5.0)
            tls = self.context.wrap_socket(conn, server_side=True)
            Connection(self, tls, number).run()
        except (OSError, ssl.SSLError, ValueError, pw.WireError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass
            self.record({"event": "closed", "conn": number})


def main():
    args = tls_serve.arguments(control_required=True)
    Server(args).serve(time.monotonic() + args.lifetime)


if __name__ == "__main__":
    main()
