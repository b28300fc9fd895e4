#!/usr/bin/python3
"""HTTPS test server for the second generation's fetches (server lists, region lists).

Usage: https_list_server.py --cert CERT --key KEY [--bind ADDR] [--port N]
                            [--control FILE] [--record FILE] [--lifetime SECONDS]

Binds ADDR:N (default 127.0.0.1, port 0 = chosen by the system), prints the port on the
first line of standard output and serves until killed or its lifetime ends.

What it answers is read from the control file (JSON) at every connection, so a test can
change it between fetches:
  {"mode": "body", "status": 200, "body": "...", "delay": 0.0}   the status and the body
                              (default mode), sent after "delay" seconds
  {"mode": "silent"}          handshake and request read, then never an answer
  {"mode": "close"}           the TCP connection is closed at once, before any handshake
  {"mode": "endless-header"}  a status line, then header lines without end
  {"mode": "big-body", "size": N}   a 200 with a Content-Length body of N bytes
  {"mode": "endless-chunked"} a 200 with a chunked body that never ends
  {"mode": "drip", "interval": S}   a 200 whose head and body come one byte every S
                              seconds (default 0.2)
Without a control file: mode body, status 200, body "{}".

Each event is appended to the record file as one JSON line:
  {"event": "connect"}                                   every accepted TCP connection
  {"event": "request", "line": ..., "headers": [[name, value], ...], "sni": ...,
   "body": <bytes of request body read>}
"""
import json
import ssl
import threading
import time

import tls_serve

STREAM_LIMIT_S = 20.0  # an endless answer stops after this long at most


class Server:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(args.cert, args.key)
        self.sni = {}
        self.records = tls_serve.RecordFile(args.record)
        self.context.sni_callback = self.on_sni

    def on_sni(self, sslobj, name, _context):
        with self.lock:
            self.sni[id(sslobj)] = name
        return None

    def control(self):
        if not self.args.control:
            return {"mode": "body", "status": 200, "body": "{}"}
        try:
            with open(self.args.control, "r", encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return {"mode": "body", "status": 500, "body": "bad control file"}

    def record(self, entry):
        self.records.write(entry)

    def serve(self, deadline):
        listener = tls_serve.listen_and_tell(self.args.bind, self.args.port)

        def start(conn):
            self.record({"event": "connect"})
            threading.Thread(target=self.guarded, args=(conn, deadline), daemon=True).start()

        tls_serve.accept_until(listener, deadline, start)

    def guarded(self, conn, deadline):
        try:
            self.handle(conn, deadline)
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def handle(self, conn, deadline):
        ctl = self.control()
        mode = ctl.get("mode", "body")
        if mode == "close":
            conn.close()
            return
        conn.settimeout(max(0.1, deadline - time.monotonic()))
        tls = self.context.wrap_socket(conn, server_side=True)
        with self.lock:
            sni = self.sni.pop(id(tls), None)
        line, headers, body = self.read_request(tls)
        if line is None:
            return
        self.record({"event": "request", "line": line, "headers": headers, "sni": sni, "body": body})
        if mode == "silent":
            # Hold the connection open without a byte until the client goes.
            tls.settimeout(min(STREAM_LIMIT_S, max(0.1, deadline - time.monotonic())))
            try:
                while tls.recv(1024):
                    pass
            except (OSError, ssl.SSLError):
                pass
        elif mode == "endless-header":
            tls.sendall(b"HTTP/1.1 200 OK\r\n")
            self.stream(tls, b"X-Fill: " + b"a" * 1000 + b"\r\n")
        elif mode == "big-body":
            size = int(ctl.get("size", 2 * 1024 * 1024))
            tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % size)
            chunk = b"b" * 65536
            sent = 0
            while sent < size:
                part = chunk[: min(len(chunk), size - sent)]
                tls.sendall(part)
                sent += len(part)
        elif mode == "drip":
            interval = float(ctl.get("interval", 0.2))
            answer = b"HTTP/1.1 200 OK\r\nContent-Length: 64\r\n\r\n" + b"{" * 64
            end = time.monotonic() + STREAM_LIMIT_S
            for i in range(len(answer)):
                if time.monotonic() >= end:
                    break
                tls.sendall(answer[i:i + 1])
                time.sleep(interval)
        elif mode == "endless-chunked":
            tls.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
            self.stream(tls, b"4000\r\n" + b"c" * 0x4000 + b"\r\n")
        else:
            time.sleep(float(ctl.get("delay", 0.0)))
            status = int(ctl.get("status", 200))
            payload = ctl.get("body", "").encode("utf-8")
            tls.sendall(b"HTTP/1.1 %d X\r\nContent-Length: %d\r\nContent-Type: application/json\r\n"
                        b"Connection: close\r\n\r\n" % (status, len(payload)) + payload)
            try:
                tls.unwrap()
            except (OSError, ssl.SSLError, ValueError):
                pass

    @staticmethod
    def stream(tls, piece):
        end = time.monotonic() + STREAM_LIMIT_S
        while time.monotonic() < end:
            tls.sendall(piece)

    @staticmethod
    def read_request(tls):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = tls.recv(4096)
            if not chunk:
                return None, None, None
            data += chunk
            if len(data) > 65536:
                return None, None, None
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = []
        length = 0
        for text in lines[1:]:
            name, _, value = text.partition(":")
            headers.append([name.strip(), value.strip()])
            if name.strip().lower() == "content-length":
                length = int(value.strip() or 0)
        body = rest
        while len(body) < length:
            chunk = tls.recv(4096)
            if not chunk:
                break
            body += chunk
        return lines[0], headers, len(body)


def main():
    args = tls_serve.arguments(control_required=False)
    Server(args).serve(time.monotonic() + args.lifetime)


if __name__ == "__main__":
    main()
