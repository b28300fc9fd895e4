#!/usr/bin/python3
"""A simulated STUN server and device of the first generation's punched path, in one
process, for the punching session's tests. Written from the datagram tables alone.

Every datagram is one frame: type byte, header length (u16 little-endian), header
message, body message; SYNs and repeated ACKs carry zero padding after the body.
  client -> STUN server   type 9:  Header {1 index (bytes, repeated), 2 body_len}
                                   Client2Stun {1 candidate {1 uuid, 2 punch_data}} or
                                   Stun2Client {2 ack {1 uuid, 2 success}}
  STUN server -> client   type 10: same header; Stun2Client {1 candidate {1 uuid,
                                   2 address (repeated: 4 address bytes, u16 LE port)},
                                   2 ack {1 uuid, 2 success}}
  client -> device        type 13: Header {1 index, 2 uuid, 3 body_len}; Client2Device
                                   {1 syn {1 ip}, 2 ack {}, 3 heartbeat {}, 4 protocol {1}}
                          type 14: pseudo-TCP segment, header (PtcpSyn {1 uuid}) or none
  device -> client        type 15: device Header; Device2Client {1 null {1 ip},
                                   2 syn_ack {1 support_protocol (repeated)}, 3 heartbeat}
                          type 16: pseudo-TCP segment, header length 0

The STUN server answers a candidate request from a client with the device's addresses
(its main socket and the extra ones) or with an ack, and tells the device each client
address it sees (the device then probes it with `null` when "probe" is set). The device
checks the uuid and the zero padding of each SYN and answers the first good one with a
SYN-ACK listing "protocols"; after that it sends heartbeats every "heartbeat_ms".

With --bridge-to IP:PORT the device strips the frame head of every type-14 datagram and
sends the segment to that address (a stock pseudo-TCP peer) from its bridge socket;
datagrams coming back get a type-16 head and go to the client.

Control (v1_sim_control.py): "stats" gives the record, "set NAME VALUE" a setting:
  uuid (hex)            the punch uuid the device expects (and writes)
  protocols             the SYN-ACK's protocol list (default ["http", "https"])
  synack                "first" (default), "every" (each good SYN), "none"
  synack_uuid (hex)     uuid written in the SYN-ACK header instead
  mtu                   SYN length expected (default 1400)
  stun_answer           "candidate" (default), "ack", "none"
  stun_uuid (hex)       uuid written in STUN answers instead
  stun_delay_ms         wait before each STUN answer
  stun_garbage          send 2 garbage datagrams before each STUN answer
  stun_empty_element    put an empty address element first
  stun_from_other       answer from a socket that is not the STUN server
  probe                 the device probes each client address the STUN server reports
  heartbeat_ms          device heartbeats after the SYN-ACK (0: none)
  send                  a list of {"from": "device"|"stun"|"extra0".., "to": "IP:PORT"
                        or "client", "hex": bytes}: sent once, then cleared
Record: syn, ack, heartbeat, stun_req, stun_ack (lists of objects), bad, segments,
clients, ports {stun, device, extra, bridge, other}.

Usage: v0_punch_sim.py [--host IP] [--extra N] [--bridge-to IP:PORT] [--lifetime S]
                       [--device-port N] [--bridge-port N] [--set NAME=JSON ...] [--bare];
prints the STUN port, then the control port. --device-port and --bridge-port fix those
ports (0: chosen by the system) and --set gives a setting before the first datagram, for
runs whose control port cannot be reached (another network namespace). With --bare the
device socket only relays: every datagram goes unchanged to the bridge target and what
comes back goes unchanged to the last sender, so that a bare pseudo-TCP peer can be
measured through this same process (no punching, no frame heads)."""

import argparse
import json
import select
import socket
import struct
import sys
import threading
import time

import protowire as pw
from v1_sim_control import Control, announce

# Times are wall-clock milliseconds since the start: the kernel stamps each datagram on that
# clock, and reading a stamp against a second clock would add whatever delay this process
# met between reading the two clocks.
START = time.time()


def ms():
    return int((time.time() - START) * 1000)


# Linux's socket option (and control message) for nanosecond receive stamps; Python names
# it only on some builds.
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
TIMESTAMP_SPACE = socket.CMSG_SPACE(16)


def receive(sock):
    """One datagram, its sender and its arrival in ms(): the kernel's receive stamp, so that
    a busy machine delaying this loop does not move the recorded times."""
    data, ancillary, _, sender = sock.recvmsg(65536, TIMESTAMP_SPACE)
    arrival = ms()
    for level, kind, value in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(value) >= 16:
            seconds, nanoseconds = struct.unpack("qq", value[:16])
            arrival = int((seconds + nanoseconds / 1e9 - START) * 1000)
    return data, sender, arrival


def addr_text(a):
    return "%s:%d" % (a[0], a[1])


def frame(ftype, header, body, pad_to=0):
    data = bytes([ftype]) + struct.pack("<H", len(header)) + header + body
    if len(data) < pad_to:
        data += b"\0" * (pad_to - len(data))
    return data


