#!/usr/bin/python3
"""A simulated device of the second generation for the relay and punch sessions' tests.

Relay side (--relay HOST:PORT): the device connects to the relay, says hello (type 0x65:
'D', its protocol bits (2 bytes, little endian), random (8 bytes), the relay id text), waits
for the relay's empty 0x66 and then reads frames: the first protocol select (0x67, two
bytes) names the service, data frames (0x01) carry the application's bytes. The stream is
bridged to that TCP service; the service's bytes come back in data frames.

Services (--service VALUE=HOST:PORT, repeatable): a protocol select VALUE found in the
table is bridged to that address; any other value, when the device offers the "65000"
protocol (bit 128), is a port on --service-host. Everything else closes the stream.

Punch side (--punch-host IP): one UDP socket. The device registers at each STUN server
(--stun HOST:PORT) with a probe marked 'D' and the random, answers every SYN (0x98: four
descriptor bytes, the IPv4 address and port it was sent to, the uuid) with a SYN-ACK (0x99:
the same four descriptor bytes unread, the address, the port, its protocol bits), sends
heartbeats (0x96) to the peer that selected it, and carries one pseudo-TCP conversation per
channel in 0x9A datagrams (5-byte head, then the segment; v1_ptcp_stream.py). On a channel
the first frame is the protocol select (0x9B, two bytes), then maybe a change request (0x0C,
JSON) answered with 0x0E, then the application's raw bytes, bridged to the service; the
service's bytes go back in 0x01 frames.

Calls handed over by the router (control socket "set NAME VALUE", acted on at once):
  relay_call {"id": TEXT, "random": N, "server_list": [{"ip", "port"}, ...]}
      the device connects to every listed relay and says hello there with this id and
      random (the relay pairs it where the client arrives with the same two)
  punch_call {"candidate": [...], "uuid": TEXT, "random": N, "server_list": [...]}
      the device registers at these STUN servers with this random (instead of --stun and
      --random) and from then on answers only SYNs that carry this uuid
A candidate (0xCB) from a STUN server that tells devices (v1_stun.py tell_device) names the
client's address as the server sees it: the device sends null datagrams (0x97) there, every
200 ms for 5 s or until a SYN comes from it, which opens a NAT in front of the device that
lets in only what answers its own traffic ("nulls_sent", "told").
The record keeps both calls ("relay_calls", "punch_calls") and counts SYNs with another
uuid ("uuid_mismatch").

Punch settings, hostile modes and actions (control socket; actions run once):
  no_synack B, synack_truncated B, synack_tag_xor N (echo the tag XOR N), synack_addr "IP:PORT"
  synack_only_from [PORT, ...]  answer only SYNs sent from these source ports (empty: all)
  listen_on [PORT, ...]         action: one more UDP socket on the punch host per port; SYNs
                                that reach one are answered from it, even with no_synack
                                (which silences the main socket only); record "listening"
  change_ack_twice B, heartbeat_ms N (default 500)
  close_after_service B         when a stream's service connection ends, the device ends
                                the stream right after its last bytes: a channel is reset
                                once they are all acknowledged, a relayed stream's relay
                                connection is shut down once they are written to it
                                ("closed_after_service" counts both; "closed_at" lists
                                when, in seconds of the system's monotonic clock;
                                "channels" shows each channel's sending state, renewed
                                every 200 ms)

Switch: a change request naming the "uuid" of a relay call moves that relayed stream's
service connection to the channel: the service's bytes go there from then on
("moved_bytes"), the application's bytes on the channel wait for the relay's end request
(0x0B, forwarded by a relay with forward_end), which the device answers with the end ack
(0x0D) after its last relayed bytes; "switch_events" lists 0x0C, 0x0E, 0x0B, 0x0D as seen.
  null_to "IP:PORT"             one null datagram (0x97)
  null_flood "IP:PORT"          a null datagram from each of 1,000 fresh source ports
  garbage_9a "IP:PORT" | {"to": "IP:PORT", "count": K}
                                a 0x9A datagram of garbage (K of them back to back)
  inject "HEX" | {"conv": N, "hex": "HEX", "repeat": K}
                                raw bytes (K times over) on every channel, or on one
  close_channels true | {"conv": N}          reset every channel, or one

Usage: v1_device.py --protocols BITS [--relay HOST:PORT --id TEXT] [--random N]
                    [--punch-host IP --stun HOST:PORT ... --mtu N]
                    [--service VALUE=HOST:PORT ...] [--service-host IP] [--lifetime S]
                    [--control-host IP]
prints its UDP port (0 without punch side), then the control port."""

