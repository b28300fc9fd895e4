"""Configured answers: a request whose main code is listed under "answers" in the
configuration gets the listed ack, an extension of "ext_len" zero bytes and a body of
"body_len" pattern bytes (byte i = (7 i + 1) mod 256). "announce_size", when given, is
written into the reply head in place of the real body size (a head that claims more or
less than follows)."""

import collections

Answer = collections.namedtuple("Answer", "ack ext body announce_size")


def pattern(n):
    return bytes((7 * i + 1) & 0xFF for i in range(n))


def answer_for(cfg, head):
    spec = (cfg.get("answers") or {}).get(str(head.main))
    if spec is None:
        return None
    return Answer(spec.get("ack", 0), bytes(spec.get("ext_len", 0)), pattern(spec.get("body_len", 0)),
                  spec.get("announce_size"))
