"""The recorder's datagram side: messages answered (or echoed) as datagrams, V1 frame
messages taken whole, and a frame file sent back as one V0 pack per datagram."""

import socket
import struct
import time

from . import answers, frames, protect, wire

PACK_SOURCE_MAIN = 852  # sub 0: the frame file as pack datagrams; sub 1: one pack cut short


class DatagramPeer:
    def __init__(self, cfg, log):
        self.cfg, self.log = cfg, log
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((cfg["address"], 0))
        self.port = self.sock.getsockname()[1]

    def loop(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(65536)
            except OSError:
                return
            try:
                self.handle(data, peer)
            except (ValueError, struct.error, protect.EnvelopeError) as exc:
                self.log.record_note(0, "in", "datagram refused: %s" % exc, transport="udp")
            except OSError:
                return

    def handle(self, data, peer):
        if len(data) < wire.HEAD_LEN:
            raise ValueError("short datagram")
        first = wire.Head.parse(data)
        if not first.scrambled and first.main == wire.ENVELOPE_MAIN:
            if wire.HEAD_LEN + first.ext_len + first.size != len(data):
                raise ValueError("frame datagram of %d bytes announces %d" % (len(data), first.size))
            _inner, frame, sealed = protect.open_frame_v1(data, None)
            self.log.record_frame(0, "in", frame, sealed, "udp")
            return
        msg = wire.descramble_message(data) if first.scrambled else data
        head = wire.Head.parse(msg)
        if wire.HEAD_LEN + head.ext_len + head.size != len(data):
            raise ValueError("datagram of %d bytes announces %d" % (len(data), head.size))
        self.log.record(0, "in", data, msg, head, None, "udp")
        if head.main == PACK_SOURCE_MAIN:
            self.send_packs(head.sub, peer)
            return
        answer = answers.answer_for(self.cfg, head)
        if answer is not None:
            inner = wire.message(head.main, answer.body, sub=head.sub, ack=answer.ack, seq=head.seq,
                                 ext=answer.ext)
        else:
            inner = wire.message(head.main, msg[wire.HEAD_LEN + head.ext_len:], sub=head.sub,
                                 seq=head.seq, ext=msg[wire.HEAD_LEN:wire.HEAD_LEN + head.ext_len])
        out = wire.scramble_message(bytes([inner[0] | 2]) + inner[1:]) if first.scrambled else inner
        self.log.record(0, "out", out, inner, wire.Head.parse(inner), None, "udp")
        self.sock.sendto(out, peer)

    def send_packs(self, sub, peer):
        if sub == 1:
            self.sock.sendto(frames.malformed("pack_cut", frames.sample_frame()), peer)
            return
        sent = 0
        for frame in frames.read_records(self.cfg["frames_file"]):
            for pack in frames.packs_of(frame):
                self.sock.sendto(pack, peer)
                sent += 1
                if sent % 16 == 0:
                    time.sleep(0.002)  # the client reads as it goes; loopback drops nothing then
        self.log.record_note(0, "out", "packs sent", count=sent, transport="udp")

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass
