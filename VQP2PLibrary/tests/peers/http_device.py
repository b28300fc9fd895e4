#!/usr/bin/python3
"""A device's web server behind a relay, for the end-to-end transfers of the relay tests.

GET /NAME serves the file NAME of the given directory (the standard library's file
handler); GET /delay/MS/NAME serves it MS milliseconds after the request (a slow device);
PUT or POST reads the body (Content-Length bytes) and answers 200 with the SHA-256 of the
body in hex, or 400 when the body ended early. An HTTP/1.1 request keeps the connection
open after the answer, an HTTP/1.0 one closes it.

Usage: http_device.py DIR [--lifetime S] [--bind ADDR] [--port N]; listens on ADDR:N
(127.0.0.1, a port of the system's choosing), prints its port, serves until SIGTERM or the
lifetime (120 s) ends."""

import argparse
import functools
import hashlib
import http.server
import threading
import time


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        parts = self.path.split("/", 3)
        if len(parts) == 4 and parts[1] == "delay" and parts[2].isdigit():
            time.sleep(int(parts[2]) / 1000.0)
            self.path = "/" + parts[3]
        super().do_GET()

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
    parser = argparse.ArgumentParser(usage="http_device.py DIR [--lifetime S] [--bind ADDR] [--port N]")
    parser.add_argument("directory")
    parser.add_argument("--lifetime", type=float, default=120.0)
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    directory, lifetime = args.directory, args.lifetime
    server = http.server.ThreadingHTTPServer((args.bind, args.port),
                                             functools.partial(Handler, directory=directory))
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    timer = threading.Timer(lifetime, server.shutdown)
    timer.daemon = True
    timer.start()
    server.serve_forever()


if __name__ == "__main__":
    main()
