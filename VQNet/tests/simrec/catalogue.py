"""The recorder's catalogue of dated recordings (configuration "catalogue": {"recordings":
[...]}). A recording is

    {"channel": "CH1", "start": "YYYY-MM-DD hh:mm:ss" (UTC), "end": same or left out,
     "sources": [source, ...] (as media.schedule takes them) or left out,
     "record_type": n, "record_id": n, "disk_event_id": n, "size": n or left out,
     "record_type_ex": [...], "lock": bool, "new_record_type": "text",
     "dst_flag": bool, "record_type_arr": [...]}

Without "end" the recording lasts as long as its frames (the last frame's time minus the
first's, plus one video frame); without "size" its size is the bytes of its frame records.
"""

import calendar
import struct
import threading
import time

from . import media

_lock = threading.Lock()
_frames = {}


def parse_utc(text):
    return calendar.timegm(time.strptime(text, "%Y-%m-%d %H:%M:%S"))


def frames_of(rec):
    """The recording's frame records (cached per source list)."""
    key = repr((rec.get("sources"), rec.get("extra")))
    with _lock:
        if key not in _frames:
            _frames[key] = media.schedule(rec.get("sources") or [], rec.get("extra"))
        return _frames[key]


def frame_seconds(frame):
    return (struct.unpack_from("<Q", frame, 16)[0] - media.BASE_TIME_US) / 1_000_000.0


class Recording:
    def __init__(self, spec):
        self.spec = spec
        self.channel = spec["channel"]
        self.start = parse_utc(spec["start"])
        if "end" in spec:
            self.end = parse_utc(spec["end"])
        else:
            times = [frame_seconds(f) for f in frames_of(spec)]
            self.end = self.start + int(round(max(times) - min(times) + 0.04)) if times else self.start
        if "size" in spec:
            self.size = spec["size"]
        else:
            self.size = sum(len(f) for f in frames_of(spec))

    def overlaps(self, begin, end):
        return self.start <= end and self.end >= begin


def recordings(cfg):
    cat = cfg.get("catalogue") or {}
    return [Recording(r) for r in cat.get("recordings", [])]
