#!/usr/bin/python3
"""HTTP/1.1 server (Python's http.server) for the asynchronous HTTP client tests.

Prints "port N" once listening on 127.0.0.1 (port 0), "conn N" for each connection it
accepts, "closed N" when one ends, "head <hex>" for a peer-to-peer head read before the
HTTP (or TLS) bytes, and "req N METHOD PATH auth=<scheme or -> ..." per request.

Options: --tls CERT KEY (TLS 1.2 server), --p2p (a connection may start with a
"VQP2PMSG" head, which is read and printed before anything else).

User "admin", password "secret", realm "peer". Paths:
  /ok/..., /API/...  200 "ok <path>"
  /echo           200, the request head as JSON (also /echo/... and /echo?...)
  /count          200, the number of connections accepted so far
  /status/N       N with the body "status N " repeated 40 times (N not 401)
  /empty200       200 with an empty body
  /cookie         200 "c" with Set-Cookie and X-csrftoken; /cookieonly only Set-Cookie
  /basic401       401 without a challenge until Basic admin:secret is sent, then 200
  /close401       401 with a Digest challenge and "Connection: close" until a valid
                  Digest answer comes, then 200
  /digest         401 with a Digest challenge (qop auth) until a valid answer, then 200
  /always401      always 401 with a Digest challenge
  /stale          401 Digest (nonce A); a valid answer with nonce A gets 401 stale=true
                  with nonce B; a valid answer with nonce B gets 200
  /big9           200 with a 9 MiB body
  /silent         no answer (the connection is held up to 20 s)
  /endless        a status line, then header lines without end (up to 4 MiB)
  /xchunks        200 chunked: chunks of one payload byte behind 60,000-byte extensions,
                  without end and as fast as taken (up to 256 MiB); prints
                  "xchunks sent N closed B" when the client closed or the cap was reached
  /bigchallenge   401 with a 64 KiB WWW-Authenticate value
  /garbage        a line that is no status line, then close
  /midbody        Content-Length 1000, 10 bytes, then close
"""
import base64
import hashlib
import json
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.request
import http.server

USER, PWD, REALM = "admin", "secret", "peer"
lock = threading.Lock()
state = {"conns": 0, "reqs": 0}


def say(text):
    with lock:
        print(text, flush=True)


def digest_ok(header, method, nonce):
    if not header or not header.startswith("Digest "):
        return False
    f = urllib.request.parse_keqv_list(urllib.request.parse_http_list(header[len("Digest "):]))
    h = lambda s: hashlib.md5(s.encode()).hexdigest()
    if f.get("username") != USER or f.get("realm") != REALM or f.get("nonce") != nonce:
        return False
    ha1 = h("%s:%s:%s" % (USER, REALM, PWD))
    ha2 = h("%s:%s" % (method, f.get("uri", "")))
    expect = h(":".join([ha1, nonce, f.get("nc", ""), f.get("cnonce", ""), f.get("qop", ""), ha2]))
    return f.get("response") == expect


