#!/usr/bin/python3
"""A simulated relay (TURN) server of the first generation, for the relay tests.

Until the handshake is over, both directions of a relay link carry frames: a tag byte (5
from client to relay, 6 from relay to client), the length L of the message (2 bytes, little
endian), then L bytes of one protocol-buffers message. The client's messages (Client2Turn)
hold one of: 2 pair {1 p2pid text, 2 ticket bytes}, 3 syn {}, 4 ack {1 protocol text}. The
relay's (Turn2Client) hold one of: 2 pair {}, 3 syn_ack {1 repeated support_protocol}.

The client registers with pair; the relay checks the device id and the ticket (the uuid the
IoT server handed out), answers pair, answers the client's syn with a syn_ack listing the
device's protocols, and after the client's ack carries raw bytes both ways: to the backend
of the chosen protocol (host:port from the "backends" table), or, when the table has no
entry for it, it echoes them itself.

Settings and hostile modes (control socket, see v1_sim_control.py):
  device TEXT            expected p2pid (null: any)
  ticket_hex HEX         expected ticket (null: any); a mismatch closes the link
  protocols [TEXT...]    the device's protocols in the syn_ack
  backends {NAME: "host:port"}
  mode TEXT              normal | never_pair | close_after_pair | wrong_tag | zero_length |
                         bad_body | unknown_body
  pair_delay_ms N        wait before the pair answer
  coalesce B             send the pair answer and the syn_ack in one write (no wait for syn)
  split B                send every handshake frame one byte per write
  data_with_synack HEX   raw bytes written in the same write as the syn_ack
  close_after_bytes N    close the link after N relayed bytes towards the client (0: never)
  raw TEXT               raw splice mode (null: off): links carry no handshake at all and
                         are joined at once to the backend of that protocol name (or
                         echoed), so that a plain TCP forwarder can stand in for the client
Record ("stats"): per connection the p2pid, the ticket (hex), whether both matched, every
client frame (hex) until the ack, the chosen protocol, bytes each way, and whether the
link has ended; "connections" counts accepted links.

Usage: v0_relay.py [--lifetime S] [--bind ADDR]; prints the relay port, then the control port."""

import json
import socket
import struct
import sys
import threading
import time

import protowire as pw
from v1_sim_control import Control, announce, recv_exact

TAG_TO_RELAY, TAG_TO_CLIENT = 5, 6
C_PAIR, C_SYN, C_ACK = 2, 3, 4
T_HEADER, T_PAIR, T_SYN_ACK = 1, 2, 3

settings = {
    "device": None,
    "ticket_hex": None,
    "protocols": ["http", "https"],
    "backends": {},
    "mode": "normal",
    "pair_delay_ms": 0,
    "coalesce": False,
    "split": False,
    "data_with_synack": "",
    "close_after_bytes": 0,
    "raw": None,
}
record = {"connections": 0, "links": []}
lock = threading.Lock()


def setting(name):
    with lock:
        return settings[name]


def relay_frame(fields, tag=TAG_TO_CLIENT, length=None):
    body = pw.encode(fields)
    return struct.pack("<BH", tag, len(body) if length is None else length) + body


def pair_answer():
    return relay_frame([(T_PAIR, b"")])


def syn_ack():
    return relay_frame([(T_SYN_ACK, pw.encode([(1, p) for p in setting("protocols")]))])


def send(sock, data):
    if setting("split"):
        for i in range(len(data)):
            sock.sendall(data[i:i + 1])
            time.sleep(0.002)
    else:
        sock.sendall(data)


def read_client_frame(sock, entry):
    head = recv_exact(sock, 3)
    if head is None:
        return None
    tag, length = struct.unpack("<BH", head)
    body = recv_exact(sock, length) if length else b""
    if body is None:
        return None
    with lock:
        entry["frames"].append((head + body).hex())
    if tag != TAG_TO_RELAY:
        with lock:
            entry["errors"].append("tag %d" % tag)
        return None
    try:
        msg = pw.parse(body)
    except pw.WireError:
        with lock:
            entry["errors"].append("unparsable body")
        return None
    return msg


def pump(src, dst, entry, key, limit):
    moved = 0
    try:
        while True:
            data = src.recv(262144)
            if not data:
                break
            if limit:
                data = data[:limit - moved]
            dst.sendall(data)
            moved += len(data)
            with lock:
                entry[key] += len(data)
            if limit and moved >= limit:
                break
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def echo(sock, entry, limit):
    moved = 0
    try:
        while True:
            data = sock.recv(262144)
            if not data:
                break
            with lock:
                entry["bytes_up"] += len(data)
            if limit and moved + len(data) >= limit:
                sock.sendall(data[:limit - moved])
                with lock:
                    entry["bytes_down"] += limit - moved
                break
            sock.sendall(data)
            moved += len(data)
            with lock:
                entry["bytes_down"] += len(data)
    except OSError:
        pass


