#!/usr/bin/python3
"""A simulated LAN device for the first generation's LAN search and LAN TCP path.

Written from the message tables of the LAN search (datagram 22 BB + MulticastIot, the
sealed DecReply) alone. It shares one value with the library: the 10-byte HKDF-Expand
label, which the test passes with --label.

Sealing (client side reads it back):
    key  = HKDF-Expand(HKDF-Extract(salt = the search's salt[0:32], IKM = device id),
                       info = label, L = 32), SHA-256
    box  = AES-256-GCM(key, 12-byte random IV, serialized DecReply, no AAD)
           as ciphertext || IV || tag
    body = marker 0x30 followed by Base64 of the box, or marker 0xB0 followed by the box

Usage:
  lan_device.py serve --id ID --label LABEL --iface ADDR [options]
      Joins GROUP (239.255.255.250) on the interface ADDR, port 9555 (--mport), and for
      every datagram prints one line:
        "keepalive number=<n> digest=ok|bad salt=<hex> length=<bytes>"
        "search number=<n> digest=ok|other hash=same|differs salt=<hex> length=<bytes>"
        "other <length>"
      A search for its id is answered, unicast to the sender, unless --behaviour silent:
        normal    [{ip: ADDR, services}] (--ip overrides the announced address)
        wrongkey  sealed under a key of another id
        badports  services with ports 0 and 65535 only
        oddaddr   [{no ip, services}, {ip "010.000.000.005", services}]
      Services are ("http", first TCP port), ("media", second TCP port) ... of the ports
      it serves (--tcp N listeners on ADDR, port 0; --tcp-port P adds a fixed one). Each
      TCP connection: --send N bytes of random data are written ("tcp sent <n> <sha256>"),
      everything read until the peer closes is counted ("tcp received <n> <sha256>").
      --close-after MS closes each connection after MS milliseconds.
      Prints "ready <tcp ports, comma separated>" once listening; ends after --lifetime s.
  lan_device.py tcp --iface ADDR [--tcp N] [--tcp-port P] [--send N] [--close-after MS]
      Only the TCP side of "serve", for the LAN TCP path.
  lan_device.py read --id ID HEX...
      Prints the line "serve" would print for each datagram given in hex (fields= lists
      the message's field numbers in wire order).
  lan_device.py seal --label LABEL CASES_JSON
      One datagram in hex per case, each case a JSON object:
        id, salt (hex), number, marker (48 or 176), devices [{ip, services [[name, port]]}],
        optional: heads (number of head elements, default 2), digest (hex, default the
        SHA-256 of id), magic (hex, default "22bb"), seal_id (derive the key from another
        id), tamper ("tag" flips a tag byte, "short" a 28-byte box, "oddlen" drops one
        Base64 character), reply (false: no reply field).
"""

import base64
import hashlib
import json
import os
import select
import socket
import struct
import sys
import threading
import time

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand
from cryptography.hazmat.primitives import hmac

import protowire

DEFAULT_GROUP = "239.255.255.250"
DEFAULT_PORT = 9555


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def reply_key(device_id, salt, label):
    # HKDF in its two steps (RFC 5869): extract with HMAC-SHA256 keyed by the salt.
    h = hmac.HMAC(salt[:32], hashes.SHA256())
    h.update(device_id.encode())
    prk = h.finalize()
    return HKDFExpand(algorithm=hashes.SHA256(), length=32, info=label.encode()).derive(prk)


def dec_reply(devices):
    entries = []
    for d in devices:
        services = []
        for name, port in d.get("services", []):
            services.append({1: name or None, 2: port or None})
        entries.append({1: d.get("ip") or None, 2: services})
    return protowire.encode({1: entries})


def seal(plain, key, marker, tamper=None):
    iv = os.urandom(12)
    sealed = AESGCM(key).encrypt(iv, plain, None)  # ciphertext || tag
    box = sealed[:-16] + iv + sealed[-16:]
    if tamper == "tag":
        box = box[:-1] + bytes([box[-1] ^ 0x01])
    if tamper == "short":
        box = box[-28:]
    if marker & 0x80:
        return bytes([marker]) + box
    body = base64.b64encode(box)
    if tamper == "oddlen":
        body = body[:-1]
    return bytes([marker]) + body


def datagram(number, digest, reply, heads=2, magic=b"\x22\xbb"):
    head = [protowire.u32le(number), digest][:heads]
    if heads > 2:
        head += [b"extra"] * (heads - 2)
    fields = {1: head}
    if reply is not None:
        fields[3] = reply
    return magic + protowire.encode(fields)


def run_seal(label, cases):
    for case in cases:
        device_id = case["id"]
        salt = bytes.fromhex(case["salt"])
        digest = bytes.fromhex(case["digest"]) if "digest" in case else hashlib.sha256(device_id.encode()).digest()
        key = reply_key(case.get("seal_id", device_id), salt, label)
        plain = dec_reply(case.get("devices", []))
        reply = None
        if case.get("reply", True):
            reply = seal(plain, key, case.get("marker", 0x30), case.get("tamper"))
        magic = bytes.fromhex(case.get("magic", "22bb"))
        say(datagram(case["number"], digest, reply, case.get("heads", 2), magic).hex())


class Options:
    def __init__(self, argv):
        self.values = {}
        rest = []
        i = 0
        while i < len(argv):
            if argv[i].startswith("--"):
                self.values[argv[i][2:]] = argv[i + 1]
                i += 2
            else:
                rest.append(argv[i])
                i += 1
        self.rest = rest

    def get(self, name, default=None):
        return self.values.get(name, default)


