#!/usr/bin/python3
"""HTTP server with fixed answers for the one-shot session tests.

Prints "port N" once listening on 127.0.0.1 (port 0), and "req METHOD PATH" per request.
  /echo      200, the request as text: method, target, Host, User-Agent, Content-Length, body
  /loc       302, Location http://127.0.0.2:8080/x, body "B-body"
  /emptyloc  302, an empty Location field, body "E-body"
  /big       200, 70000 bytes
  /silent    no answer (the connection stays open up to 20 s)
  /API/Login/Range  200, {"data": {"http_api_version": "1.0"}}
  other      404
"""
import http.server
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _answer(self, status, body, headers=()):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()

    def _serve(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length).decode("latin-1") if length > 0 else ""
        print("req %s %s" % (self.command, self.path), flush=True)
        if self.path == "/echo":
            text = "method=%s\ntarget=%s\nhost=%s\nagent=%s\nlength=%s\nbody=%s\n" % (
                self.command, self.path, self.headers.get("Host"), self.headers.get("User-Agent"),
                self.headers.get("Content-Length"), body)
            self._answer(200, text)
        elif self.path == "/loc":
            self._answer(302, "B-body", [("Location", "http://127.0.0.2:8080/x")])
        elif self.path == "/emptyloc":
            self._answer(302, "E-body", [("Location", "")])
        elif self.path == "/big":
            self._answer(200, b"x" * 70000)
        elif self.path == "/API/Login/Range":
            self._answer(200, '{"data": {"http_api_version": "1.0"}}')
        elif self.path == "/silent":
            time.sleep(20)
        else:
            self._answer(404, "none")

    do_GET = _serve
    do_POST = _serve


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("port %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