def serve(sock, number):
    entry = {"number": number, "p2pid": None, "ticket_hex": None, "p2pid_ok": False, "ticket_ok": False,
             "frames": [], "errors": [], "protocol": None, "bytes_up": 0, "bytes_down": 0, "ended": False}
    with lock:
        record["links"].append(entry)
    try:
        raw = setting("raw")
        if raw is None:
            handshake(sock, entry)
        else:
            with lock:
                entry["protocol"] = raw
            splice(sock, entry, raw)
    finally:
        try:
            sock.close()
        except OSError:
            pass
        with lock:
            entry["ended"] = True


def handshake(sock, entry):
    msg = read_client_frame(sock, entry)
    if msg is None or not msg.has(C_PAIR):
        return
    pair = msg.message(C_PAIR)
    ticket = pair.blob(2)
    with lock:
        entry["p2pid"] = pair.text(1)
        entry["ticket_hex"] = ticket.hex()
        entry["p2pid_ok"] = settings["device"] is None or settings["device"] == entry["p2pid"]
        entry["ticket_ok"] = settings["ticket_hex"] is None or settings["ticket_hex"] == ticket.hex()
        ok = entry["p2pid_ok"] and entry["ticket_ok"]
    if not ok:
        return
    mode = setting("mode")
    if mode == "never_pair":
        while sock.recv(4096):
            pass
        return
    time.sleep(setting("pair_delay_ms") / 1000.0)
    if mode == "wrong_tag":
        send(sock, relay_frame([(T_PAIR, b"")], tag=7))
        sock.recv(1)
        return
    if mode == "zero_length":
        send(sock, struct.pack("<BH", TAG_TO_CLIENT, 0))
        sock.recv(1)
        return
    if mode == "bad_body":
        send(sock, struct.pack("<BH", TAG_TO_CLIENT, 3) + b"\x12\x05\x00")
        sock.recv(1)
        return
    if mode == "unknown_body":
        send(sock, relay_frame([(T_HEADER, pw.encode([(1, b"x")]))]))
    early = bytes.fromhex(setting("data_with_synack"))
    if setting("coalesce"):
        send(sock, pair_answer() + syn_ack() + early)
    else:
        send(sock, pair_answer())
    if mode == "close_after_pair":
        return
    msg = read_client_frame(sock, entry)
    if msg is None or not msg.has(C_SYN):
        return
    if not setting("coalesce"):
        send(sock, syn_ack() + early)
    msg = read_client_frame(sock, entry)
    if msg is None or not msg.has(C_ACK):
        return
    protocol = msg.message(C_ACK).text(1)
    with lock:
        entry["protocol"] = protocol
    splice(sock, entry, protocol)


def splice(sock, entry, protocol):
    """Carries raw bytes between the link and the backend of `protocol` (echo without one)."""
    with lock:
        backend = settings["backends"].get(protocol)
    limit = setting("close_after_bytes")
    if not backend:
        echo(sock, entry, limit)
        return
    host, port = backend.rsplit(":", 1)
    device = socket.create_connection((host, int(port)), timeout=5)
    device.settimeout(None)
    up = threading.Thread(target=pump, args=(sock, device, entry, "bytes_up", 0), daemon=True)
    up.start()
    pump(device, sock, entry, "bytes_down", limit)
    up.join(5)
    device.close()


def main():
    lifetime, bind = 120.0, "127.0.0.1"
    args = sys.argv[1:]
    while len(args) >= 2:
        if args[0] == "--lifetime":
            lifetime = float(args[1])
        elif args[0] == "--bind":
            bind = args[1]
        args = args[2:]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((bind, 0))
    listener.listen(64)
    control = Control(settings, record, lock)
    announce(listener.getsockname()[1], control.port)
    end = time.monotonic() + lifetime

    def accept_loop():
        number = 0
        while True:
            conn, _ = listener.accept()
            number += 1
            with lock:
                record["connections"] = number
            threading.Thread(target=serve, args=(conn, number), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    while not control.quit.is_set() and time.monotonic() < end:
        control.quit.wait(0.2)


if __name__ == "__main__":
    main()
