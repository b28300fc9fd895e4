"""One pseudo-TCP conversation (second generation) carrying a byte stream, for the
simulated device. Segment: a 24-byte big-endian header (conv, seq, ack, a control byte
that must be 0, flags, window, tsval, tsecr) and the data; no handshake: the opening side's
first segment carries seq 0, ack 0 and data. Flags: 0x04 reset, 0x40 a data segment sent
again.

Plain on purpose: out-of-order data is held until the gap closes; every data segment, and
every segment not at the next expected sequence, is acknowledged at once with the
timestamp echo; unacknowledged data is sent again after a fixed time-out; bytes in flight
stay within the window the peer advertised. The segment format, its checks and the
receiving half are the transport tests' peer's (tools/ptcp_v1_peer.py); the sending half
is kept apart so that the stream owner decides what to send."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from ptcp_v1_peer import HEAD, RST, RETRANS, FormatError, Receiving, diff, now_ms, parse  # noqa: E402,F401

RESEND_AFTER_MS = 200
PROBE_AFTER_MS = 200


class Stream(Receiving):
    """`emit(bytes)` sends one segment; `deliver(bytes)` takes what arrived in order."""

    def __init__(self, conv, mtu, emit, deliver):
        self.conv = conv
        self.room = mtu - 24
        self.emit_raw = emit
        self.deliver_cb = deliver
        self.out = bytearray()   # bytes not yet acknowledged, from offset snd_una
        self.snd_una = 0
        self.snd_nxt = 0
        self.last_sent = {}
        self.peer_wnd = 0
        self.last_probe = 0
        self.rcv_nxt = 0
        self.held = {}
        self.ts_recent = 0
        self.last_ack_sent = 0
        self.received = 0
        self.reset = False

    def emit(self, seq, flags=0, payload=b""):
        head = HEAD.pack(self.conv, seq & 0xFFFFFFFF, self.rcv_nxt & 0xFFFFFFFF, 0, flags,
                         max(self.window(), 0), now_ms(), self.ts_recent)
        self.last_ack_sent = self.rcv_nxt & 0xFFFFFFFF
        self.emit_raw(head + payload)

    def write(self, data):
        self.out += data

    def pending(self):
        return len(self.out)

    def on_segment(self, fields):
        _, seq, ack, flags, wnd, tsval, payload = fields
        if flags & RST:
            self.reset = True
            return
        acked = diff(ack, self.snd_una & 0xFFFFFFFF)
        if 0 < acked <= self.snd_nxt - self.snd_una:
            del self.out[:acked]
            self.snd_una += acked
            for off in [o for o in self.last_sent if o + self.last_sent[o][0] <= self.snd_una]:
                del self.last_sent[off]
        if acked >= 0:
            self.peer_wnd = wnd
        if self.receive(seq, tsval, payload):
            self.emit(self.snd_nxt)

    def deliver(self, payload):
        self.received += len(payload)
        self.rcv_nxt += len(payload)
        self.deliver_cb(payload)

    def send_some(self):
        if self.reset:
            return
        t = now_ms()
        for off in sorted(self.last_sent):
            length, sent = self.last_sent[off]
            if diff(t, sent) >= RESEND_AFTER_MS:
                start = off - self.snd_una
                self.emit(off, RETRANS, bytes(self.out[start:start + length]))
                self.last_sent[off] = (length, t)
        while self.snd_nxt < self.snd_una + len(self.out):
            length = min(self.room, self.snd_una + len(self.out) - self.snd_nxt)
            if self.snd_nxt - self.snd_una + length > self.peer_wnd:
                break
            start = self.snd_nxt - self.snd_una
            self.emit(self.snd_nxt, 0, bytes(self.out[start:start + length]))
            self.last_sent[self.snd_nxt] = (length, t)
            self.snd_nxt += length
        if (self.snd_nxt < self.snd_una + len(self.out) and self.snd_nxt == self.snd_una
                and diff(t, self.last_probe) >= PROBE_AFTER_MS):
            self.last_probe = t
            self.emit(self.snd_nxt - 1)

    def close(self):
        self.emit(self.snd_nxt, RST)
        self.reset = True
