#!/usr/bin/python3
"""A device's web server behind a relay, for the end-to-end transfers of the relay tests.

GET /NAME serves the file NAME of the given directory (the standard library's file
handler); PUT or POST reads the body (Content-Length bytes) and answers 200 with the
SHA-256 of the body in hex, or 400 when the body ended early.

Usage: http_device.py DIR [--lifetime S]; prints its port, serves until SIGTERM or the
lifetime (120 s) ends."""

import functools
import hashlib
import http.server
import sys
import threading


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_PUT(self):
        left = int(self.headers.get("Content-Length", "0"))
        digest = hashlib.sha256()
        while left > 0:
            chunk = self.rfile.read(min(left, 1 << 20))
            if not chunk:
                break
            digest.update(chunk)
            left -= len(chunk)
        body = digest.hexdigest().encode()
        self.send_response(200 if left == 0 else 400)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_POST = do_PUT

    def log_message(self, *args):
        pass


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: http_device.py DIR [--lifetime S]")
    directory, lifetime = sys.argv[1], 120.0
    if len(sys.argv) >= 4 and sys.argv[2] == "--lifetime":
        lifetime = float(sys.argv[3])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                             functools.partial(Handler, directory=directory))
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    timer = threading.Timer(lifetime, server.shutdown)
    timer.daemon = True
    timer.start()
    server.serve_forever()


if __name__ == "__main__":
    main()
