"""JSON-lines wire log: every message in and out, raw and opened."""

import hashlib
import json
import struct
import threading
import time


class WireLog:
    def __init__(self, path):
        self._lock = threading.Lock()
        self._file = open(path, "a", encoding="utf-8") if path else None

    # Messages above this size are logged by length only (their hex would take seconds).
    HEX_LIMIT = 4 * 1024 * 1024

    def record(self, conn, direction, raw, opened, head, mode, note=""):
        if not self._file:
            return
        big = len(raw) > self.HEX_LIMIT
        entry = {"t": round(time.time(), 6), "conn": conn, "dir": direction, "mode": mode,
                 "raw": None if big else raw.hex(),
                 "opened": opened.hex() if opened is not None and not big else None,
                 "len": len(raw), "note": note}
        if head is not None:
            entry.update(head.as_dict())
        with self._lock:
            self._file.write(json.dumps(entry) + "\n")
            self._file.flush()

    def record_frame(self, conn, direction, frame, sealed, transport):
        """One whole media frame: its length, number and sha256, not its bytes."""
        self._write({"t": round(time.time(), 6), "conn": conn, "dir": direction, "note": "frame",
                     "transport": transport, "len": len(frame), "sealed": bool(sealed),
                     "frame_no": struct.unpack_from("<I", frame, 8)[0],
                     "sha256": hashlib.sha256(frame).hexdigest()})

    def record_note(self, conn, direction, note, **extra):
        entry = {"t": round(time.time(), 6), "conn": conn, "dir": direction, "note": note}
        entry.update(extra)
        self._write(entry)

    def _write(self, entry):
        if not self._file:
            return
        with self._lock:
            if self._file:
                self._file.write(json.dumps(entry) + "\n")
                self._file.flush()

    def close(self):
        with self._lock:
            if self._file:
                self._file.close()
                self._file = None
