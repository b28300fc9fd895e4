"""The control socket of the second-generation path simulators (relay, STUN server,
device): one TCP listener on 127.0.0.1 (or the host a simulator is told), one line per request, one line of JSON per answer.

  stats             the simulator's record (JSON object)
  set NAME VALUE    changes a setting or a hostile mode (VALUE read as JSON when it parses);
                    a simulator may also act on it at once (the `on_set` hook)
  quit              ends the simulator

The simulator prints its service port and then the control port, one a line."""

import json
import socket
import sys
import threading


class Control:
    def __init__(self, settings, record, lock, on_set=None, host="127.0.0.1"):
        self.settings = settings
        self.on_set = on_set
        self.record = record
        self.lock = lock
        self.quit = threading.Event()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            conn, _ = self.sock.accept()
            threading.Thread(target=self._client, args=(conn,), daemon=True).start()

    def _client(self, conn):
        f = conn.makefile("rwb")
        for raw in f:
            words = raw.decode("utf-8", "replace").strip().split(" ", 2)
            if words[0] == "stats":
                with self.lock:
                    text = json.dumps(self.record)
            elif words[0] == "set" and len(words) == 3:
                try:
                    value = json.loads(words[2])
                except ValueError:
                    value = words[2]
                with self.lock:
                    self.settings[words[1]] = value
                if self.on_set is not None:
                    self.on_set(words[1], value)
                text = '"ok"'
            elif words[0] == "quit":
                self.quit.set()
                text = '"bye"'
            else:
                text = '"unknown"'
            f.write(text.encode() + b"\n")
            f.flush()


def announce(*ports):
    for p in ports:
        sys.stdout.write("%d\n" % p)
    sys.stdout.flush()


def recv_exact(sock, n):
    """n bytes, or None when the stream ends first."""
    out = bytearray()
    while len(out) < n:
        piece = sock.recv(n - len(out))
        if not piece:
            return None
        out += piece
    return bytes(out)
