#!/usr/bin/python3
"""Applications of a NAT lab's client LAN (tools/nat_lab_v0_flows.py) on a mapped port of
127.0.0.1: slow readers, clients that end their sending after their request, programs that
hold places or churn connections. Each command prints one JSON line with what it saw; the
answers are checked against the device's files, read from FILES (the lab's folder the
device serves). Every wait is bounded.

Commands:
  readers PORT SECONDS PATH:RATE...  one connection per PATH:RATE asks for the file (HTTP/1.1)
                                     and reads it at RATE bytes a second for SECONDS: the
                                     bytes read, an early end, whether they match the file
  trickle PORT N INTERVAL SECONDS    N connections each send an unfinished request, then a
                                     byte every INTERVAL s; after SECONDS they are reset:
                                     how many the mapping ended meanwhile
  knock PORT N INTERVAL              N connections, INTERVAL s apart, ask for /small.txt
                                     (HTTP/1.0): how many were closed at once (an end of
                                     stream or a reset, no byte), how many served
  halfclose PORT PATH N [VERSION]    N connections at once ask for PATH and end their sending:
                                     each answer's status, body length and whether it
                                     matches the file (VERSION 1.0: the device closes after)
  paced PORT PATH RATE [half] [pause=S:BYTES]
                                     one connection asks for PATH (HTTP/1.0, the device then
                                     closes), with "half" ending its sending, reads at RATE
                                     bytes a second, with "pause" taking nothing for S
                                     seconds once BYTES are read: the body's length, match
                                     and whether the end of stream followed
  churn PORT RATE PATH N INTERVAL    a program connects, sends "x" and closes RATE times a
                                     second while a client asks for PATH N times, INTERVAL s
                                     apart: how many times the client was served

Usage: lab_apps.py FILES COMMAND ARGS..."""

import hashlib
import json
import os
import socket
import sys
import threading
import time

HOST = "127.0.0.1"
FILES = None


def expected(path):
    with open(os.path.join(FILES, path.rsplit("/", 1)[-1]), "rb") as f:
        return f.read()


def connect(port, timeout=10):
    return socket.create_connection((HOST, port), timeout=timeout)


def reset(sock):
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        sock.close()
    except OSError:
        pass


def split_head(data):
    head, _, body = data.partition(b"\r\n\r\n")
    status = head.split(b"\r\n", 1)[0].decode("latin-1")
    length = None
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    return status, length, body


