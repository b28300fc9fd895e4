"""The recorder's alarm long-poll over HTTP or HTTPS: python3 alarm_http.py CONFIG.json.

POST /API/AI/processAlarm/Get is answered with the next configured response; once they
are used up, each poll is held "hold_ms" and answered with {"data":{}}. HTTP/1.1 with
keep-alive: a connection serves poll after poll unless a response says "close" (then
"Connection: close" and the connection ends). Every request is logged as one JSON line
(connection number, its n-th request, method, path, the Cookie and X-csrftoken fields or
null). Prints "PORT n" once listening.

CONFIG: {"port": n (0: any), "log": path, "tls": {"cert": pem, "key": pem} or absent,
"responses": [{"body": text, "close": bool, "status": n, "delay_ms": n}, ...],
"hold_ms": n}.
"""

import http.server
import itertools
import json
import socketserver
import ssl
import sys
import threading
import time

TARGET = "/API/AI/processAlarm/Get"


class State:
    def __init__(self, cfg):
        self.cfg = cfg
        self.lock = threading.Lock()
        self.responses = list(cfg.get("responses") or [])
        self.conn_ids = itertools.count(1)
        self.log = open(cfg["log"], "a", encoding="utf-8") if cfg.get("log") else None

    def next_response(self):
        with self.lock:
            return self.responses.pop(0) if self.responses else None

    def record(self, entry):
        if self.log is None:
            return
        entry["t"] = round(time.time(), 6)
        with self.lock:
            self.log.write(json.dumps(entry) + "\n")
            self.log.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        self.conn_no = next(self.server.state.conn_ids)
        self.served = 0

    def log_message(self, fmt, *args):
        pass

    def do_POST(self):
        state = self.server.state
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        self.served += 1
        state.record({"conn": self.conn_no, "n": self.served, "method": "POST", "path": self.path,
                      "cookie": self.headers.get("Cookie"), "csrf": self.headers.get("X-csrftoken"),
                      "user_agent": self.headers.get("User-Agent"), "host": self.headers.get("Host")})
        if self.path != TARGET:
            return self.answer(404, b"", False)
        r = state.next_response()
        if r is None:
            time.sleep(state.cfg.get("hold_ms", 300) / 1000.0)
            return self.answer(200, b'{"data":{}}', False)
        if r.get("delay_ms"):
            time.sleep(r["delay_ms"] / 1000.0)
        self.answer(int(r.get("status", 200)), r.get("body", "").encode(), bool(r.get("close")))

    def answer(self, status, body, close):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        if close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main(argv):
    with open(argv[0], encoding="utf-8") as f:
        cfg = json.load(f)
    server = Server(("127.0.0.1", int(cfg.get("port", 0))), Handler)
    server.state = State(cfg)
    tls = cfg.get("tls")
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(tls["cert"], tls["key"])
        server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    # The test ends the server by closing its standard input (or by a signal).
    for _ in sys.stdin:
        pass
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
