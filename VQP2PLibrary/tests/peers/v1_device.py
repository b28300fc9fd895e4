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

Usage: v1_device.py --protocols BITS [--relay HOST:PORT --random N --id TEXT]
                    [--service VALUE=HOST:PORT ...] [--service-host IP] [--lifetime S]
prints its UDP port (0 without punch side), then the control port."""

import argparse
import socket
import struct
import sys
import threading

from v1_sim_control import Control, announce, recv_exact

T_DATA, T_HELLO, T_SYNACK, T_SELECT = 0x01, 0x65, 0x66, 0x67
CHUNK = 64 * 1024


def frame(kind, payload=b""):
    return struct.pack("<BI", kind, len(payload)) + payload


class Device:
    def __init__(self, args):
        self.a = args
        self.lock = threading.Lock()
        self.settings = {}
        self.record = {"relay_paired": False, "selects": [], "bridged": [], "from_path": 0, "to_path": 0,
                       "errors": []}
        self.services = {}
        for entry in args.service:
            value, _, where = entry.partition("=")
            host, _, port = where.rpartition(":")
            self.services[int(value)] = (host, int(port))
        self.control = Control(self.settings, self.record, self.lock)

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

    def relay(self):
        host, _, port = self.a.relay.rpartition(":")
        sock = socket.create_connection((host, int(port)), timeout=30)
        sock.settimeout(None)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.sendall(frame(T_HELLO, b"D" + struct.pack("<HQ", self.a.protocols, self.a.random)
                           + self.a.id.encode("latin-1")))
        head = recv_exact(sock, 5)
        if head is None or head[0] != T_SYNACK:
            self.note("errors", "no pairing")
            return
        self.note("relay_paired", True)
        service = None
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
                self.note("bridged", "%s:%d" % where)
                threading.Thread(target=self.service_to_relay, args=(service, sock), daemon=True).start()
            elif kind == T_DATA and service is not None:
                service.sendall(body)
                self.note("from_path", add=len(body))
            else:
                self.note("errors", "unexpected type 0x%02x" % kind)
        for s in (sock, service):
            if s is not None:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def service_to_relay(self, service, sock):
        try:
            while True:
                data = service.recv(CHUNK)
                if not data:
                    break
                sock.sendall(frame(T_DATA, data))
                self.note("to_path", add=len(data))
        except OSError:
            pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--protocols", type=int, required=True)
    ap.add_argument("--relay", default="")
    ap.add_argument("--random", type=int, default=0)
    ap.add_argument("--id", default="")
    ap.add_argument("--service", action="append", default=[])
    ap.add_argument("--service-host", default="127.0.0.1")
    ap.add_argument("--lifetime", type=float, default=120.0)
    args = ap.parse_args()
    device = Device(args)
    announce(0, device.control.port)
    if args.relay:
        threading.Thread(target=device.relay, daemon=True).start()
    device.control.quit.wait(args.lifetime)
    return 0


if __name__ == "__main__":
    sys.exit(main())
