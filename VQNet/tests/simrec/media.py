"""Frame records cut from media files that ffmpeg made: one record per packet at the
boundaries `ffprobe -show_packets` reports, behind a 40-byte frame header.

Header (little-endian): "ZKFm", type letter ('I' key, 'P' predicted, 'A' sound), codec
(2 H.264, 8 H.265, 1 G.711 A-law), channel, flags 0, u32 frame number (video and sound counted
apart, from 1), u32 payload length, u64 time and u64 second time in microseconds, then for
video u16 width, u16 height, u8 rate, reserved, u16 flags; for sound u32 sample rate, u8
channels, u8 bits, u16 pack length.
"""

import hashlib
import json
import struct
import subprocess

VIDEO_HEAD = struct.Struct("<4sBBBBIIQQHHBBH")
AUDIO_HEAD = struct.Struct("<4sBBBBIIQQIBBH")
BASE_TIME_US = 1_700_000_000_000_000

CODECS = {"h264": 2, "h265": 8, "hevc": 8, "alaw": 1}
RAW_FORMATS = {"h264": "h264", "h265": "hevc", "hevc": "hevc", "alaw": "alaw"}


def probe_packets(path, codec):
    """(pos, size, key, pts seconds) of every packet, in file order."""
    cmd = ["ffprobe", "-v", "error", "-f", RAW_FORMATS[codec]]
    if codec == "alaw":
        cmd += ["-sample_rate", "8000", "-ch_layout", "mono"]
    cmd += ["-show_packets", "-of", "json", path]
    out = subprocess.run(cmd, check=True, capture_output=True, stdin=subprocess.DEVNULL).stdout
    packets = []
    for p in json.loads(out).get("packets", []):
        t = p.get("pts_time", p.get("dts_time", "0"))
        packets.append((int(p["pos"]), int(p["size"]), p.get("flags", "").startswith("K"),
                        float(t) if t not in (None, "N/A") else 0.0))
    return packets


def cut(source, channel=0, first_number=1):
    """The frame records of one source {"path", "codec", "width", "height", "rate"} as
    (time seconds, record) pairs. An A-law source with "pack_head" true gets the 4-byte
    pack head of a recorder's sound frames in front of each packet."""
    codec = source["codec"]
    with open(source["path"], "rb") as f:
        data = f.read()
    out = []
    number = first_number
    for i, (pos, size, key, t) in enumerate(probe_packets(source["path"], codec)):
        payload = data[pos:pos + size]
        if len(payload) != size:
            raise ValueError("packet past the end of %s" % source["path"])
        if codec == "alaw":
            # Raw A-law carries no times: 8000 samples a second, one byte each.
            t = pos / 8000.0
            us = BASE_TIME_US + int(t * 1_000_000)
            bits = 8
            if source.get("pack_head"):
                # As a recorder sends its sound: the pack begins with 00 01 and the number
                # of 16-bit words after these 4 bytes; the bits are those of the decoded PCM.
                payload = b"\x00\x01" + struct.pack("<H", (size + 4) // 2 - 2) + payload
                size += 4
                bits = 16
            head = AUDIO_HEAD.pack(b"ZKFm", ord("A"), CODECS[codec], channel, 0, number, size, us, us,
                                   8000, 1, bits, size)
        else:
            rate = int(source.get("rate", 25))
            t = i / float(rate) if t == 0.0 and i else t
            us = BASE_TIME_US + int(t * 1_000_000)
            head = VIDEO_HEAD.pack(b"ZKFm", ord("I") if key else ord("P"), CODECS[codec], channel, 0, number,
                                   size, us, us, int(source["width"]), int(source["height"]), rate, 0, 0)
        out.append((t, head + payload))
        number += 1
    return out


def synthetic(kind, number, size, width=0, height=0, channel=0):
    """A frame record of `size` payload bytes (a counting pattern), for sizes a test names."""
    row = bytes((7 * i + number) & 0xFF for i in range(251))
    payload = (row * (size // len(row) + 1))[:size]
    head = VIDEO_HEAD.pack(b"ZKFm", ord(kind), 2, channel, 0, number, size, BASE_TIME_US, BASE_TIME_US,
                           width, height, 25, 0, 0)
    return head + payload


def schedule(sources, extra=None, channel=0):
    """Every source's records merged by time, video and sound numbered apart, then the
    extra frames the test asks for ({"type", "size", "width", "height"}) after them,
    numbered on from the last video frame."""
    timed = []
    for src in sources:
        timed.extend((t, n, rec) for n, (t, rec) in enumerate(cut(src, channel)))
    timed.sort(key=lambda x: (x[0], x[1]))
    frames = [rec for _t, _n, rec in timed]
    last_video = max([struct.unpack_from("<I", r, 8)[0] for r in frames if r[4] in b"IPV"] or [0])
    for e in extra or []:
        last_video += 1
        frames.append(synthetic(e.get("type", "P"), last_video, int(e["size"]), int(e.get("width", 0)),
                                int(e.get("height", 0)), channel))
    return frames


def payload_md5(frame):
    return hashlib.md5(frame[40:]).hexdigest()
