#!/usr/bin/python3
"""Simulated DDNS name: answers GET / with 200 (MODE "200") or with a redirect
(MODE "302 LOCATION"). Listens on 127.0.0.1 port 0, prints "port N" and "req PATH HOST".
"""
import http.server
import sys

MODE = "200"


class Ddns(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        print("req %s %s" % (self.path, self.headers.get("Host")), flush=True)
        body = b"<html>recorder</html>"
        if MODE.startswith("302 "):
            self.send_response(302)
            self.send_header("Location", MODE[4:])
        else:
            self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    global MODE
    MODE = " ".join(sys.argv[1:]) or "200"
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Ddns)
    server.daemon_threads = True
    print("port %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
