"""JSON-lines wire log: every message in and out, raw and opened."""

import json
import threading
import time


class WireLog:
    def __init__(self, path):
        self._lock = threading.Lock()
        self._file = open(path, "a", encoding="utf-8") if path else None

    def record(self, conn, direction, raw, opened, head, mode, note=""):
        if not self._file:
            return
        entry = {"t": round(time.time(), 6), "conn": conn, "dir": direction, "mode": mode,
                 "raw": raw.hex(), "opened": opened.hex() if opened is not None else None,
                 "note": note}
        if head is not None:
            entry.update(head.as_dict())
        with self._lock:
            self._file.write(json.dumps(entry) + "\n")
            self._file.flush()

    def close(self):
        with self._lock:
            if self._file:
                self._file.close()
                self._file = None