def split(data):
    """(type, header bytes, rest) or None when the prefix does not hold."""
    if len(data) < 3:
        return None
    hlen = struct.unpack_from("<H", data, 1)[0]
    if hlen > len(data) - 3:
        return None
    return data[0], data[3:3 + hlen], data[3 + hlen:]


class Sim:
    def __init__(self, args):
        self.lock = threading.RLock()
        self.settings = {"uuid": "", "protocols": ["http", "https"], "synack": "first", "mtu": 1400,
                         "stun_answer": "candidate", "stun_delay_ms": 0, "heartbeat_ms": 0}
        self.record = {"syn": [], "ack": [], "heartbeat": [], "stun_req": [], "stun_ack": [], "bad": 0,
                       "segments": 0, "segments_back": 0, "clients": [], "other": [], "ports": {}}
        host = args.host
        self.arrival = ms()

        def udp(port=0):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            # Deep buffers, as a real device and the stock peers have: bursts of several
            # channels' windows must not be lost in this process's own socket.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
            # Each datagram's arrival as the kernel stamped it (see receive()).
            s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
            s.bind((host, port))
            return s
        self.stun = udp()
        self.device = udp(args.device_port)
        self.extra = [udp() for _ in range(args.extra)]
        self.other = udp()
        self.bridge = udp(args.bridge_port) if args.bridge_to else None
        for item in args.set:
            name, value = item.split("=", 1)
            self.settings[name] = json.loads(value)
        self.bare = args.bare
        self.bridge_to = None
        if args.bridge_to:
            ip, port = args.bridge_to.rsplit(":", 1)
            self.bridge_to = (ip, int(port))
        self.record["ports"] = {"stun": self.stun.getsockname()[1], "device": self.device.getsockname()[1],
                                "extra": [s.getsockname()[1] for s in self.extra],
                                "other": self.other.getsockname()[1],
                                "bridge": self.bridge.getsockname()[1] if self.bridge else 0}
        self.client = None          # the peer after the SYN-ACK
        self.answered = False
        self.last_beat = 0
        self.pending = []            # (due ms, socket, bytes, address)

    def setting(self, name, default=None):
        with self.lock:
            return self.settings.get(name, default)

    def uuid(self):
        return bytes.fromhex(self.setting("uuid", "") or "")

    # ---- device ----
    def device_header(self, body, uuid=None):
        return pw.encode({2: self.uuid() if uuid is None else uuid, 3: len(body)})

    def send_device(self, body, to, sock=None, uuid=None):
        (sock or self.device).sendto(frame(15, self.device_header(body, uuid), body), to)

    def on_device(self, data, sender, sock):
        if self.bare:
            self.client = sender
            if self.bridge and self.bridge_to:
                self.bridge.sendto(data, self.bridge_to)
            return
        parts = split(data)
        if parts is None:
            self.bad("device short or header past the end")
            return
        ftype, header, rest = parts
        if ftype == 14:
            with self.lock:
                self.record["segments"] += 1
            if self.bridge and self.bridge_to:
                self.bridge.sendto(rest, self.bridge_to)
            return
        if ftype != 13:
            self.bad("device type %d" % ftype)
            return
        try:
            h = pw.parse(header)
            size = h.varint(3)
            if size > len(rest):
                self.bad("body_size past the end")
                return
            body, tail = rest[:size], rest[size:]
            m = pw.parse(body)
        except pw.WireError:
            self.bad("device message does not parse")
            return
        uuid_ok = h.blob(2) == self.uuid()
        pad_zero = all(b == 0 for b in tail)
        if m.has(1):
            ip = m.message(1).text(1)
            entry = {"ms": self.arrival, "from": addr_text(sender), "to_port": sock.getsockname()[1], "len": len(data),
                     "header_len": len(header), "uuid_ok": uuid_ok, "body_size": size, "ip": ip,
                     "pad_zero": pad_zero}
            with self.lock:
                self.record["syn"].append(entry)
                mode = self.settings.get("synack", "first")
            good = uuid_ok and pad_zero and len(data) == int(self.setting("mtu", 1400))
            if good and (mode == "every" or (mode == "first" and not self.answered)):
                self.answered = True
                self.client = sender
                self.last_beat = ms()
                body = pw.encode({2: {1: list(self.setting("protocols", []))}})
                su = self.setting("synack_uuid")
                self.send_device(body, sender, sock, bytes.fromhex(su) if su else None)
        elif m.has(2):
            with self.lock:
                self.record["ack"].append({"ms": self.arrival, "from": addr_text(sender), "len": len(data),
                                           "uuid_ok": uuid_ok, "padded": len(tail) > 0, "pad_zero": pad_zero})
        elif m.has(3):
            with self.lock:
                self.record["heartbeat"].append({"ms": self.arrival, "from": addr_text(sender), "uuid_ok": uuid_ok})
        else:
            self.bad("device body without a known case")

    def on_bridge(self, data):
        if self.client is None:
            return
        with self.lock:
            self.record["segments_back"] += 1
        self.device.sendto(data if self.bare else frame(16, b"", data), self.client)

    # ---- STUN server ----
    def on_stun(self, data, sender):
        parts = split(data)
        if parts is None or parts[0] != 9:
            self.bad("stun prefix or type")
            return
        _, header, rest = parts
        try:
            h = pw.parse(header)
            size = h.varint(2)
            if size > len(rest):
                self.bad("stun body_len past the end")
                return
            m = pw.parse(rest[:size])
        except pw.WireError:
            self.bad("stun message does not parse")
            return
        if m.has(1):
            c = m.message(1)
            with self.lock:
                self.record["stun_req"].append({"ms": self.arrival, "from": addr_text(sender), "len": len(data),
                                                "uuid_ok": c.blob(1) == self.uuid(),
                                                "punch_data": c.blob(2).hex(), "body_len": size,
                                                "index": len(h.blobs(1))})
                if addr_text(sender) not in self.record["clients"]:
                    self.record["clients"].append(addr_text(sender))
            self.answer_stun(sender)
            if self.setting("probe"):
                for s in [self.device] + self.extra:
                    self.send_device(pw.encode({1: {1: sender[0]}}), sender, s)
        elif m.has(2):
            a = m.message(2)
            with self.lock:
                self.record["stun_ack"].append({"ms": self.arrival, "from": addr_text(sender),
                                                "uuid_ok": a.blob(1) == self.uuid(), "success": a.boolean(2)})
        else:
            self.bad("stun body without a known case")

    def answer_stun(self, sender):
        mode = self.setting("stun_answer", "candidate")
        if mode == "none":
            return
        su = self.setting("stun_uuid")
        uuid = bytes.fromhex(su) if su else self.uuid()
        if mode == "ack":
            body = pw.encode({2: {1: uuid, 2: True}})
        else:
            elements = [b""] if self.setting("stun_empty_element") else []
            for s in [self.device] + self.extra:
                ip, port = s.getsockname()
                elements.append(socket.inet_aton(ip) + struct.pack("<H", port))
            body = pw.encode({1: {1: uuid, 2: elements}})
        header = pw.encode({1: [struct.pack("<I", 7)], 2: len(body)})
        out = frame(10, header, body)
        sock = self.other if self.setting("stun_from_other") else self.stun
        due = ms() + int(self.setting("stun_delay_ms", 0) or 0)
        if self.setting("stun_garbage"):
            self.pending.append((due, sock, b"\x0a\xff", sender))
            self.pending.append((due, sock, b"\x0a\x05\x00\x01\x02", sender))
        self.pending.append((due, sock, out, sender))

    def bad(self, what):
        with self.lock:
            self.record["bad"] += 1

    # ---- loop ----
    def named(self, name):
        if name == "device":
            return self.device
        if name == "stun":
            return self.stun
        if name == "other":
            return self.other
        if name.startswith("extra"):
            return self.extra[int(name[5:])]
        return self.device

    def actions(self):
        with self.lock:
            todo = self.settings.pop("send", None) or []
        for a in todo:
            to = a.get("to", "client")
            if to == "client":
                if self.client is None:
                    continue
                target = self.client
            else:
                ip, port = to.rsplit(":", 1)
                target = (ip, int(port))
            self.named(a.get("from", "device")).sendto(bytes.fromhex(a.get("hex", "")), target)

    def run(self, lifetime, control):
        socks = [self.stun, self.device, self.other] + self.extra + ([self.bridge] if self.bridge else [])
        deadline = time.monotonic() + lifetime
        while time.monotonic() < deadline and not control.quit.is_set():
            ready, _, _ = select.select(socks, [], [], 0.005)
            for s in ready:
                try:
                    data, sender, self.arrival = receive(s)
                except OSError:
                    continue
                if s is self.stun:
                    self.on_stun(data, sender)
                elif s is self.bridge:
                    self.on_bridge(data)
                elif s is self.other:
                    pass
                else:
                    self.on_device(data, sender, s)
            now = ms()
            due = [p for p in self.pending if p[0] <= now]
            self.pending = [p for p in self.pending if p[0] > now]
            for _, s, data, to in due:
                s.sendto(data, to)
            beat = int(self.setting("heartbeat_ms", 0) or 0)
            if beat and self.client is not None and now - self.last_beat >= beat:
                self.last_beat = now
                self.send_device(pw.encode({3: {}}), self.client)
            self.actions()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--extra", type=int, default=0)
    p.add_argument("--bridge-to", default="")
    p.add_argument("--lifetime", type=float, default=120)
    p.add_argument("--device-port", type=int, default=0)
    p.add_argument("--bridge-port", type=int, default=0)
    p.add_argument("--set", action="append", default=[])
    p.add_argument("--bare", action="store_true")
    args = p.parse_args()
    sim = Sim(args)
    control = Control(sim.settings, sim.record, sim.lock)
    announce(sim.stun.getsockname()[1], control.port)
    sim.run(args.lifetime, control)
    return 0


if __name__ == "__main__":
    sys.exit(main())
