#!/usr/bin/python3
"""An independent pseudo-TCP peer (second generation, "v1") for checking the library's
engine over real UDP sockets. It speaks the segment format on its own terms: a 24-byte
big-endian header (conv, seq, ack, a control byte that must be 0, flags, window, tsval,
tsecr) and the data, one segment per datagram, with no handshake (the opening side's
first segment carries seq 0, ack 0 and data).

Its own behaviour is deliberately plain: out-of-order data is held and delivered when the
gap closes; every data segment, and every segment not at the next expected sequence, is
acknowledged at once with the timestamp echo; unacknowledged segments are sent again
after a fixed time-out; bytes in flight never exceed the window the peer advertised. It
stops with an error on any segment that breaks the format: byte 12 not 0, flags other
than 0x00/0x40/0x04, a window over 61,440, data over MTU - 24.

Many conversations share the socket, told apart by conv: with --channels K the connecting
side opens conversations N .. N+K-1 (seeds S .. S+K-1); the accepting side takes the first
K conversations the peer opens (seed S + conv - N for those in N .. N+K-1, else S + the
order of opening) and leaves later ones alone.

Command line and output as ptcp_peer's:
  ptcp_v1_peer.py --gen v1 (--connect|--accept) --local IP:PORT --remote IP:PORT
                  [--conv N] [--channels K] [--mtu M] [--send BYTES] [--recv BYTES]
                  [--seed S] [--timeout-ms T]
prints "conv=<id> sent=<n> received=<n> sha256=<hex> ms=<opening to done>" for each
conversation (in id order) and exits 0, or exits 1 on time-out, early close or a format
violation. --send and --recv count per conversation."""

import argparse
import hashlib
import select
import socket
import struct
import sys
import time

HEAD = struct.Struct("!IIIBBHII")
RST = 0x04
RETRANS = 0x40
MAX_WINDOW = 61440
RECV_SPACE = 61440
RESEND_AFTER_MS = 250
PROBE_AFTER_MS = 250