import argparse
import json
import select
import socket
import struct
import sys
import threading
import time

import v1_ptcp_stream as ptcp
from v1_sim_control import Control, announce, recv_exact

T_DATA, T_END_REQ, T_END_ACK, T_HELLO, T_SYNACK, T_SELECT = 0x01, 0x0B, 0x0D, 0x65, 0x66, 0x67
P_HEARTBEAT, P_NULL, P_SYN, P_SYNACK, P_PTCP, P_PROBE, P_OK = 0x96, 0x97, 0x98, 0x99, 0x9A, 0xC9, 0xCA
P_CANDIDATE = 0xCB
C_SELECT, C_CHANGE, C_CHANGE_ACK = 0x9B, 0x0C, 0x0E
CHUNK = 64 * 1024
START = time.monotonic()


def ms():
    return int((time.monotonic() - START) * 1000)


def endpoint(text):
    host, _, port = text.rpartition(":")
    return (host, int(port))


def frame(kind, payload=b""):
    return struct.pack("<BI", kind, len(payload)) + payload


class Device:
    def __init__(self, args):
        self.a = args
        self.lock = threading.Lock()
        self.settings = {}
        self.record = {"relay_paired": False, "selects": [], "bridged": [], "from_path": 0, "to_path": 0,
                       "errors": [], "syns": [], "heartbeats": 0, "convs": [], "changes": [], "stun_ok": 0,
                       "peer": "", "format_errors": [], "channel_bytes": 0, "relay_calls": [],
                       "punch_calls": [], "uuid_mismatch": 0, "listening": [], "switch_events": [],
                       "end_requests": [], "moved_bytes": 0, "told": [], "nulls_sent": 0,
                       "closed_after_service": 0, "closed_at": []}
        self.settings.update({"no_synack": False, "synack_truncated": False, "synack_tag_xor": 0,
                              "synack_addr": "", "change_ack_twice": False, "heartbeat_ms": 500,
                              "synack_only_from": [], "close_after_service": False})
        self.services = {}
        for entry in args.service:
            value, _, where = entry.partition("=")
            host, _, port = where.rpartition(":")
            self.services[int(value)] = (host, int(port))
        self.random = args.random
        self.stuns = list(args.stun)
        self.uuid = None            # the uuid a SYN must carry, once the router named it
        self.punch_reset = False    # a new punch call: register afresh, wait for a new peer
        # Relayed streams by the switch id of their call: a punch channel whose change
        # request names one takes its service connection over.
        self.relayed = {}
        self.opening = {}           # client address a STUN server named -> until when to send nulls
        self.control = Control(self.settings, self.record, self.lock, self.on_set, args.control_host)

    def on_set(self, name, value):
        """The router's hand-over of a relay or punch call."""
        if not isinstance(value, dict):
            return
        if name == "relay_call":
            self.note("relay_calls", value)
            try:
                ident = str(value["id"])
                rnd = int(value["random"])
                servers = [(str(e["ip"]), int(e["port"])) for e in value.get("server_list", [])]
            except (KeyError, TypeError, ValueError):
                self.note("errors", "bad relay call")
                return
            uuid = str(value.get("uuid") or "")
            for host, port in servers:
                threading.Thread(target=self.relay_at, args=(host, port, ident, rnd, uuid), daemon=True).start()
        elif name == "punch_call":
            self.note("punch_calls", value)
            try:
                rnd = int(value["random"])
                stuns = ["%s:%d" % (e["ip"], int(e["port"])) for e in value.get("server_list", [])]
            except (KeyError, TypeError, ValueError):
                self.note("errors", "bad punch call")
                return
            with self.lock:
                self.random = rnd
                self.stuns = stuns
                self.uuid = str(value.get("uuid", ""))
                self.punch_reset = True

    def relay_at(self, host, port, ident, rnd, uuid=""):
        try:
            self.relay(host, port, ident, rnd, uuid)
        except OSError as e:
            self.note("errors", "relay %s:%d: %s" % (host, port, e))

    def note(self, key, value=None, add=0):
        with self.lock:
            if add:
                self.record[key] += add
            elif isinstance(self.record.get(key), list):
                self.record[key].append(value)
            else:
                self.record[key] = value

    def service_for(self, value):
        if value in self.services:
            return self.services[value]
        if self.a.protocols & 128 and 1 <= value <= 65535:
            return (self.a.service_host, value)
        return None

    # -- relay side ------------------------------------------------------------------------

    def relay(self, host, port, ident, rnd, uuid=""):
        sock = socket.create_connection((host, int(port)), timeout=30)
        sock.settimeout(None)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.sendall(frame(T_HELLO, b"D" + struct.pack("<HQ", self.a.protocols, rnd)
                           + ident.encode("latin-1")))
        head = recv_exact(sock, 5)
        if head is None or head[0] != T_SYNACK:
            self.note("errors", "no pairing")
            return
        self.note("relay_paired", True)
        service = None
        # What a switch shares between this relay's threads and the punch loop.
        rel = {"sock": sock, "wlock": threading.Lock(), "service": None, "moved": None, "ended": False}
        while True:
            head = recv_exact(sock, 5)
            if head is None:
                break
            kind, length = struct.unpack("<BI", head)
            body = recv_exact(sock, length) if length else b""
            if body is None:
                break
            if kind == T_SELECT and service is None and len(body) == 2:
                value = struct.unpack("<H", body)[0]
                self.note("selects", value)
                where = self.service_for(value)
                if where is None:
                    self.note("errors", "no service for %d" % value)
                    break
                service = socket.create_connection(where, timeout=30)
                service.settimeout(None)
                rel["service"] = service
                if uuid:
                    with self.lock:
                        self.relayed[uuid] = rel
                self.note("bridged", "%s:%d" % where)
                threading.Thread(target=self.service_to_relay, args=(service, sock, rel), daemon=True).start()
            elif kind == T_DATA and service is not None:
                service.sendall(body)
                self.note("from_path", add=len(body))
            elif kind == T_END_REQ:
                self.relay_end(rel, body)
                continue
            else:
                self.note("errors", "unexpected type 0x%02x" % kind)
        with self.lock:
            moved = rel["moved"] is not None
        for s in (sock, service if not moved else None):
            if s is not None:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def relay_end(self, rel, body):
        """The end request of a switched stream: bytes the channel held go to the service
        (every relayed byte before this request went first), then the end ack follows the
        last relayed bytes."""
        try:
            self.note("end_requests", json.loads(body.decode()))
        except ValueError:
            self.note("end_requests", None)
        self.note("switch_events", "0x0B")
        with self.lock:
            rel["ended"] = True
        with rel["wlock"]:
            rel["sock"].sendall(frame(T_END_ACK))
        self.note("switch_events", "0x0D")

    def service_to_relay(self, service, sock, rel):
        try:
            while True:
                data = service.recv(CHUNK)
                if not data:
                    break
                with rel["wlock"]:
                    with self.lock:
                        moved = rel["moved"]
                    if moved is None:
                        sock.sendall(frame(T_DATA, data))
                if moved is not None:
                    # The stream moved to a punch channel: the punch loop writes it there.
                    while True:
                        with self.lock:
                            if moved["bytes"] < (1 << 20) or moved["closed"]:
                                moved["queue"].append(data)
                                moved["bytes"] += len(data)
                                break
                        time.sleep(0.005)
                self.note("to_path", add=len(data))
        except OSError:
            pass
        with self.lock:
            if rel["moved"] is not None:
                rel["moved"]["eof"] = True
                return
        if self.s("close_after_service"):
            with rel["wlock"]:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            self.note("closed_after_service", add=1)
            self.note("closed_at", time.monotonic())


    # -- punch side ------------------------------------------------------------------------

    def s(self, name):
        with self.lock:
            return self.settings.get(name)

    def action(self, name):
        with self.lock:
            return self.settings.pop(name, None)

    def punch(self):
        a = self.a
        sock = self.psock
        peer = None
        streams = {}        # conv -> channel state
        services = {}       # service socket -> conv
        last_beat = 0
        registered = set()
        next_register = 0
        next_null = 0
        next_snapshot = 0
        extra = []          # sockets of listen_on
        while True:
            for port in self.action("listen_on") or []:
                try:
                    more = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    more.bind((a.punch_host, int(port)))
                    more.setblocking(False)
                    extra.append(more)
                    self.note("listening", int(port))
                except (OSError, ValueError, TypeError) as e:
                    self.note("errors", "listen_on %s: %s" % (port, e))
            now = time.monotonic()
            with self.lock:
                stuns, rnd = list(self.stuns), self.random
                if self.punch_reset:
                    self.punch_reset = False
                    registered.clear()
                    next_register = 0
                    # A new call: the next client to select the device is its peer, and
                    # its channels start afresh.
                    peer = None
                    for svc in services:
                        svc.close()
                    services.clear()
                    streams.clear()
            if len(registered) < len(stuns) and now >= next_register:
                next_register = now + 0.2
                for entry in stuns:
                    if entry not in registered:
                        probe = struct.pack("<BIBIIQ", P_PROBE, 17, 0x44, 0, 0, rnd)
                        sock.sendto(probe, endpoint(entry))
            self.run_actions(sock, streams)
            if now >= next_null:
                next_null = now + 0.2
                for to, until in list(self.opening.items()):
                    if now > until:
                        del self.opening[to]
                        continue
                    sock.sendto(struct.pack("<BI", P_NULL, 0), to)
                    self.note("nulls_sent", add=1)
            interval = self.s("heartbeat_ms") or 0
            if peer is not None and interval and (now - last_beat) * 1000 >= interval:
                last_beat = now
                sock.sendto(struct.pack("<BI", P_HEARTBEAT, 0), peer)
            readers = [sock] + [svc for svc, conv in services.items()
                                if streams[conv]["stream"].pending() < (1 << 20)]
            writers = [svc for svc, conv in services.items() if streams[conv]["to_service"]]
            r, w, _ = select.select(readers + extra, writers, [], 0.005)
            for udp in [sock] + extra:
                if udp not in r:
                    continue
                for _ in range(256):
                    try:
                        data, src = udp.recvfrom(65536)
                    except (BlockingIOError, InterruptedError):
                        break
                    peer = self.on_datagram(udp, data, src, peer, streams, services, registered)
            for svc in r:
                if svc is sock or svc in extra:
                    continue
                conv = services[svc]
                try:
                    data = svc.recv(CHUNK)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                if not data:
                    del services[svc]
                    svc.close()
                    if self.s("close_after_service"):
                        streams[conv]["close_when_sent"] = True
                    continue
                streams[conv]["stream"].write(struct.pack("<BI", T_DATA, len(data)) + data)
                self.note("to_path", add=len(data))
            for svc in w:
                st = streams[services[svc]]
                try:
                    n = svc.send(st["to_service"][:CHUNK])
                    del st["to_service"][:n]
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    st["to_service"].clear()
            self.run_switched(streams)
            if now >= next_snapshot:
                next_snapshot = now + 0.2
                self.note("channels", self.channel_states(streams, services))
            for st in streams.values():
                st["stream"].send_some()
                if st.get("close_when_sent") and not st["stream"].reset and st["stream"].pending() == 0:
                    st["stream"].close()
                    self.note("closed_after_service", add=1)
                    self.note("closed_at", time.monotonic())

    @staticmethod
    def channel_states(streams, services):
        """Each channel as the device sees it, for a test that finds a transfer stalled."""
        out = {}
        for conv, st in streams.items():
            stream = st["stream"]
            out[str(conv)] = {"pending": stream.pending(), "in_flight": stream.snd_nxt - stream.snd_una,
                              "peer_window": stream.peer_wnd, "reset": stream.reset,
                              "service_open": conv in services.values(),
                              "close_when_sent": bool(st.get("close_when_sent"))}
        return out

    def run_actions(self, sock, streams):
        to = self.action("null_to")
        if to:
            sock.sendto(struct.pack("<BI", P_NULL, 0), endpoint(to))
        to = self.action("null_flood")
        if to:
            for _ in range(1000):
                extra = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                extra.bind((self.a.punch_host, 0))
                extra.sendto(struct.pack("<BI", P_NULL, 0), endpoint(to))
                extra.close()
        to = self.action("garbage_9a")
        if to:
            count = 1
            if isinstance(to, dict):
                count = max(1, int(to.get("count", 1)))
                to = to["to"]
            for _ in range(count):
                sock.sendto(bytes([P_PTCP, 0, 0, 0, 0]) + b"\xde\xad" * 20, endpoint(to))
        raw = self.action("inject")
        if raw:
            data = bytes.fromhex(raw["hex"] if isinstance(raw, dict) else raw)
            if isinstance(raw, dict):
                data *= max(1, int(raw.get("repeat", 1)))
            for st in self.chosen(streams, raw):
                st["stream"].write(data)
        which = self.action("close_channels")
        if which:
            for st in self.chosen(streams, which):
                st["stream"].close()

    @staticmethod
    def chosen(streams, value):
        """Every channel, or the one {"conv": N} names."""
        if isinstance(value, dict) and "conv" in value:
            st = streams.get(value["conv"])
            return [st] if st is not None else []
        return list(streams.values())

    def on_datagram(self, sock, data, src, peer, streams, services, registered):
        if len(data) < 5:
            return peer
        kind = data[0]
        if kind == P_OK:
            registered.add("%s:%d" % src)
            self.note("stun_ok", add=1)
        elif kind == P_CANDIDATE and len(data) >= 17 and "%s:%d" % src in registered:
            client = (socket.inet_ntoa(data[5:9]), struct.unpack_from("<H", data, 13)[0])
            if client not in self.opening:
                self.note("told", "%s:%d" % client)
                self.opening[client] = time.monotonic() + 5
        elif kind == P_SYN and len(data) >= 15:
            self.opening.pop(src, None)
            tag = data[5:9]
            to_ip = socket.inet_ntoa(data[9:13])
            to_port = struct.unpack_from("<H", data, 13)[0]
            self.note("syns", {"ms": ms(), "from": "%s:%d" % src, "to": "%s:%d" % (to_ip, to_port),
                               "tag": tag.hex(), "uuid": data[15:].decode("latin-1"),
                               "length": struct.unpack_from("<I", data, 1)[0]})
            with self.lock:
                wanted = self.uuid
            if wanted is not None and data[15:].decode("latin-1") != wanted:
                self.note("uuid_mismatch", add=1)
                return peer
            if self.s("no_synack") and sock is self.psock:
                return peer
            only = self.s("synack_only_from") or []
            if only and src[1] not in only:
                return peer
            xor = self.s("synack_tag_xor") or 0
            if xor:
                tag = struct.pack("<I", struct.unpack("<I", tag)[0] ^ xor)
            echoed = data[9:15]
            fake = self.s("synack_addr")
            if fake:
                h, p = endpoint(fake)
                echoed = socket.inet_aton(h) + struct.pack("<H", p)
            payload = tag + echoed + struct.pack("<H", self.a.protocols)
            if self.s("synack_truncated"):
                payload = payload[:7]
            sock.sendto(struct.pack("<BI", P_SYNACK, len(payload)) + payload, src)
        elif kind == P_HEARTBEAT:
            self.note("heartbeats", add=1)
            if peer is None:
                peer = src
                self.note("peer", "%s:%d" % src)
        elif kind == P_PTCP and peer is not None and src == peer:
            try:
                fields = ptcp.parse(data[5:], self.a.mtu)
            except ptcp.FormatError as e:
                self.note("format_errors", str(e))
                return peer
            conv, seq, ack, flags, _, _, payload = fields
            st = streams.get(conv)
            if st is None:
                if seq != 0 or ack != 0 or not payload or flags & ptcp.RST:
                    return peer
                st = self.open_channel(sock, conv, peer, streams, services)
            st["stream"].on_segment(fields)
        return peer

    def open_channel(self, sock, conv, peer, streams, services):
        st = {"conv": conv, "inbox": bytearray(), "phase": "select", "to_service": bytearray(), "service": None,
              "switch": None}

        def emit(segment):
            try:
                sock.sendto(bytes([P_PTCP, 0, 0, 0, 0]) + segment, peer)
            except (BlockingIOError, InterruptedError):
                pass

        st["stream"] = ptcp.Stream(conv, self.a.mtu, emit, lambda data: self.channel_bytes(st, data, services))
        streams[conv] = st
        self.note("convs", conv)
        return st

    def channel_bytes(self, st, data, services):
        self.note("channel_bytes", add=len(data))
        if st["phase"] == "raw":
            st["to_service"] += data
            self.note("from_path", add=len(data))
            return
        st["inbox"] += data
        box = st["inbox"]
        while st["phase"] != "raw" and box:
            if st["phase"] == "change?" and box[0] != C_CHANGE:
                st["phase"] = "raw"  # no change request: the application's bytes begin
                break
            if len(box) < 5:
                return
            kind, length = struct.unpack_from("<BI", box)
            if len(box) < 5 + length:
                return
            body = bytes(box[5:5 + length])
            if st["phase"] == "select":
                if kind != C_SELECT or length != 2:
                    self.note("errors", "channel %d opened with type 0x%02x" % (st["conv"], kind))
                    st["stream"].close()
                    return
                del box[:5 + length]
                value = struct.unpack("<H", body)[0]
                self.note("selects", value)
                where = self.service_for(value)
                if where is None:
                    self.note("errors", "no service for %d" % value)
                    st["stream"].close()
                    return
                svc = socket.create_connection(where, timeout=10)
                svc.setblocking(False)
                st["service"] = svc
                services[svc] = st["conv"]
                self.note("bridged", "%s:%d" % where)
                st["phase"] = "change?"
            elif st["phase"] == "change?":
                if kind == C_CHANGE:
                    del box[:5 + length]
                    try:
                        change = json.loads(body.decode())
                    except ValueError:
                        change = None
                    self.note("changes", change)
                    self.note("switch_events", "0x0C")
                    with self.lock:
                        rel = self.relayed.get(change.get("uuid")) if isinstance(change, dict) else None
                    for _ in range(2 if self.s("change_ack_twice") else 1):
                        st["stream"].write(struct.pack("<BI", C_CHANGE_ACK, 0))
                    self.note("switch_events", "0x0E")
                    if rel is not None:
                        self.take_over(st, rel, services)
                st["phase"] = "raw"
        if st["phase"] == "raw" and box:
            st["to_service"] += box
            self.note("from_path", add=len(box))
            box.clear()

    def take_over(self, st, rel, services):
        """A punch channel takes a relayed stream's service connection: the service's bytes
        come here from now on, the application's are held until the relay's end request."""
        if st["service"] is not None:
            services.pop(st["service"], None)
            try:
                st["service"].close()
            except OSError:
                pass
        st["service"] = rel["service"]
        st["switch"] = rel
        st["moved"] = {"queue": [], "bytes": 0, "closed": False, "eof": False}
        with self.lock:
            rel["moved"] = st["moved"]

    def run_switched(self, streams):
        """Moves bytes of switched channels: the service's (queued by the relay's reader)
        into the channel, the application's to the service once the relay ended."""
        for st in streams.values():
            rel = st.get("switch")
            if rel is None:
                continue
            moved = st["moved"]
            with self.lock:
                chunks, moved["queue"] = moved["queue"], []
                moved["bytes"] = 0
                ended = rel["ended"]
            for data in chunks:
                st["stream"].write(struct.pack("<BI", T_DATA, len(data)) + data)
                self.note("moved_bytes", add=len(data))
            if not ended or not st["to_service"]:
                continue
            try:
                n = st["service"].send(bytes(st["to_service"][:CHUNK]), socket.MSG_DONTWAIT)
                del st["to_service"][:n]
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                st["to_service"].clear()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--protocols", type=int, required=True)
    ap.add_argument("--relay", default="")
    ap.add_argument("--random", type=int, default=0)
    ap.add_argument("--id", default="")
    ap.add_argument("--service", action="append", default=[])
    ap.add_argument("--service-host", default="127.0.0.1")
    ap.add_argument("--punch-host", default="")
    ap.add_argument("--stun", action="append", default=[])
    ap.add_argument("--mtu", type=int, default=1400)
    ap.add_argument("--lifetime", type=float, default=120.0)
    ap.add_argument("--control-host", default="127.0.0.1")
    args = ap.parse_args()
    device = Device(args)
    udp_port = 0
    if args.punch_host:
        device.psock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        device.psock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        device.psock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
        device.psock.bind((args.punch_host, 0))
        device.psock.setblocking(False)
        udp_port = device.psock.getsockname()[1]
    announce(udp_port, device.control.port)
    if args.relay:
        host, _, port = args.relay.rpartition(":")
        threading.Thread(target=device.relay_at, args=(host, int(port), args.id, args.random),
                         daemon=True).start()
    if args.punch_host:
        threading.Thread(target=device.punch, daemon=True).start()
    device.control.quit.wait(args.lifetime)
    return 0


if __name__ == "__main__":
    sys.exit(main())
