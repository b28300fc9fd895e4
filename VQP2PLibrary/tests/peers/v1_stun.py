#!/usr/bin/python3
"""A simulated STUN server of the second generation for the punch session's tests.

Datagrams are frames: type byte, payload length (4 bytes, little endian), payload; IPv4
addresses as their four bytes in network order, ports little endian.
- A client's verify probe (0xC9, 22 bytes: 'C', first retransmit delay, pair time-out,
  random (8 bytes)) is answered with ok (0xCA, empty), and then, every `candidate_ms`
  until the client acknowledges it (0xCC, 14 bytes: 'C', random), with the candidate
  (0xCB, 12 bytes: the client's address, the device's address, the client's port, the
  device's port), as this server sees both.
- A device registers with the same probe marked 'D' (22 bytes: 'D', 0, 0, random): the
  server keeps the sender as the device's mapping for that random and answers ok.

Settings and hostile modes (control socket, v1_sim_control.py):
  silent B             answer nothing
  no_ok B              send no ok (candidates still go)
  device_addr "IP:PORT"   report this device address instead of the one seen
  candidate_ms N       resend interval of the candidate (default 100)
  candidate_repeat N   send the candidate exactly N times, acknowledged or not (0: until
                       acknowledged)
  truncated_candidate B   candidates of 7 payload bytes
  spoof B              answers come from a second socket (an address that is no server)
  tell_device B        each candidate also goes to the device registered with the random
                       (as its NAT maps it), so a device behind a NAT that filters can open
                       its side towards the client (also --tell-device)
Record ("stats"): probes (time ms, sender, first delay, pair time-out, random), acks,
candidates sent.

Usage: v1_stun.py [--host IP] [--lifetime S] [--tell-device]; prints its UDP port, then the control port."""

import argparse
import socket
import struct
import sys
import threading
import time

from v1_sim_control import Control, announce

PROBE, OK, CANDIDATE, CAND_ACK = 0xC9, 0xCA, 0xCB, 0xCC
START = time.monotonic()


def ms():
    return int((time.monotonic() - START) * 1000)


def frame(kind, payload=b""):
    return struct.pack("<BI", kind, len(payload)) + payload


class Stun:
    def __init__(self, host):
        self.lock = threading.Lock()
        self.settings = {"silent": False, "no_ok": False, "device_addr": "", "candidate_ms": 100,
                         "candidate_repeat": 0, "truncated_candidate": False, "spoof": False,
                         "tell_device": False}
        self.record = {"probes": [], "acks": 0, "candidates_sent": 0, "devices": {}, "devices_told": 0}
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.other.bind((host, 0))
        self.devices = {}   # random -> (ip, port)
        self.clients = {}   # random -> (client address, acknowledged)
        self.control = Control(self.settings, self.record, self.lock)

    def s(self, name):
        with self.lock:
            return self.settings[name]

    def out(self, data, to):
        (self.other if self.s("spoof") else self.sock).sendto(data, to)

    def serve(self):
        while True:
            data, src = self.sock.recvfrom(2048)
            if len(data) < 5 or self.s("silent"):
                continue
            kind = data[0]
            if kind == PROBE and len(data) == 22:
                mark = data[5]
                first, pair_to, rnd = struct.unpack_from("<IIQ", data, 6)
                if mark == 0x44:  # a device
                    with self.lock:
                        self.devices[rnd] = src
                        self.record["devices"][str(rnd)] = "%s:%d" % src
                    self.out(frame(OK), src)
                    continue
                if mark != 0x43:
                    continue
                with self.lock:
                    self.record["probes"].append({"ms": ms(), "from": "%s:%d" % src, "first": first,
                                                  "pair_timeout": pair_to, "random": str(rnd)})
                    known = rnd in self.clients
                    if not known:
                        self.clients[rnd] = [src, False]
                if not self.s("no_ok"):
                    self.out(frame(OK), src)
                if not known:
                    threading.Thread(target=self.report, args=(rnd,), daemon=True).start()
            elif kind == CAND_ACK and len(data) == 14 and data[5] == 0x43:
                rnd = struct.unpack_from("<Q", data, 6)[0]
                with self.lock:
                    self.record["acks"] += 1
                    if rnd in self.clients:
                        self.clients[rnd][1] = True

    def report(self, rnd):
        deadline = time.monotonic() + 60
        sent = 0
        while time.monotonic() < deadline:
            with self.lock:
                client, acked = self.clients[rnd]
                dev = self.devices.get(rnd)
                fake = self.settings["device_addr"]
                interval = self.settings["candidate_ms"]
                tell = self.settings["tell_device"]
                repeat = self.settings["candidate_repeat"]
            real_dev = dev
            if (sent >= repeat) if repeat else acked:
                return
            if fake:
                host, _, port = fake.rpartition(":")
                dev = (host, int(port))
            if dev is not None:
                payload = (socket.inet_aton(client[0]) + socket.inet_aton(dev[0])
                           + struct.pack("<HH", client[1], dev[1]))
                if self.s("truncated_candidate"):
                    payload = payload[:7]
                self.out(frame(CANDIDATE, payload), client)
                sent += 1
                with self.lock:
                    self.record["candidates_sent"] += 1
                if tell and real_dev is not None:
                    self.out(frame(CANDIDATE, payload), real_dev)
                    with self.lock:
                        self.record["devices_told"] += 1
            time.sleep(max(interval, 10) / 1000.0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--lifetime", type=float, default=120.0)
    ap.add_argument("--tell-device", action="store_true")
    a = ap.parse_args()
    stun = Stun(a.host)
    stun.settings["tell_device"] = a.tell_device
    announce(stun.sock.getsockname()[1], stun.control.port)
    threading.Thread(target=stun.serve, daemon=True).start()
    stun.control.quit.wait(a.lifetime)
    return 0


if __name__ == "__main__":
    sys.exit(main())
