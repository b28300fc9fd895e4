"""Downloads on the recorder's stream side. The download request is msg_type 3 with body
"check_id", "seq", "channel", "start_date" and "end_date" ("%02d/%02d/%04d" month, day,
year), "start_time" and "end_time" ("%02d:%02d:%02d", UTC), "need_frame_num",
"stream_mode", "record_type", "record_type_ex" and, for a download by file,
"disk_event_id" and "record_id". It is answered like every stream request; the frames of
the recording then follow from the last key frame at or before the start (the first when
the start precedes all) to the last frame before the end, and the download ends with
type 7 {"result": 200}.

The recording: configuration "download": {"sources": [source, ...], "extra": [...]} (as
media.schedule takes them), "interval_ms" between frames, "close_after": N (the first connection is
closed after N frames), "hold_after": N (the stream stops after N frames until the
connection ends). Each request is logged ("download request", its body and the frame it
starts from).
"""

import calendar
import threading
import time

from . import media

_lock = threading.Lock()
_cache = {}
_closed_once = set()


def recording(dl):
    key = repr((dl.get("sources"), dl.get("extra")))
    with _lock:
        if key not in _cache:
            _cache[key] = media.schedule(dl.get("sources") or [], dl.get("extra"))
        return _cache[key]


def frame_time(frame):
    return int.from_bytes(frame[16:24], "little")


def parse_when(date, clock):
    """Microseconds since 1970 of "MM/DD/YYYY" and "hh:mm:ss" (UTC), or None."""
    try:
        month, day, year = (int(x) for x in date.split("/"))
        hour, minute, second = (int(x) for x in clock.split(":"))
    except (AttributeError, ValueError):
        return None
    return calendar.timegm((year, month, day, hour, minute, second, 0, 0, 0)) * 1_000_000


def first_index(frames, start):
    """The last key frame at or before `start`, else 0."""
    found = 0
    for i, f in enumerate(frames):
        if frame_time(f) > start:
            break
        if f[4] == ord("I"):
            found = i
    return found


def on_request(stream, body):
    """Answers a download request and sends the recording on a thread of its own."""
    dl = stream.cfg("download") or {}
    frames = recording(dl)
    start = parse_when(body.get("start_date"), body.get("start_time")) or 0
    end = parse_when(body.get("end_date"), body.get("end_time"))
    begin = first_index(frames, start)
    stream.dev.log({"conn": stream.id, "note": "download request", "body": body, "first": begin})
    threading.Thread(target=send_recording, args=(stream, dl, frames[begin:], end), daemon=True).start()


def send_recording(stream, dl, frames, end):
    interval = float(dl.get("interval_ms", 0)) / 1000.0
    close_after = dl.get("close_after")
    hold_after = dl.get("hold_after")
    sent = 0
    try:
        for frame in frames:
            if stream.closed:
                return
            if end is not None and frame_time(frame) >= end + 1_000_000:
                break
            stream.send_frame(frame)
            sent += 1
            if close_after and sent == close_after:
                with _lock:
                    first = stream.dev not in _closed_once
                    _closed_once.add(stream.dev)
                if first:
                    stream.close()
                    return
            if hold_after and sent == hold_after:
                return
            if interval:
                time.sleep(interval)
        stream.send_msg(7, {"result": 200})
    except OSError:
        pass
