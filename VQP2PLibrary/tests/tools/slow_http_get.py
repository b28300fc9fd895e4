#!/usr/bin/python3
"""A slow HTTP/1.0 client: GET PATH from 127.0.0.1:PORT, reading at most RATE bytes a second
(in 64 KiB steps), then print the SHA-256 of the body: the Content-Length bytes (fewer fail), or up to the end
of the stream without one. Gives up after DEADLINE seconds (default 120). With HOLD and
RELEASE, it stops reading while the last HOLD bytes of the body are still to come and goes
on only once the file RELEASE exists, so that whatever the caller waits for meanwhile
(the device ending its side, say) surely happens before this reader has the whole body.

Usage: slow_http_get.py PORT PATH RATE [DEADLINE [HOLD RELEASE]]"""

import hashlib
import os
import socket
import sys
import time


def main():
    port, path, rate = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    deadline = time.monotonic() + (float(sys.argv[4]) if len(sys.argv) > 4 else 120)
    hold, release = (int(sys.argv[5]), sys.argv[6]) if len(sys.argv) > 6 else (0, None)
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    sock.sendall(("GET %s HTTP/1.0\r\nHost: device\r\n\r\n" % path).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        data = sock.recv(65536)
        if not data:
            sys.exit("no head")
        head += data
    head, _, body = head.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.") or b" 200 " not in head.split(b"\r\n")[0]:
        sys.exit("status " + head.split(b"\r\n")[0].decode("latin-1"))
    length = None
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    digest = hashlib.sha256(body)
    start = time.monotonic()
    got = len(body)
    while time.monotonic() < deadline and (length is None or got < length):
        if release is not None and length is not None and length - got <= hold:
            while not os.path.exists(release) and time.monotonic() < deadline:
                time.sleep(0.01)
            release = None
        want = 65536 if release is None or length is None else max(1, min(65536, length - hold - got))
        data = sock.recv(want)
        if not data:
            break
        digest.update(data)
        got += len(data)
        ahead = got / rate - (time.monotonic() - start)
        if ahead > 0:
            time.sleep(ahead)
    if length is not None and got != length:
        sys.exit("short body: %d of %d" % (got, length))
    print(digest.hexdigest())


if __name__ == "__main__":
    main()
