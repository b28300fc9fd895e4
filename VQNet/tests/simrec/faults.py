"""Faults switched at run time through the control channel (JSON lines on stdin)."""

import threading

KNOWN = {
    "wrong_m2",         # the proof reply carries a wrong M2
    "tamper_envelope",  # one byte of every protected reply is changed after sealing
    "oversized",        # the next reply's head claims a body past 16 MiB
    "truncated",        # the next reply is cut short and the connection closed
    "split_writes",     # replies go out a few bytes per write
    "silence",          # requests are read but never answered
    "close",            # the connection is closed instead of answering
    "no_heartbeat",     # heart beats (main 32) are read but never answered
    "plain_only",       # the blank probe gets ack 11 and a plain login is taken (a downgrade)
}


class Faults:
    def __init__(self, initial=None):
        self._lock = threading.Lock()
        self._on = set()
        for name, on in (initial or {}).items():
            self.set(name, on)

    def set(self, name, on):
        if name not in KNOWN:
            raise ValueError("unknown fault " + name)
        with self._lock:
            if on:
                self._on.add(name)
            else:
                self._on.discard(name)

    def clear(self):
        with self._lock:
            self._on.clear()

    def __contains__(self, name):
        with self._lock:
            return name in self._on
