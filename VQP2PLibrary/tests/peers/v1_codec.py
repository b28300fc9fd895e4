#!/usr/bin/python3
"""Second-generation control formats for the simulated peers, written from the wire
descriptions alone (standard library only):

- the application protocol names and their two bit numberings (library and device),
  and the choice of the device protocol for a mapping;
- the path frame [u8 type][u32 little-endian payload length][payload] with its control
  frames: protocol select (0x9B punched path, 0x67 relay path; u16 protocol bit, or the
  remote port for "65000" when it is 1 to 65534), relay end request (0x0B, JSON
  {"uuid", "conv"}), punch change request (0x0C, JSON {"uuid"});
- the IoT router frame [u16 0][u16 head length][u32 body length][JSON head][body]
  (little-endian), its call head {"act", "msg", "via": [seq] when seq != 0, "did" when not
  empty}, replies, notifications and the subscription body {"did": [...]};
- the names of the region-list cache files: "+0+" + URL-safe base64 of the router
  domain + ".txt".

JSON texts are written like the library's JSON writer (tab indentation, " : ", members in
key order, non-ASCII escaped); the library's texts are compared as parsed JSON, the binary
heads byte for byte.

Run as a program:
  v1_codec.py table CASES_JSON      (or @FILE holding it)
      CASES_JSON is a list of cases, each an object with "name" and "kind":
        {"kind": "protocol", "protocol": n, "relay": bool, "remote_port": n}
        {"kind": "turn_end", "conv": n, "uuid": text}
        {"kind": "stun_change", "uuid": text}
        {"kind": "call", "seq": n, "act": text, "msg": text, "body": text, "did": text}
        {"kind": "router", "head": object or null, "head_raw": text, "body": text}
            a received router frame: "head" written as JSON, or "head_raw" as is
        {"kind": "choose", "dev": n, "app": text}   -> the chosen device bit or -50
        {"kind": "names", "dev": n}                 -> the names of a device bit set
        {"kind": "dev_to_vq", "dev": n} / {"kind": "vq_to_dev", "vq": n}
        {"kind": "cache_name", "domain": text}      -> the region-list file name
      prints one line per case: "name:value" (hex for frames, text otherwise).
  v1_codec.py write-region DIR DOMAIN TEXT
      writes TEXT as the region-list file of DOMAIN in DIR and prints the file name.
  v1_codec.py read-region DIR DOMAIN
      prints the region-list file of DOMAIN in DIR as compact JSON with sorted keys
      (exits 1 when it is missing or not JSON).
  v1_codec.py parse-router HEX
      prints the router frame as JSON {"reserved", "head" (parsed or null), "head_text",
      "body"} (exits 1 when the frame is not whole).
"""

import base64
import json
import os
import struct
import sys

# name, library bit, device bit (None: no device bit)
PROTOCOLS = [
    ("auto", 1, None),
    ("http", 2, 1),
    ("http_only", 4, 16),
    ("https", 8, 2),
    ("https_only", 16, 32),
    ("telnet", 32, 8),
    ("media", 64, 4),
    ("ssh", 128, 64),
    ("65000", 256, 128),
]

PROTOCOL_SELECT_PUNCH = 0x9B
PROTOCOL_SELECT_RELAY = 0x67
RELAY_END_REQUEST = 0x0B
PUNCH_CHANGE_REQUEST = 0x0C
FRAME_LIMIT = 16 * 1024 * 1024
ROUTER_FRAME_LIMIT = 0xFFFFFF


def json_text(value):
    """A JSON text in the library writer's form."""
    return json.dumps(value, indent="\t", separators=(",", " : "), sort_keys=True, ensure_ascii=True)


def dev_bit(name):
    for n, _vq, dev in PROTOCOLS:
        if n == name:
            return dev or 0
    return 0


def vq_bit(name):
    for n, vq, _dev in PROTOCOLS:
        if n == name:
            return vq
    return 0


def dev_names(dev):
    """Names of the set device bits, in device-bit order."""
    by_bit = sorted((d, n) for n, _vq, d in PROTOCOLS if d)
    return [n for d, n in by_bit if dev & d]


def dev_to_vq(dev):
    out = 0
    for _n, vq, d in PROTOCOLS:
        if d and dev & d:
            out |= vq
    return out


def vq_to_dev(vq):
    out = 0
    for _n, v, d in PROTOCOLS:
        if d and vq & v:
            out |= d
    return out


def choose(dev, app):
    """The device bit a mapping for `app` uses, or -50."""
    if dev == 0:
        return -50
    if app == "auto":
        for name in ("https", "http", "media", "65000"):
            if dev & dev_bit(name):
                return dev_bit(name)
        return -50
    bit = dev_bit(app)
    if bit == 0 or not dev & bit:
        return -50
    return bit


def path_frame(frame_type, payload):
    if len(payload) + 5 >= FRAME_LIMIT:
        raise ValueError("frame too large")
    return struct.pack("<BI", frame_type, len(payload)) + payload


def protocol_select(protocol, relay, remote_port):
    value = protocol
    if protocol == 128 and 1 <= remote_port <= 65534:
        value = remote_port
    return path_frame(PROTOCOL_SELECT_RELAY if relay else PROTOCOL_SELECT_PUNCH, struct.pack("<H", value))