def now_ms():
    return (time.monotonic_ns() // 1000000) & 0xFFFFFFFF


def diff(a, b):
    """Signed 32-bit difference a - b."""
    d = (a - b) & 0xFFFFFFFF
    return d - (1 << 32) if d & 0x80000000 else d


def pattern(seed, n):
    """Bytes of the test pattern: x = 1664525 x + 1013904223 mod 2^32, byte x >> 24."""
    x = seed
    out = bytearray(n)
    for i in range(n):
        x = (1664525 * x + 1013904223) & 0xFFFFFFFF
        out[i] = x >> 24
    return bytes(out)


class FormatError(Exception):
    pass


def parse(pkt, mtu):
    """The fields of one segment; FormatError for anything that breaks the format."""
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


class Receiving:
    """The receiving half of a conversation: data in order goes to self.deliver, data out
    of order is held until the gap closes, and the timestamp to echo is kept. The owner
    holds rcv_nxt, held, ts_recent and last_ack_sent."""

    def window(self):
        return RECV_SPACE - sum(len(v) for v in self.held.values())

    def receive(self, seq, tsval, payload):
        """Takes one segment's data; True when the segment is acknowledged at once."""
        # timestamp to echo: the newest segment covering what we last acknowledged
        if 0 <= diff(self.last_ack_sent, seq) < len(payload):
            self.ts_recent = tsval
        rel = diff(seq, self.rcv_nxt & 0xFFFFFFFF)
        answer = bool(payload) or rel != 0
        if payload and rel >= 0 and rel + len(payload) <= self.window():
            if rel == 0:
                self.deliver(payload)
                self.drain_held()
            elif self.rcv_nxt + rel not in self.held:
                self.held[self.rcv_nxt + rel] = payload
        return answer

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
                    self.deliver(piece[self.rcv_nxt - off:])
                progress = True
                break


def addr(text):
    host, _, port = text.rpartition(":")
    port = int(port)
    if not host or not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError("IP:PORT")
    return (host, port)


class Conversation(Receiving):
    def __init__(self, args, sock, conv, seed, opened, data=None):
        self.a = args
        self.sock = sock
        self.data = data if data is not None else pattern(seed, args.send)
        self.conv = conv
        self.room = args.mtu - 24
        # sending side
        self.snd_una = 0          # offset of the oldest unacknowledged byte
        self.snd_nxt = 0          # offset of the next new byte
        self.last_sent = {}       # segment offset -> (length, time of its last send)
        self.peer_wnd = 1 if args.connect else 0
        self.heard = False
        self.last_probe = 0
        # receiving side
        self.rcv_nxt = 0
        self.held = {}            # out-of-order offset -> bytes
        self.ts_recent = 0
        self.last_ack_sent = 0
        self.received = 0
        self.sha = hashlib.sha256()
        self.peer_reset = False
        self.opened = opened
        self.finished = None

    # -- wire ---------------------------------------------------------------------------

    def emit(self, seq, flags=0, payload=b""):
        head = HEAD.pack(self.conv, seq & 0xFFFFFFFF, self.rcv_nxt & 0xFFFFFFFF, 0, flags,
                         self.window(), now_ms(), self.ts_recent)
        self.last_ack_sent = self.rcv_nxt & 0xFFFFFFFF
        try:
            self.sock.sendto(head + payload, self.a.remote)
        except (BlockingIOError, InterruptedError):
            pass

    # -- receiving ----------------------------------------------------------------------

    def on_segment(self, fields):
        conv, seq, ack, flags, wnd, tsval, payload = fields
        self.heard = True
        if flags & RST:
            self.peer_reset = True
            return
        # the peer's acknowledgement and window
        acked = diff(ack, self.snd_una & 0xFFFFFFFF)
        if 0 < acked <= self.snd_nxt - self.snd_una:
            self.snd_una += acked
            for off in [o for o in self.last_sent if o + self.last_sent[o][0] <= self.snd_una]:
                del self.last_sent[off]
        if acked >= 0:
            self.peer_wnd = wnd
        if self.receive(seq, tsval, payload):
            self.emit(self.snd_nxt)

    def deliver(self, payload):
        self.sha.update(payload)
        self.received += len(payload)
        self.rcv_nxt += len(payload)

    # -- sending ------------------------------------------------------------------------

    def send_some(self):
        t = now_ms()
        # again, whatever waited too long for its acknowledgement
        for off in sorted(self.last_sent):
            length, sent = self.last_sent[off]
            if diff(t, sent) >= RESEND_AFTER_MS:
                self.emit(off, RETRANS, self.data[off:off + length])
                self.last_sent[off] = (length, t)
        # new data within the peer's window (the first segment before it spoke)
        while self.snd_nxt < len(self.data):
            length = min(self.room, len(self.data) - self.snd_nxt)
            if not self.heard:
                if self.snd_nxt > 0:
                    break  # one segment until the peer speaks
            elif self.snd_nxt - self.snd_una + length > self.peer_wnd:
                break
            self.emit(self.snd_nxt, 0, self.data[self.snd_nxt:self.snd_nxt + length])
            self.last_sent[self.snd_nxt] = (length, t)
            self.snd_nxt += length
        # a window too small for the next segment: ask for a fresh one now and then
        if (self.heard and self.snd_nxt < len(self.data) and self.snd_nxt == self.snd_una
                and diff(t, self.last_probe) >= PROBE_AFTER_MS):
            self.last_probe = t
            self.emit(self.snd_nxt - 1)

    def done(self):
        if self.received < self.a.recv:
            return False
        if self.a.accept and self.peer_reset:
            return True
        return self.snd_una >= len(self.data)

    def line(self):
        ms = int(((self.finished or time.monotonic()) - self.opened) * 1000)
        return ("conv=%d sent=%d received=%d sha256=%s ms=%d"
                % (self.conv, self.snd_una if not self.peer_reset else len(self.data),
                   self.received, self.sha.hexdigest(), ms))


class Peer:
    """The socket and its conversations."""

    def __init__(self, args):
        self.a = args
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
        self.convs = {}           # conv -> Conversation (only this peer's own)
        self.ignored = set()      # conversations opened beyond --channels
        start = time.monotonic()
        # The patterns first: once the socket is bound the peer answers at once. Made while
        # conversations open, they would hold every answer up, and on a busy machine the
        # opening side gives up.
        self.patterns = {}
        if args.connect:
            for i in range(args.channels):
                c = (args.conv + i) & 0xFFFFFFFF
                self.convs[c] = Conversation(args, self.sock, c, args.seed + i, start)
        else:
            for i in range(args.channels):
                self.patterns[args.seed + i] = pattern(args.seed + i, args.send)
        self.sock.bind(args.local)
        self.sock.setblocking(False)

    def check(self, pkt):
        return parse(pkt, self.a.mtu)

    def on_datagram(self, pkt):
        fields = self.check(pkt)
        conv, seq, ack, flags, _, _, payload = fields
        c = self.convs.get(conv)
        if c is None:
            if self.a.connect or conv in self.ignored:
                return
            if seq != 0 or ack != 0 or not payload or flags & RST:
                return
            if len(self.convs) >= self.a.channels:
                self.ignored.add(conv)
                return
            rel = diff(conv, self.a.conv & 0xFFFFFFFF)
            seed = self.a.seed + (rel if 0 <= rel < self.a.channels else len(self.convs))
            c = self.convs[conv] = Conversation(self.a, self.sock, conv, seed, time.monotonic(),
                                                self.patterns.pop(seed, None))
        c.on_segment(fields)

    def run(self):
        start = time.monotonic()
        while True:
            if (time.monotonic() - start) * 1000 > self.a.timeout_ms:
                got = sum(c.received for c in self.convs.values())
                print("ptcp_v1_peer: time-out, %d conversations, received %d of %d"
                      % (len(self.convs), got, self.a.recv * self.a.channels), file=sys.stderr)
                return 1
            for c in self.convs.values():
                c.send_some()
            r, _, _ = select.select([self.sock], [], [], 0.02)
            if r:
                for _ in range(1024):
                    try:
                        pkt, src = self.sock.recvfrom(65536)
                    except (BlockingIOError, InterruptedError):
                        break
                    if src != self.a.remote:
                        continue  # other senders are ignored
                    self.on_datagram(pkt)
            now = time.monotonic()
            for c in self.convs.values():
                if c.finished is None and c.done():
                    c.finished = now
            if len(self.convs) == self.a.channels and all(c.finished for c in self.convs.values()):
                break
            for c in self.convs.values():
                if c.peer_reset and c.finished is None:
                    print("ptcp_v1_peer: conv %d reset by the peer, received %d of %d"
                          % (c.conv, c.received, self.a.recv), file=sys.stderr)
                    return 1
        for conv in sorted(self.convs):
            print(self.convs[conv].line(), flush=True)
        if self.a.connect:
            self.close_and_linger()
        return 0

    def close_and_linger(self):
        """Reset the conversations and answer late segments with a reset for a while."""
        for c in self.convs.values():
            c.emit(c.snd_nxt, RST)
        quiet_since = time.monotonic()
        end = quiet_since + 5
        while time.monotonic() - quiet_since < 1 and time.monotonic() < end:
            r, _, _ = select.select([self.sock], [], [], 0.1)
            if not r:
                continue
            try:
                pkt, src = self.sock.recvfrom(65536)
            except (BlockingIOError, InterruptedError):
                continue
            if src == self.a.remote and len(pkt) >= 24 and not pkt[13] & RST:
                c = self.convs.get(struct.unpack_from("!I", pkt)[0])
                if c is not None:
                    quiet_since = time.monotonic()
                    c.emit(c.snd_nxt, RST)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--gen", required=True, choices=["v1"])
    role = ap.add_mutually_exclusive_group(required=True)
    role.add_argument("--connect", action="store_true")
    role.add_argument("--accept", action="store_true")
    ap.add_argument("--local", type=addr, required=True)
    ap.add_argument("--remote", type=addr, required=True)
    ap.add_argument("--conv", type=int, default=1)
    ap.add_argument("--channels", type=int, default=1)
    ap.add_argument("--mtu", type=int, default=1400)
    ap.add_argument("--send", type=int, default=0)
    ap.add_argument("--recv", type=int, default=0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--timeout-ms", type=int, default=120000)
    args = ap.parse_args()
    if not 25 <= args.mtu <= 65535 or args.send < 0 or args.recv < 0 or not 1 <= args.channels <= 1024:
        ap.error("--mtu 25-65535, --send and --recv not negative, --channels 1-1024")
    try:
        return Peer(args).run()
    except FormatError as e:
        print("ptcp_v1_peer: format violation: %s" % e, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
