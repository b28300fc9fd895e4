#!/usr/bin/python3
"""A simulated relay (TURN) server of the second generation, for the relay session's tests.

Everything on the relay link is a frame: type byte, payload length (4 bytes, little
endian), payload. A client opens with the verify code (type 0x65: 'C', work time-out,
create time, random (8 bytes), free time-out, two zero bytes, the relay id text); a device
opens with its own hello (type 0x65: 'D', its protocol bits (2 bytes), random (8 bytes),
the relay id text). The relay checks the client's verify code with its own parser, pairs a
client and a device whose random and id are equal, and sends the client the synack (type
0x66, the device's protocol bits) and the device an empty 0x66.

Paired, the client's frames are read one by one: heartbeats (0x64) are recorded, not
forwarded; an end request (0x0B, JSON) is answered with the end ack (0x0D); protocol select
(0x67) and data (0x01) go to the device as they are. The device's frames go to the client:
the 5-byte head is read, the payload is moved with os.splice. Once paired the relay also
sends a heartbeat to the client every `heartbeat_ms`. When the device's side ends, the
client's stream ends after the device's last bytes, and the relay goes on reading the
client until it closes.

Settings and hostile modes (control socket, see v1_sim_control.py):
  heartbeat_ms N         relay heartbeats to the client (0: none; default 1000)
  synack_delay_ms N      wait before the synack
  synack_payload HEX     the synack's payload instead of the device's bits ("" for L = 0)
  second_synack B        send the synack twice
  early_data HEX         a data frame with these bytes right after the synack
  ignore_end B           never answer the end request
  forward_end B          hand the end request to the device, whose end ack (0x0D) comes
                         back through the relay like its data
  stall_after_synack B   after the synack send half of a data frame and nothing more
  garbage_before HEX     raw bytes to the client before the synack
  one_byte_frames N      the client's first data frame is not relayed: the relay answers it
                         with N data frames of one byte each, as fast as the client takes
                         them (the device, never asked, sends nothing)
Record ("stats"): verify codes as parsed, client heartbeat times (ms since the relay's
start) with the pairing time, protocol selects, end requests, unknown types, bytes each way,
one-byte frames sent ("one_byte_sent").

Usage: v1_relay.py [--lifetime S] [--host IP]; prints the relay port, then the control port."""

import json
import os
import socket
import struct
import sys
import threading
import time

from v1_sim_control import Control, announce, recv_exact

T_DATA, T_END_REQ, T_END_ACK, T_HEARTBEAT, T_VERIFY, T_SYNACK, T_SELECT = 0x01, 0x0B, 0x0D, 0x64, 0x65, 0x66, 0x67
MAX_FRAME = 0xFFFFFF
START = time.monotonic()


def ms():
    return int((time.monotonic() - START) * 1000)


def frame(kind, payload=b""):
    return struct.pack("<BI", kind, len(payload)) + payload


def read_frame(sock):
    head = recv_exact(sock, 5)
    if head is None:
        return None, None
    kind, length = struct.unpack("<BI", head)
    if 5 + length > MAX_FRAME:
        raise ValueError("frame of %d bytes" % (5 + length))
    body = recv_exact(sock, length)
    if body is None:
        return None, None
    return kind, body


def parse_client_verify(body):
    """The client's verify code, or None when it breaks the layout."""
    if len(body) < 23 or body[0] != 0x43:
        return None
    work_to, create, rnd, free_to, zero = struct.unpack_from("<IIQIH", body, 1)
    return {"length": len(body), "work_heartbeat_timeout": work_to, "create_time": create,
            "random": str(rnd), "free_heartbeat_timeout": free_to, "reserved": zero,
            "id": body[23:].decode("latin-1")}


def still_open(conn):
    """Whether a waiting connection's peer has not gone (an ended one is dropped, not paired)."""
    try:
        return conn.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) != b""
    except (BlockingIOError, InterruptedError):
        return True
    except OSError:
        return False