def challenge(nonce, stale=False):
    text = 'Digest realm="%s", nonce="%s", qop="auth", algorithm=MD5' % (REALM, nonce)
    return text + (", stale=true" if stale else "")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def setup(self):
        super().setup()
        self.conn_no = self.server.conn_numbers.get(id(self.request), 0)

    def finish(self):
        try:
            super().finish()
        finally:
            say("closed %d" % self.conn_no)

    def answer(self, status, body=b"", headers=(), close=False):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        if close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()

    def serve(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length > 0 else b""
        auth = self.headers.get("Authorization") or "-"
        with lock:
            state["reqs"] += 1
        say("req %d %s %s auth=%s" % (self.conn_no, self.command, self.path, auth.split(" ")[0]))
        p = self.path
        if p.startswith("/ok") or p.startswith("/API/"):
            self.answer(200, "ok " + p)
        elif p == "/echo" or p.startswith("/echo?") or p.startswith("/echo/"):
            head = {k: v for k, v in self.headers.items()}
            head["_method"] = self.command
            head["_target"] = self.path
            head["_body"] = body.decode("latin-1")
            self.answer(200, json.dumps(head, sort_keys=True))
        elif p == "/count":
            self.answer(200, str(state["conns"]))
        elif p.startswith("/status/"):
            n = int(p[len("/status/"):])
            self.answer(n, ("status %d " % n) * 40)
        elif p == "/empty200":
            self.answer(200, b"")
        elif p == "/cookie":
            self.answer(200, "c", [("Set-Cookie", "sid=abc; Path=/"), ("X-csrftoken", "tok123")])
        elif p == "/cookieonly":
            self.answer(200, "c", [("Set-Cookie", "sid=abc; Path=/")])
        elif p == "/basic401":
            good = "Basic " + base64.b64encode(("%s:%s" % (USER, PWD)).encode()).decode()
            if auth == good:
                self.answer(200, "welcome")
            else:
                self.answer(401, "who")
        elif p in ("/close401", "/digest"):
            if digest_ok(self.headers.get("Authorization"), self.command, "n-" + p):
                self.answer(200, "in " + p)
            else:
                self.answer(401, "", [("WWW-Authenticate", challenge("n-" + p))], close=(p == "/close401"))
        elif p == "/always401":
            self.answer(401, "", [("WWW-Authenticate", challenge("n-always"))])
        elif p == "/stale":
            h = self.headers.get("Authorization")
            if digest_ok(h, self.command, "nonce-B"):
                self.answer(200, "fresh")
            elif digest_ok(h, self.command, "nonce-A"):
                self.answer(401, "", [("WWW-Authenticate", challenge("nonce-B", stale=True))])
            else:
                self.answer(401, "", [("WWW-Authenticate", challenge("nonce-A"))])
        elif p == "/big9":
            self.answer(200, b"x" * (9 * 1024 * 1024))
        elif p == "/silent":
            self.connection.settimeout(20)
            try:
                self.connection.recv(1)
            except Exception:
                pass
            self.close_connection = True
        elif p == "/endless":
            try:
                self.wfile.write(b"HTTP/1.1 200 OK\r\n")
                for i in range(4 * 1024 * 1024 // 64):
                    self.wfile.write(b"X-Endless-%08d: %s\r\n" % (i, b"a" * 40))
            except Exception:
                pass
            self.close_connection = True
        elif p == "/xchunks":
            chunk = b"1;x=" + b"e" * 60000 + b"\r\na\r\n"
            piece = chunk * 4
            sent, closed = 0, False
            try:
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 64 * 1024)
                self.wfile.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
                while sent < 256 * 1024 * 1024:
                    self.wfile.write(piece)
                    sent += len(piece)
            except Exception:
                closed = True
            print("xchunks sent %d closed %d" % (sent, closed), flush=True)
            self.close_connection = True
        elif p == "/bigchallenge":
            self.answer(401, "", [("WWW-Authenticate", 'Digest realm="%s", nonce="%s"' % (REALM, "n" * 65536))])
        elif p == "/garbage":
            self.wfile.write(b"THIS IS NOT HTTP\r\n\r\n")
            self.close_connection = True
        elif p == "/midbody":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789")
            self.wfile.flush()
            self.close_connection = True
        else:
            self.answer(404, "none")

    do_GET = serve
    do_POST = serve


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    tls = None
    p2p = False

    def __init__(self, *args, **kwargs):
        self.conn_numbers = {}
        super().__init__(*args, **kwargs)

    def get_request(self):
        sock, addr = self.socket.accept()
        with lock:
            state["conns"] += 1
            number = state["conns"]
        say("conn %d" % number)
        return sock, addr

    def process_request_thread(self, request, client_address):
        # The head and the TLS handshake happen on the connection's own thread.
        try:
            with lock:
                number = state["conns"]
            if self.p2p:
                request.settimeout(10)
                first = request.recv(8, socket.MSG_PEEK | socket.MSG_WAITALL)
                if first == b"VQP2PMSG":
                    head = b""
                    while len(head) < 12:
                        head += request.recv(12 - len(head))
                    n = int.from_bytes(head[8:12], "little")
                    text = b""
                    while len(text) < n:
                        chunk = request.recv(n - len(text))
                        if not chunk:
                            break
                        text += chunk
                    say("head %s" % (head + text).hex())
                request.settimeout(None)
            if self.tls:
                request = self.tls.wrap_socket(request, server_side=True)
            self.conn_numbers[id(request)] = number
            self.finish_request(request, client_address)
        except Exception as e:
            say("error %s" % e)
        finally:
            self.shutdown_request(request)


def main():
    args = sys.argv[1:]
    tls = None
    p2p = False
    while args:
        a = args.pop(0)
        if a == "--tls":
            cert, key = args.pop(0), args.pop(0)
            tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.minimum_version = ssl.TLSVersion.TLSv1_2
            tls.load_cert_chain(cert, key)
        elif a == "--p2p":
            p2p = True
    server = Server(("127.0.0.1", 0), Handler)
    server.tls = tls
    server.p2p = p2p
    say("port %d" % server.server_address[1])
    threading.Thread(target=lambda: (sys.stdin.read(), server.shutdown()), daemon=True).start()
    server.serve_forever(poll_interval=0.1)


if __name__ == "__main__":
    main()