def serve_tcp(conn, send_bytes, close_after_ms):
    try:
        if send_bytes:
            data = os.urandom(send_bytes)
            say("tcp sent %d %s" % (len(data), hashlib.sha256(data).hexdigest()))
            # Blocking while sending: a slow reader must not cut the stream short.
            conn.settimeout(None)
            conn.sendall(data)
        conn.settimeout(0.2)
        got = hashlib.sha256()
        count = 0
        started = time.monotonic()
        while True:
            if close_after_ms and (time.monotonic() - started) * 1000 >= close_after_ms:
                break
            try:
                chunk = conn.recv(1 << 16)
            except socket.timeout:
                continue
            except OSError:
                break
            if not chunk:
                break
            got.update(chunk)
            count += len(chunk)
        say("tcp received %d %s" % (count, got.hexdigest()))
    finally:
        conn.close()


def accept_loop(listener, send_bytes, close_after_ms, deadline):
    while time.monotonic() < deadline:
        ready, _, _ = select.select([listener], [], [], 0.1)
        if not ready:
            continue
        conn, _ = listener.accept()
        say("tcp accepted")
        threading.Thread(target=serve_tcp, args=(conn, send_bytes, close_after_ms), daemon=True).start()


def services_of(ports):
    names = ["http", "media", "https", "ssh"]
    return [[names[i % len(names)], p] for i, p in enumerate(ports)]


def answer_devices(behaviour, iface, ip, ports):
    services = services_of(ports)
    if behaviour == "badports":
        return [{"ip": ip or iface, "services": [["http", 0], ["media", 65535]]}]
    if behaviour == "oddaddr":
        return [{"ip": "", "services": services}, {"ip": "010.000.000.005", "services": services}]
    return [{"ip": ip or iface, "services": services}]


def describe(data, own_digest):
    """The line printed for a received datagram, with its number, salt and digest."""
    keep_digest = hashlib.sha256(b"keep_alive").digest()
    if len(data) < 2 or data[:2] != b"\x22\xbb":
        return "other %d" % len(data), None, None, None
    try:
        m = protowire.parse(data[2:])
        heads = m.blobs(1)
        request = m.message(2)
        salt = request.blob(1)
        hash_iot = request.blob(2)
    except (protowire.WireError, UnicodeDecodeError):
        return "other %d" % len(data), None, None, None
    if len(heads) < 2:
        return "other %d" % len(data), None, None, None
    number = protowire.u32_from_element(heads[0])
    same = "same" if hash_iot == heads[1] else "differs"
    order = ",".join(str(n) for n in m.numbers())
    if number == 0xFFFFFFFF:
        return ("keepalive number=%d digest=%s hash=%s salt=%s length=%d fields=%s" % (
            number, "ok" if heads[1] == keep_digest else "bad", same, salt.hex(), len(data), order),
            number, salt, heads[1])
    return ("search number=%d digest=%s hash=%s salt=%s length=%d fields=%s" % (
        number, "ok" if heads[1] == own_digest else "other", same, salt.hex(), len(data), order),
        number, salt, heads[1])


def run_serve(opts, tcp_only=False):
    device_id = opts.get("id")
    label = opts.get("label")
    iface = opts.get("iface")
    group = opts.get("group", DEFAULT_GROUP)
    mport = int(opts.get("mport", DEFAULT_PORT))
    marker = int(opts.get("marker", "48"), 0)
    behaviour = opts.get("behaviour", "normal")
    deadline = time.monotonic() + float(opts.get("lifetime", "30"))
    send_bytes = int(opts.get("send", "0"))
    close_after = int(opts.get("close-after", "0"))

    listeners = []
    for _ in range(int(opts.get("tcp", "1"))):
        t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        t.bind((iface, 0))
        t.listen(8)
        listeners.append(t)
    if opts.get("tcp-port"):
        t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        t.bind((iface, int(opts.get("tcp-port"))))
        t.listen(8)
        listeners.append(t)
    ports = [t.getsockname()[1] for t in listeners]
    for t in listeners:
        threading.Thread(target=accept_loop, args=(t, send_bytes, close_after, deadline), daemon=True).start()

    if tcp_only:
        say("ready " + ",".join(str(p) for p in ports))
        while time.monotonic() < deadline:
            time.sleep(0.1)
        return 0

    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", mport))
    membership = socket.inet_aton(group) + socket.inet_aton(iface)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    own_digest = hashlib.sha256(device_id.encode()).digest()
    say("ready " + ",".join(str(p) for p in ports))

    while time.monotonic() < deadline:
        ready, _, _ = select.select([s], [], [], 0.1)
        if not ready:
            continue
        data, sender = s.recvfrom(65536)
        line, number, salt, digest = describe(data, own_digest)
        say(line)
        if number is None or number == 0xFFFFFFFF:
            continue
        if digest != own_digest or behaviour == "silent":
            continue
        key_id = device_id + "-not" if behaviour == "wrongkey" else device_id
        key = reply_key(key_id, salt, label)
        plain = dec_reply(answer_devices(behaviour, iface, opts.get("ip"), ports))
        s.sendto(datagram(number, own_digest, seal(plain, key, marker)), sender)
        say("answered %d" % number)
    return 0


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    opts = Options(argv[2:])
    if argv[1] == "seal" and opts.rest:
        run_seal(opts.get("label"), json.loads(opts.rest[0]))
        return 0
    if argv[1] == "read" and opts.rest:
        own = hashlib.sha256(opts.get("id", "").encode()).digest()
        for text in opts.rest:
            say(describe(bytes.fromhex(text), own)[0])
        return 0
    if argv[1] == "serve":
        return run_serve(opts)
    if argv[1] == "tcp":
        return run_serve(opts, tcp_only=True)
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
