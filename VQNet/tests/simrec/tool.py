"""One-shot codec operations for the tests: a JSON request on stdin, a JSON answer out.

Byte strings travel as hex. Operations: scramble, descramble, scramble_message,
descramble_message, seal (mode 1, 2, 4), open (mode 1, 2, 4), gcm_open, open_frame_v1,
seal_frame_v1, srp_server.
"""

import json
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from . import protect, srp, wire


def _b(req, name):
    return bytes.fromhex(req[name]) if req.get(name) is not None else None


def run(req):
    op = req["op"]
    if op == "scramble":
        return {"hex": wire.scramble(_b(req, "data")).hex()}
    if op == "descramble":
        return {"hex": wire.descramble(_b(req, "data")).hex()}
    if op == "scramble_message":
        return {"hex": wire.scramble_message(_b(req, "data")).hex()}
    if op == "descramble_message":
        return {"hex": wire.descramble_message(_b(req, "data")).hex()}
    if op == "seal":
        inner, mode, seq = _b(req, "data"), req["mode"], req.get("seq", 1)
        if mode == 1:
            return {"hex": wire.scramble_message(bytes([inner[0] | 2]) + inner[1:]).hex()}
        if mode == 2:
            return {"hex": protect.seal_digest(inner, seq, _b(req, "key")[:16], _b(req, "iv")[:16]).hex()}
        return {"hex": protect.seal_gcm(inner, seq, _b(req, "key")[:32]).hex()}
    if op == "open":
        msg, mode = _b(req, "data"), req["mode"]
        try:
            if mode == 1:
                return {"hex": wire.descramble_message(msg).hex()}
            if mode == 2:
                return {"hex": protect.open_digest(msg, _b(req, "key")[:16], _b(req, "iv")[:16]).hex()}
            inner, event = protect.open_gcm(msg, _b(req, "key")[:32])
            return {"hex": inner.hex(), "event": event}
        except protect.EnvelopeError as exc:
            return {"error": str(exc)}
    if op == "gcm_open":
        sealed = _b(req, "data")
        try:
            plain = AESGCM(_b(req, "key")).decrypt(sealed[-28:-16], sealed[:-28] + sealed[-16:],
                                                   _b(req, "aad") or None)
            return {"hex": plain.hex()}
        except Exception as exc:
            return {"error": type(exc).__name__}
    if op == "open_frame_v1":
        try:
            inner_head, frame, sealed = protect.open_frame_v1(_b(req, "data"), _b(req, "key"))
            return {"inner_head": inner_head.hex(), "frame": frame.hex(), "sealed": sealed}
        except protect.EnvelopeError as exc:
            return {"error": str(exc)}
    if op == "seal_frame_v1":
        return {"hex": protect.seal_frame_v1(_b(req, "data"), req["seq"], req["inner_seq"], req["mode"],
                                             _b(req, "key")).hex()}
    if op == "srp_server":
        ex = srp.ServerExchange(req["identity"], req["password"], req["salt"], int(req["b"], 16))
        ex.take_A(req["A"])
        return {"B": srp.hex_text(ex.B), "S": srp.hex_text(ex.S), "M2": srp.hex_text(ex.m2()),
                "M1_ok": ex.check_m1(req["M1"]) if "M1" in req else None}
    raise ValueError("unknown op " + op)


def main():
    req = json.loads(sys.stdin.read())
    print(json.dumps(run(req)), flush=True)
    return 0
