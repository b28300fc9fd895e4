#!/usr/bin/python3
"""A device's web server whose answers a case shapes, for the mapped port's end-to-end
cases (the standard library's threading HTTP server, HTTP/1.0: each answer ends with the
server's close):
  GET /NAME            the file NAME of DIR
  GET /after/MS/NAME   the same, begun MS milliseconds after the request was read
A request that never completes is held until its client ends it (or for 600 s). Prints
its port, then serves until SIGTERM or the lifetime ends.

Usage: shaped_http_service.py DIR [--host IP] [--lifetime S]"""

import argparse
import functools
import http.server
import os
import signal
import sys
import threading
import time


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    timeout = 600

    def do_GET(self):
        parts = self.path.split("/")
        if len(parts) >= 4 and parts[1] == "after" and parts[2].isdigit():
            time.sleep(int(parts[2]) / 1000.0)
            self.path = "/" + "/".join(parts[3:])
        super().do_GET()

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    # A device opens one connection per stream, and a mapped port may carry a hundred and
    # more at once: a short backlog would drop their connects.
    request_queue_size = 1024
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dir")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--lifetime", type=float, default=300)
    args = parser.parse_args()
    if not os.path.isdir(args.dir):
        sys.exit("no folder " + args.dir)
    server = Server((args.host, 0), functools.partial(Handler, directory=args.dir))
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    threading.Timer(args.lifetime, server.shutdown).start()
    print(server.server_address[1], flush=True)
    server.serve_forever()
    os._exit(0)


if __name__ == "__main__":
    main()
