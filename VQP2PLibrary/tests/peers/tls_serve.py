"""Start-up pieces the simulated TLS servers share: their command line, a listener that
prints its port for the test, an accept loop bounded by the server's lifetime, and a
record file of JSON lines appended under a lock."""

import argparse
import json
import socket
import threading
import time


def arguments(control_required):
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--control", required=control_required)
    parser.add_argument("--record", required=control_required)
    parser.add_argument("--lifetime", type=float, default=120.0)
    return parser.parse_args()


def listen_and_tell(bind, port):
    """A listener on bind:port; its port goes to stdout, where the test reads it."""
    family = socket.AF_INET6 if ":" in bind else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((bind, port))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)
    listener.settimeout(0.2)
    return listener


def accept_until(listener, deadline, on_connection):
    """Hands every accepted connection to on_connection until the deadline passes."""
    while time.monotonic() < deadline:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        on_connection(conn)


class RecordFile:
    """Appends one JSON object a line; no path, no record."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def write(self, entry):
        if not self.path:
            return
        with self.lock:
            with open(self.path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")
