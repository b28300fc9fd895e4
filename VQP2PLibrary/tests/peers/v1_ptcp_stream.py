"""One pseudo-TCP conversation (second generation) carrying a byte stream, for the
simulated device. Segment: a 24-byte big-endian header (conv, seq, ack, a control byte
that must be 0, flags, window, tsval, tsecr) and the data; no handshake: the opening side's
first segment carries seq 0, ack 0 and data. Flags: 0x04 reset, 0x40 a data segment sent
again.

Plain on purpose: out-of-order data is held until the gap closes; every data segment, and
every segment not at the next expected sequence, is acknowledged at once with the
timestamp echo; unacknowledged data is sent again after a fixed time-out; bytes in flight
stay within the window the peer advertised. The same rules as the transport tests' peer
(tools/ptcp_v1_peer.py), kept apart so that the stream owner decides what to send."""

import struct
import time

HEAD = struct.Struct("!IIIBBHII")
RST = 0x04
RETRANS = 0x40
RECV_SPACE = 61440
MAX_WINDOW = 61440
RESEND_AFTER_MS = 200
PROBE_AFTER_MS = 200


def now_ms():
    return (time.monotonic_ns() // 1000000) & 0xFFFFFFFF


def diff(a, b):
    d = (a - b) & 0xFFFFFFFF
    return d - (1 << 32) if d & 0x80000000 else d


class FormatError(Exception):
    pass


def parse(pkt, mtu):
    if len(pkt) < 24:
        raise FormatError("segment of %d bytes" % len(pkt))
    conv, seq, ack, ctl, flags, wnd, tsval, tsecr = HEAD.unpack_from(pkt)
    if ctl != 0:
        raise FormatError("byte 12 is %d" % ctl)
    if flags not in (0x00, 0x40, 0x04):
        raise FormatError("flags 0x%02x" % flags)
    if wnd > MAX_WINDOW:
        raise FormatError("window %d" % wnd)
    if len(pkt) - 24 > mtu - 24:
        raise FormatError("%d data bytes over the MTU" % (len(pkt) - 24))
    return conv, seq, ack, flags, wnd, tsval, pkt[24:]


class Stream:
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

    def window(self):
        return RECV_SPACE - sum(len(v) for v in self.held.values())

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
        if 0 <= diff(self.last_ack_sent, seq) < len(payload):
            self.ts_recent = tsval
        rel = diff(seq, self.rcv_nxt & 0xFFFFFFFF)
        answer = bool(payload) or rel != 0
        if payload and rel >= 0 and rel + len(payload) <= self.window():
            if rel == 0:
                self.take(payload)
                self.drain_held()
            elif self.rcv_nxt + rel not in self.held:
                self.held[self.rcv_nxt + rel] = payload
        if answer:
            self.emit(self.snd_nxt)

    def take(self, payload):
        self.received += len(payload)
        self.rcv_nxt += len(payload)
        self.deliver_cb(payload)

    def drain_held(self):
        progress = True
        while progress:
            progress = False
            for off in sorted(self.held):
                piece = self.held[off]
                if off > self.rcv_nxt:
                    break
                del self.held[off]
                if off + len(piece) > self.rcv_nxt:
                    self.take(piece[self.rcv_nxt - off:])
                progress = True
                break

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