def turn_end(conv, uuid):
    return path_frame(RELAY_END_REQUEST, json_text({"uuid": uuid, "conv": conv}).encode("ascii"))


def stun_change(uuid):
    return path_frame(PUNCH_CHANGE_REQUEST, json_text({"uuid": uuid}).encode("ascii"))


def router_frame(head_text, body):
    """A router frame from a head text (str or bytes) and a body (str or bytes)."""
    head = head_text.encode("utf-8") if isinstance(head_text, str) else head_text
    data = body.encode("utf-8") if isinstance(body, str) else body
    if len(head) > 0xFFFF or 8 + len(head) + len(data) > ROUTER_FRAME_LIMIT:
        raise ValueError("router frame too large")
    return struct.pack("<HHI", 0, len(head), len(data)) + head + data


def call_head(seq, act, msg, did):
    head = {"act": act, "msg": msg}
    if seq:
        head["via"] = [seq]
    if did:
        head["did"] = did
    return head


def call_frame(seq, act, msg, body, did):
    return router_frame(json_text(call_head(seq, act, msg, did)), body)


def reply_frame(msg, act, ret, seq=None, body=""):
    """A router reply or notification; `seq` None leaves "via" out."""
    head = {"msg": msg, "act": act, "ret": ret}
    if seq is not None:
        head["via"] = [seq]
    return router_frame(json.dumps(head), body)


def notification_frame(states):
    """A subscription notification: states is a list of (device id, online value)."""
    body = json.dumps([{"did": d, "online": o} for d, o in states])
    return reply_frame("/usr/sub_dev_state", "ntf", "ok", None, body)


def parse_router(data):
    """(reserved, head bytes, body bytes) of one whole router frame, or None."""
    if len(data) < 8:
        return None
    reserved, head_len, body_len = struct.unpack_from("<HHI", data, 0)
    if len(data) < 8 + head_len + body_len:
        return None
    return reserved, data[8:8 + head_len], data[8 + head_len:8 + head_len + body_len]


def split_router_stream(data):
    """Whole frames of a byte stream, and the bytes left over."""
    frames = []
    while True:
        parsed = parse_router(data)
        if parsed is None:
            return frames, data
        _r, head, body = parsed
        frames.append((head, body))
        data = data[8 + len(head) + len(body):]


def cache_name(domain):
    return "+0+" + base64.urlsafe_b64encode(domain.encode("utf-8")).decode("ascii") + ".txt"


def run_case(case):
    kind = case["kind"]
    if kind == "protocol":
        return protocol_select(case["protocol"], case["relay"], case["remote_port"]).hex()
    if kind == "turn_end":
        return turn_end(case["conv"], case["uuid"]).hex()
    if kind == "stun_change":
        return stun_change(case["uuid"]).hex()
    if kind == "call":
        return call_frame(case["seq"], case["act"], case["msg"], case["body"], case["did"]).hex()
    if kind == "router":
        head = case.get("head_raw")
        if head is None:
            head = "" if case.get("head") is None else json.dumps(case["head"])
        return router_frame(head, case.get("body", "")).hex()
    if kind == "choose":
        return str(choose(case["dev"], case["app"]))
    if kind == "names":
        return ",".join(dev_names(case["dev"]))
    if kind == "dev_to_vq":
        return str(dev_to_vq(case["dev"]))
    if kind == "vq_to_dev":
        return str(vq_to_dev(case["vq"]))
    if kind == "cache_name":
        return cache_name(case["domain"])
    raise ValueError("unknown case kind " + kind)


def main(argv):
    if len(argv) == 3 and argv[1] == "table":
        text = argv[2]
        if text.startswith("@"):
            with open(text[1:], "r", encoding="utf-8") as f:
                text = f.read()
        for case in json.loads(text):
            sys.stdout.write("%s:%s\n" % (case["name"], run_case(case)))
        return 0
    if len(argv) == 5 and argv[1] == "write-region":
        name = cache_name(argv[3])
        with open(os.path.join(argv[2], name), "w", encoding="utf-8") as f:
            f.write(argv[4])
        sys.stdout.write(name + "\n")
        return 0
    if len(argv) == 4 and argv[1] == "read-region":
        try:
            with open(os.path.join(argv[2], cache_name(argv[3])), "r", encoding="utf-8") as f:
                value = json.load(f)
        except (OSError, ValueError):
            return 1
        sys.stdout.write(json.dumps(value, sort_keys=True, separators=(",", ":")) + "\n")
        return 0
    if len(argv) == 3 and argv[1] == "parse-router":
        parsed = parse_router(bytes.fromhex(argv[2]))
        if parsed is None:
            return 1
        reserved, head, body = parsed
        try:
            head_value = json.loads(head.decode("utf-8")) if head else None
        except ValueError:
            head_value = None
        sys.stdout.write(json.dumps({"reserved": reserved, "head": head_value,
                                     "head_text": head.decode("utf-8", "replace"),
                                     "body": body.decode("utf-8", "replace")}) + "\n")
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