class Relay:
    def __init__(self, host="127.0.0.1"):
        self.lock = threading.Lock()
        self.settings = {"heartbeat_ms": 1000, "synack_delay_ms": 0, "synack_payload": None,
                         "second_synack": False, "early_data": "", "ignore_end": False, "forward_end": False,
                         "stall_after_synack": False, "garbage_before": "", "one_byte_frames": 0}
        self.record = {"verify": [], "bad_verify": 0, "heartbeats": [], "paired_at": [], "selects": [],
                       "end_requests": [], "unknown": [], "to_device": 0, "to_client": 0, "one_byte_sent": 0}
        self.stalled = []
        # (random, id) -> [(role, socket, extra), ...]: arrivals of one role waiting for the
        # other, in order. Streams of one call share the key, and on a busy machine two
        # clients (or two devices) of it can come before the other side of the first.
        self.waiting = {}
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, 0))
        self.listener.listen(64)
        self.control = Control(self.settings, self.record, self.lock)

    def setting(self, name):
        with self.lock:
            return self.settings[name]

    def serve(self):
        while True:
            conn, _ = self.listener.accept()
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self.greet, args=(conn,), daemon=True).start()

    def greet(self, conn):
        try:
            kind, body = read_frame(conn)
        except (OSError, ValueError):
            conn.close()
            return
        if kind != T_VERIFY or not body:
            conn.close()
            return
        if body[0] == 0x43:
            fields = parse_client_verify(body)
            if fields is None:
                with self.lock:
                    self.record["bad_verify"] += 1
                conn.close()
                return
            with self.lock:
                self.record["verify"].append(fields)
            self.arrive("client", conn, (int(fields["random"]), fields["id"]), None)
        elif body[0] == 0x44 and len(body) >= 11:
            protocols, rnd = struct.unpack_from("<HQ", body, 1)
            self.arrive("device", conn, (rnd, body[11:].decode("latin-1")), protocols)
        else:
            conn.close()

    def arrive(self, role, conn, key, extra):
        with self.lock:
            queue = [w for w in self.waiting.get(key, []) if still_open(w[1])]
            self.waiting[key] = queue
            if not queue or queue[0][0] == role:
                queue.append((role, conn, extra))
                return
            other = queue.pop(0)
            if not queue:
                del self.waiting[key]
        if role == "client":
            client, device, protocols = conn, other[1], other[2]
        else:
            client, device, protocols = other[1], conn, extra
        threading.Thread(target=self.pair, args=(client, device, protocols), daemon=True).start()

    def pair(self, client, device, protocols):
        wlock = threading.Lock()  # whole frames to the client
        garbage = bytes.fromhex(self.setting("garbage_before"))
        if garbage:
            client.sendall(garbage)
        delay = self.setting("synack_delay_ms")
        if delay:
            time.sleep(delay / 1000.0)
        payload = self.setting("synack_payload")
        synack = frame(T_SYNACK, struct.pack("<H", protocols) if payload is None else bytes.fromhex(payload))
        try:
            with wlock:
                client.sendall(synack)
                with self.lock:
                    self.record["paired_at"].append(ms())
                if self.setting("second_synack"):
                    client.sendall(synack)
                early = bytes.fromhex(self.setting("early_data"))
                if early:
                    client.sendall(frame(T_DATA, early))
                if self.setting("stall_after_synack"):
                    client.sendall(frame(T_DATA, b"x" * 100)[:50])
                    with self.lock:
                        self.stalled.append((client, device))  # kept open, silent
                    return  # nothing more: the client's time-out must end it
            device.sendall(frame(T_SYNACK))
        except OSError:
            return
        done = threading.Event()
        threading.Thread(target=self.beat, args=(client, wlock, done), daemon=True).start()
        threading.Thread(target=self.device_to_client, args=(device, client, wlock, done), daemon=True).start()
        self.client_to_device(client, device, wlock, done)

    def beat(self, client, wlock, done):
        while not done.is_set():
            interval = self.setting("heartbeat_ms")
            if done.wait(max(interval, 50) / 1000.0):
                return
            if interval:
                try:
                    with wlock:
                        client.sendall(frame(T_HEARTBEAT))
                except OSError:
                    return

    def one_byte_flood(self, client, wlock, count):
        chunk = frame(T_DATA, b"z") * 1024
        sent = 0
        try:
            while sent < count:
                n = min(1024, count - sent)
                with wlock:
                    client.sendall(chunk[:6 * n])
                sent += n
                with self.lock:
                    self.record["one_byte_sent"] = sent
        except OSError:
            pass

    def client_to_device(self, client, device, wlock, done):
        flooding = False
        try:
            while True:
                kind, body = read_frame(client)
                if kind is None:
                    break
                if kind == T_HEARTBEAT:
                    with self.lock:
                        self.record["heartbeats"].append(ms())
                elif kind == T_END_REQ:
                    with self.lock:
                        self.record["end_requests"].append(json.loads(body.decode()))
                    if self.setting("forward_end"):
                        # The device answers, after the last bytes it relays.
                        device.sendall(frame(kind, body))
                    elif not self.setting("ignore_end"):
                        with wlock:
                            client.sendall(frame(T_END_ACK))
                elif kind == T_DATA and (flooding or self.setting("one_byte_frames")):
                    if not flooding:
                        flooding = True
                        threading.Thread(target=self.one_byte_flood, daemon=True,
                                         args=(client, wlock, self.setting("one_byte_frames"))).start()
                elif kind in (T_SELECT, T_DATA):
                    if kind == T_SELECT:
                        with self.lock:
                            self.record["selects"].append(struct.unpack("<H", body[:2])[0] if len(body) >= 2 else -1)
                    device.sendall(frame(kind, body))
                    with self.lock:
                        self.record["to_device"] += len(body)
                else:
                    with self.lock:
                        self.record["unknown"].append(kind)
        except (OSError, ValueError):
            pass
        done.set()
        for s in (client, device):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def device_to_client(self, device, client, wlock, done):
        r, w = os.pipe()
        try:
            while not done.is_set():
                head = recv_exact(device, 5)
                if head is None:
                    break
                length = struct.unpack_from("<I", head, 1)[0]
                with wlock:
                    client.sendall(head)
                    left = length
                    while left:
                        n = os.splice(device.fileno(), w, min(left, 1 << 20))
                        if n == 0:
                            raise OSError("device closed mid-frame")
                        left -= n
                        while n:
                            n -= os.splice(r, client.fileno(), n)
                with self.lock:
                    self.record["to_client"] += length
        except OSError:
            pass
        finally:
            os.close(r)
            os.close(w)
        done.set()
        # Only the client's receiving half ends: its heartbeats are still read until it
        # closes, so the relay never answers one with a reset that would throw away the
        # device's last bytes still waiting in the client's socket.
        try:
            client.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def main():
    lifetime, host = 120.0, "127.0.0.1"
    args = sys.argv[1:]
    while len(args) >= 2:
        if args[0] == "--lifetime":
            lifetime = float(args[1])
        elif args[0] == "--host":
            host = args[1]
        args = args[2:]
    relay = Relay(host)
    announce(relay.listener.getsockname()[1], relay.control.port)
    threading.Thread(target=relay.serve, daemon=True).start()
    relay.control.quit.wait(lifetime)
    return 0


if __name__ == "__main__":
    sys.exit(main())
