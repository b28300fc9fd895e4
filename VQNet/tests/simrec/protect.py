"""The two 10003 envelopes: AES-128-OFB with a SHA-1 digest block, and AES-256-GCM."""

import hashlib
import os
import struct

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from . import wire

GCM_BLOCK = 272
DIGEST_BLOCK = 400


class EnvelopeError(Exception):
    pass


def ofb(key16, iv16, data):
    enc = Cipher(algorithms.AES(key16), modes.OFB(iv16)).encryptor()
    return enc.update(data) + enc.finalize()


def _clear_bits(inner):
    return bytes([inner[0] & 0xFC]) + inner[1:]


def _digest(block_plain, inner):
    h = hashlib.sha1()
    h.update(block_plain[:8])
    h.update(block_plain[144:])
    h.update(inner)
    return h.hexdigest().upper().encode()


def seal_gcm(inner, seq, key32, mode_word=4, iv=None):
    inner = _clear_bits(inner)
    block = bytearray(GCM_BLOCK)
    struct.pack_into("<IIII", block, 0, GCM_BLOCK, seq, len(inner) + 28, 0)
    block[16:24] = b"TEDDV1  "
    struct.pack_into("<I", block, 24, mode_word)
    outer = wire.Head(main=wire.ENVELOPE_MAIN, size=GCM_BLOCK + len(inner) + 28, seq=seq).pack()
    iv = iv or os.urandom(12)
    ct_tag = AESGCM(key32).encrypt(iv, inner, outer + bytes(block))
    return outer + bytes(block) + ct_tag[:-16] + iv + ct_tag[-16:]


def open_gcm(msg, key32):
    head = wire.Head.parse(msg)
    hlen = wire.HEAD_LEN + head.ext_len
    body = msg[hlen:hlen + head.size]
    if len(body) != head.size or len(body) < GCM_BLOCK:
        raise EnvelopeError("short envelope")
    block_len, _seq, cipher_len = struct.unpack_from("<III", body, 0)
    if block_len < GCM_BLOCK or block_len > len(body):
        raise EnvelopeError("block length")
    if cipher_len <= 28 or cipher_len > len(body) - block_len:
        raise EnvelopeError("cipher length")
    sealed = body[block_len:block_len + cipher_len]
    ct, iv, tag = sealed[:-28], sealed[-28:-16], sealed[-16:]
    try:
        inner = AESGCM(key32).decrypt(iv, ct + tag, msg[:hlen] + body[:GCM_BLOCK])
    except Exception as exc:  # InvalidTag
        raise EnvelopeError("tag") from exc
    return inner, body[28]


def seal_digest(inner, seq, key16, iv16):
    inner = _clear_bits(inner)
    block = bytearray(DIGEST_BLOCK)
    struct.pack_into("<II", block, 0, DIGEST_BLOCK, seq)
    text = _digest(bytes(block), inner)
    block[8:8 + len(text)] = text
    outer = wire.Head(main=wire.ENVELOPE_MAIN, size=DIGEST_BLOCK + len(inner), seq=seq).pack()
    return outer + ofb(key16, iv16, bytes(block) + inner)


def open_digest(msg, key16, iv16):
    head = wire.Head.parse(msg)
    hlen = wire.HEAD_LEN + head.ext_len
    body = ofb(key16, iv16, msg[hlen:hlen + head.size])
    (block_len,) = struct.unpack_from("<I", body, 0)
    if block_len < 144 or block_len > len(body):
        raise EnvelopeError("block length")
    rest = body[block_len:]
    if len(rest) < wire.HEAD_LEN:
        raise EnvelopeError("inner head")
    ih = wire.Head.parse(rest)
    inner = rest[:wire.HEAD_LEN + ih.ext_len + ih.size]
    if len(inner) != wire.HEAD_LEN + ih.ext_len + ih.size:
        raise EnvelopeError("inner length")
    want = _digest(body[:block_len], inner)
    got = body[8:8 + 41]
    if got != want + b"\0":
        raise EnvelopeError("digest")
    return inner


def seal_frame_v1(frame, seq, inner_seq, mode_word, key32=None, inner_main=0):
    """A V1 frame message: clear when no key is given. A stream notice has an inner main
    code other than 0 and no frame."""
    inner = wire.Head(main=inner_main, size=len(frame), seq=inner_seq).pack() + frame
    block = bytearray(GCM_BLOCK)
    sealed_len = len(inner) + 28 if key32 else len(inner)
    struct.pack_into("<III", block, 0, GCM_BLOCK, seq, sealed_len if key32 else 0)
    block[16:24] = b"TEDDV1  "
    struct.pack_into("<I", block, 24, mode_word)
    outer = wire.Head(main=wire.ENVELOPE_MAIN, size=GCM_BLOCK + sealed_len, seq=seq).pack()
    if not key32:
        return outer + bytes(block) + inner
    iv = os.urandom(12)
    ct_tag = AESGCM(key32).encrypt(iv, inner, outer + bytes(block))
    return outer + bytes(block) + ct_tag[:-16] + iv + ct_tag[-16:]


def open_frame_v1(msg, key32):
    """The frame (header and payload) of a V1 frame message, and whether it was sealed."""
    head = wire.Head.parse(msg)
    body = msg[wire.HEAD_LEN:wire.HEAD_LEN + head.size]
    block_len, _seq, enc_len = struct.unpack_from("<III", body, 0)
    if block_len < GCM_BLOCK or block_len >= len(body):
        raise EnvelopeError("block length")
    if enc_len:
        if enc_len <= 28 or enc_len > len(body) - block_len or key32 is None:
            raise EnvelopeError("cipher length")
        sealed = body[block_len:block_len + enc_len]
        try:
            inner = AESGCM(key32).decrypt(sealed[-28:-16], sealed[:-28] + sealed[-16:],
                                          msg[:wire.HEAD_LEN] + body[:GCM_BLOCK])
        except Exception as exc:
            raise EnvelopeError("tag") from exc
    else:
        inner = body[block_len:]
    frame = inner[wire.HEAD_LEN:]
    if len(frame) < 40:
        raise EnvelopeError("frame header")
    (frame_size,) = struct.unpack_from("<I", frame, 12)
    if 40 + frame_size > len(frame):
        raise EnvelopeError("frame past the message")
    return inner[:wire.HEAD_LEN], frame[:40 + frame_size], bool(enc_len)
