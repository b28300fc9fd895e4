"""The device side of the SRP-6 login (RFC 5054 arithmetic, 1024-bit group, SHA-1)."""

import hashlib
import hmac
import os

# RFC 5054, Appendix A, the 1024-bit group.
N_HEX = ("EEAF0AB9 ADB38DD6 9C33F80A FA8FC5E8 60726187 75FF3C0B 9EA2314C 9C256576 D674DF74"
         " 96EA81D3 383B4813 D692C6E0 E0D5D8E2 50B98BE4 8E495C1D 6089DAD1 5DC7D7B4 6154D6B6"
         " CE8EF4AD 69B15D49 82559B29 7BCF1885 C529F566 660E57EC 68EDBC3C 05726CC0 2FD4CBF4"
         " 976EAA9A FD5138FE 8376435B 9FC61D2F C0EB06E3")
N = int(N_HEX.replace(" ", ""), 16)
G = 2
N_LEN = (N.bit_length() + 7) // 8


def sha1(*parts):
    h = hashlib.sha1()
    for p in parts:
        h.update(p)
    return h.digest()


def pad(x):
    return x.to_bytes(N_LEN, "big")


def minimal(x):
    return x.to_bytes(max(1, (x.bit_length() + 7) // 8), "big")


def to_int(b):
    return int.from_bytes(b, "big")


def hex_text(x):
    """Upper-case hex of whole bytes without leading zero bytes."""
    return minimal(x).hex().upper()


def identity_of(user):
    return hashlib.sha256(user.encode()).hexdigest().upper()


K = to_int(sha1(pad(N), pad(G)))


class ServerExchange:
    """One exchange: verifier from the account, B from b, S from A, both proofs."""

    def __init__(self, identity, password, salt_hex, b=None):
        self.identity = identity
        self.salt = int(salt_hex, 16)
        inner = sha1(identity.encode() + b":" + password.encode())
        x = to_int(sha1(minimal(self.salt), inner))
        self.v = pow(G, x, N)
        self.b = b if b is not None else to_int(os.urandom(32))
        self.B = (K * self.v + pow(G, self.b, N)) % N
        self.A = None
        self.S = None

    def take_A(self, a_hex):
        A = int(a_hex, 16)
        if A % N == 0:
            raise ValueError("A mod N is 0")
        self.A = A
        u = to_int(sha1(pad(A), pad(self.B)))
        if u == 0:
            raise ValueError("u is 0")
        self.S = pow(A * pow(self.v, u, N) % N, self.b, N)

    def expected_m1(self):
        x = bytes(a ^ b for a, b in zip(sha1(pad(N)), sha1(minimal(G))))
        return to_int(sha1(x, sha1(self.identity.encode()), pad(self.salt), pad(self.A),
                           pad(self.B), pad(self.S)))

    def check_m1(self, m1_hex):
        return hmac.compare_digest(m1_hex.upper().encode(), hex_text(self.expected_m1()).encode())

    def m2(self):
        return to_int(sha1(pad(self.A), pad(self.expected_m1()), pad(self.S)))

    def key_material(self):
        """(key bytes, IV bytes): S's bytes, and its hex text reversed read as bytes."""
        text = hex_text(self.S)
        return bytes.fromhex(text), bytes.fromhex(text[::-1])
