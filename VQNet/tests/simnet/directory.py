#!/usr/bin/python3
"""Simulated device-id directory.

Usage: directory.py http|tcp TABLE, TABLE a JSON object: device id -> answer fields
("LocalIP", "RemoteIP", "HttpPort", "MediaPort"; a field left out is not sent). Listens on
127.0.0.1 port 0 and prints "port N"; prints "req ID" for every question.
  http: GET /queryinfo.php?DevID=ID or /get_info?dev_id=ID, answered 200 with the fields
        as <LocalIP>..</LocalIP>, <HttpPort>..</HttpPort>, <MediaPort>..</MediaPort>,
        <RemoteIP>..</RemoteIP>; an unknown id is answered 404.
  tcp:  "DIRGETSVRINFO BMSP/0.3\\r\\nID:" ID "\\r\\n\\r\\n\\r\\n", answered with the lines
        "IP: ", "WEB_PORT: ", "STREAM_PORT: " (each ended by CRLF) and a blank line.
"""
import http.server
import json
import socket
import sys
import threading
import urllib.parse

TABLE = {}


class HttpDirectory(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        device = (query.get("DevID") or query.get("dev_id") or [""])[0]
        print("req %s %s" % (url.path, device), flush=True)
        fields = TABLE.get(device)
        if fields is None:
            body = b"unknown"
            status = 404
        else:
            body = "<Info>"
            for name in ("LocalIP", "HttpPort", "MediaPort", "RemoteIP"):
                if name in fields:
                    body += "<%s>%s</%s>" % (name, fields[name], name)
            body = (body + "</Info>").encode()
            status = 200
        self.send_response(status)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def serve_tcp(conn):
    conn.settimeout(5)
    data = b""
    try:
        while b"\r\n\r\n" not in data and len(data) < 4096:
            chunk = conn.recv(1024)
            if not chunk:
                break
            data += chunk
        text = data.decode("latin-1")
        device = ""
        if text.startswith("DIRGETSVRINFO BMSP/0.3\r\nID:"):
            device = text.split("ID:", 1)[1].split("\r\n", 1)[0]
        print("req tcp %s" % device, flush=True)
        fields = TABLE.get(device, {})
        answer = "BMSP/0.3 200 OK\r\n"
        for name, line in (("LocalIP", "IP: "), ("HttpPort", "WEB_PORT: "), ("MediaPort", "STREAM_PORT: ")):
            if name in fields:
                answer += "%s%s\r\n" % (line, fields[name])
        conn.sendall((answer + "\r\n").encode())
    except OSError:
        pass
    finally:
        conn.close()


def main():
    global TABLE
    mode = sys.argv[1]
    TABLE = json.loads(sys.argv[2]) if len(sys.argv) > 2 else {}
    if mode == "http":
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), HttpDirectory)
        server.daemon_threads = True
        print("port %d" % server.server_address[1], flush=True)
        server.serve_forever()
        return 0
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("port %d" % listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve_tcp, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