def read_head(sock, limit):
    """The head and the body bytes read with it; None when the stream ended first."""
    data = b""
    end = time.monotonic() + limit
    while b"\r\n\r\n" not in data and time.monotonic() < end:
        sock.settimeout(max(0.05, end - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            return None
        data += chunk
    return split_head(data) if b"\r\n\r\n" in data else None


def read_paced(sock, body, want, rate, until, step=None):
    """Reads until `want` body bytes, the end of stream or `until` (monotonic), at most `rate`
    bytes a second in small steps. Gives (body, ended)."""
    step = step or max(256, rate // 20)
    start, start_len = time.monotonic(), len(body)
    while len(body) < want and time.monotonic() < until:
        ahead = (len(body) - start_len) / rate - (time.monotonic() - start)
        if ahead > 0:
            time.sleep(min(ahead, max(0.0, until - time.monotonic())))
            continue
        sock.settimeout(max(0.05, min(1.0, until - time.monotonic())))
        try:
            chunk = sock.recv(min(step, want - len(body)))
        except socket.timeout:
            continue
        except OSError:
            return body, True
        if not chunk:
            return body, True
        body += chunk
    return body, False


def readers(port, seconds, specs):
    results = [None] * len(specs)

    def one(i, path, rate):
        out = {"path": path, "rate": rate, "bytes": 0, "early_end": False, "match": False}
        try:
            sock = connect(port)
            out["local_port"] = sock.getsockname()[1]
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
            sock.sendall(("GET %s HTTP/1.1\r\nHost: device\r\n\r\n" % path).encode())
            until = time.monotonic() + seconds
            head = read_head(sock, seconds)
            if head is None:
                out["early_end"] = True
            else:
                status, length, body = head
                body, ended = read_paced(sock, body, length or (1 << 40), rate, until)
                out.update(status=status, bytes=len(body), early_end=ended and len(body) < (length or 0),
                           match=body == expected(path)[:len(body)])
            reset(sock)
        except OSError as e:
            out["error"] = str(e)
        results[i] = out

    threads = [threading.Thread(target=one, args=(i, s.split(":")[0], int(s.split(":")[1])))
               for i, s in enumerate(specs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return {"readers": results}


def trickle(port, n, interval, seconds):
    socks, ended = [], 0
    for _ in range(n):
        try:
            s = connect(port)
            s.sendall(b"GET /never HTTP/1.1\r\nX-Pad: ")
            socks.append(s)
        except OSError:
            ended += 1
    end = time.monotonic() + seconds
    alive = list(socks)
    while time.monotonic() < end and alive:
        for s in list(alive):
            try:
                s.sendall(b"a")
            except OSError:
                alive.remove(s)
                ended += 1
        time.sleep(min(interval, max(0.0, end - time.monotonic())))
    for s in socks:
        reset(s)
    return {"opened": len(socks), "ended_early": ended}


def knock(port, n, interval):
    closed, served, other = 0, 0, 0
    for _ in range(n):
        try:
            s = connect(port)
            s.sendall(b"GET /small.txt HTTP/1.0\r\n\r\n")
            s.settimeout(3)
            data = b""
            while True:
                try:
                    chunk = s.recv(65536)
                except ConnectionResetError:
                    # Closed with the request unread: a reset.
                    break
                if not chunk:
                    break
                data += chunk
            if not data:
                closed += 1
            elif data.startswith(b"HTTP/1.0 200"):
                served += 1
            else:
                other += 1
            s.close()
        except OSError:
            other += 1
        time.sleep(interval)
    return {"closed_at_once": closed, "served": served, "other": other}


def fetch(port, path, version, half, limit):
    """One request; (status, body, ended)."""
    s = connect(port, limit)
    s.sendall(("GET %s HTTP/%s\r\nHost: device\r\n\r\n" % (path, version)).encode())
    if half:
        s.shutdown(socket.SHUT_WR)
    head = read_head(s, limit)
    if head is None:
        s.close()
        return None, b"", True
    status, length, body = head
    body, ended = read_paced(s, body, length if length is not None else (1 << 40), 1 << 40,
                             time.monotonic() + limit, 1 << 20)
    s.close()
    return status, body, ended


def halfclose(port, path, n, version):
    results = [None] * n

    def one(i):
        try:
            status, body, _ = fetch(port, path, version, True, 60)
            results[i] = {"status": status, "bytes": len(body), "match": body == expected(path)}
        except OSError as e:
            results[i] = {"error": str(e)}

    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return {"answers": results, "whole": sum(1 for r in results if r.get("match"))}


def paced(port, path, rate, half, pause):
    s = connect(port)
    s.sendall(("GET %s HTTP/1.0\r\nHost: device\r\n\r\n" % path).encode())
    if half:
        s.shutdown(socket.SHUT_WR)
    head = read_head(s, 60)
    if head is None:
        return {"bytes": 0, "match": False, "end": True}
    status, length, body = head
    until = time.monotonic() + 300
    if pause:
        body, ended = read_paced(s, body, min(length, pause[1]), rate, until)
        time.sleep(pause[0])
    body, ended = read_paced(s, body, length, rate, until)
    s.settimeout(30)
    try:
        end = ended or s.recv(1) == b""
    except OSError:
        end = False
    s.close()
    return {"status": status, "bytes": len(body), "length": length, "match": body == expected(path), "end": end}


def churn(port, rate, path, n, interval):
    stop = threading.Event()
    churned = [0]

    def program():
        while not stop.is_set():
            try:
                s = connect(port, 5)
                s.sendall(b"x")
                s.close()
                churned[0] += 1
            except OSError:
                pass
            time.sleep(1.0 / rate)

    t = threading.Thread(target=program)
    t.start()
    time.sleep(3)
    served, times = 0, []
    try:
        for _ in range(n):
            t0 = time.monotonic()
            try:
                status, body, _ = fetch(port, path, "1.0", False, 20)
                if status and " 200 " in status and body == expected(path):
                    served += 1
            except OSError:
                pass
            times.append(round(time.monotonic() - t0, 2))
            time.sleep(interval)
    finally:
        stop.set()
        t.join()
    return {"served": served, "asked": n, "churned": churned[0], "seconds": times}


def main():
    global FILES
    FILES, cmd, args = sys.argv[1], sys.argv[2], sys.argv[3:]
    port = int(args[0])
    if cmd == "readers":
        out = readers(port, float(args[1]), args[2:])
    elif cmd == "trickle":
        out = trickle(port, int(args[1]), float(args[2]), float(args[3]))
    elif cmd == "knock":
        out = knock(port, int(args[1]), float(args[2]))
    elif cmd == "halfclose":
        out = halfclose(port, args[1], int(args[2]), args[3] if len(args) > 3 else "1.1")
    elif cmd == "paced":
        pause = None
        for a in args[3:]:
            if a.startswith("pause="):
                seconds, nbytes = a[6:].split(":")
                pause = (float(seconds), int(nbytes))
        out = paced(port, args[1], int(args[2]), "half" in args[3:], pause)
    elif cmd == "churn":
        out = churn(port, float(args[1]), args[2], int(args[3]), float(args[4]))
    else:
        sys.exit(__doc__)
    print(json.dumps(out), flush=True)


if __name__ == "__main__":
    main()
