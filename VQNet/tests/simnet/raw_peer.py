#!/usr/bin/python3
"""Raw TCP peer: shows the first bytes a client sends and answers by mode.

Usage: raw_peer.py MODE [CERT KEY]. Prints "port N" once listening on 127.0.0.1 (port 0).
With a certificate and its key every connection is TLS (the handshake first). For each
connection: when it opens with a "VQP2PMSG" control message (8 bytes, u32 little-endian
length L with the NUL, the text and its NUL) prints "ctrl TEXT"; then prints
"next HEX" with up to 8 of the bytes that follow, and answers by MODE:
  http    an HTTP/1.1 200 answer with body "ok"
  text    "A: 1\\r\\n\\r\\nrest"
  media   3000 bytes of "M"
  close   closes without answering
  silent  keeps the connection open without answering (up to 20 s)
  reset   reads nothing more and resets the connection (RST) after 100 ms
  endless:KIND  an answer the client must refuse, as the simulated recorder sends it
          (simrec/endless.py: a header line or header fields without end, a bad
          Content-Length, a bad chunk line...), until the client closes
"""
import os
import socket
import ssl
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from simrec import endless  # noqa: E402

ANSWERS = {
    "http": b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
    "text": b"A: 1\r\n\r\nrest",
    "media": b"M" * 3000,
}


def serve(conn, mode):
    conn.settimeout(5)
    try:
        first = conn.recv(64)
        while first and len(first) < 8 and b"VQP2PMSG".startswith(first):
            more = conn.recv(64)
            if not more:
                break
            first += more
        if first.startswith(b"VQP2PMSG"):
            rest = first[8:]
            while len(rest) < 4:
                more = conn.recv(4 - len(rest))
                if not more:
                    break
                rest += more
            (length,) = struct.unpack("<I", rest[:4])
            rest = rest[4:]
            while len(rest) < min(length, 4096):
                more = conn.recv(min(length, 4096) - len(rest))
                if not more:
                    break
                rest += more
            text, first = rest[:length], rest[length:]
            print("ctrl %s" % text[:-1].decode("latin-1"), flush=True)
            if not first:
                first = conn.recv(8)
        print("next %s" % first[:8].hex(), flush=True)
        if mode in ANSWERS:
            conn.sendall(ANSWERS[mode])
            # Half-close and drain, so that unread request bytes do not turn the close
            # into a reset that could drop the answer.
            conn.shutdown(socket.SHUT_WR)
            conn.settimeout(1)
            while conn.recv(4096):
                pass
        elif mode.startswith("endless:"):
            endless.stream(conn, mode[len("endless:"):], cap=16 * 1024 * 1024, stall=5.0)
        elif mode == "silent":
            time.sleep(20)
        elif mode == "reset":
            time.sleep(0.1)
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    finally:
        conn.close()


def serve_tls(conn, mode, tls):
    conn.settimeout(5)
    try:
        conn = tls.wrap_socket(conn, server_side=True)
    except (OSError, ssl.SSLError):
        conn.close()
        return
    serve(conn, mode)


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "close"
    tls = None
    if len(sys.argv) > 3:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(sys.argv[2], sys.argv[3])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("port %d" % listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve_tls if tls else serve, args=(conn, mode) + ((tls,) if tls else ()),
                         daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
