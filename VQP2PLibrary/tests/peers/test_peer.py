#!/usr/bin/python3
"""Test peers for the peer-to-peer library's socket tests, all on 127.0.0.1.

Usage: test_peer.py MODE [ARGS]. The peer binds port 0 (or the given --port), prints its
port on the first line of standard output and serves until it is killed or its lifetime
(--lifetime seconds, default 120) ends. --delay SECONDS makes every accepted connection
wait that long before its mode serves it (a TLS server then answers the handshake late).

Modes:
  tcp-echo            echoes every TCP connection's bytes back
  udp-echo            echoes every datagram to its sender
  tls-echo CERT KEY   TLS server with the given certificate and key, echoing
  silent              accepts TCP connections, reads and never answers
  close-at-once       accepts TCP connections and closes each at once
  full-backlog        a listener that never accepts, with its accept queue filled, so
                      that further connects hang
  garbage             answers the first bytes of each connection (a ClientHello) with
                      random bytes and closes
"""
import os
import select
import socket
import ssl
import sys
import threading
import time

HOST = "127.0.0.1"


def parse(argv):
    mode = argv[1] if len(argv) > 1 else ""
    rest, opts = [], {"--lifetime": "120", "--port": "0", "--delay": "0"}
    i = 2
    while i < len(argv):
        if argv[i] in opts and i + 1 < len(argv):
            opts[argv[i]] = argv[i + 1]
            i += 2
        else:
            rest.append(argv[i])
            i += 1
    return mode, rest, float(opts["--lifetime"]), int(opts["--port"]), float(opts["--delay"])


def announce(port):
    sys.stdout.write("%d\n" % port)
    sys.stdout.flush()


def tcp_listener(port, backlog=16):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((HOST, port))
    s.listen(backlog)
    return s


def delayed(handle, delay):
    if delay <= 0:
        return handle

    def late(conn):
        time.sleep(delay)
        handle(conn)

    return late


def serve_connections(listener, handle, deadline):
    listener.settimeout(0.2)
    while time.monotonic() < deadline:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        except OSError:
            break
        threading.Thread(target=guarded, args=(handle, conn, deadline), daemon=True).start()


def guarded(handle, conn, deadline):
    try:
        conn.settimeout(max(0.1, deadline - time.monotonic()))
        handle(conn)
    except (OSError, ssl.SSLError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def echo(conn):
    while True:
        data = conn.recv(65536)
        if not data:
            return
        conn.sendall(data)


def silent(conn):
    while conn.recv(65536):
        pass


def garbage(conn):
    conn.recv(65536)
    conn.sendall(os.urandom(4096))


def main(argv):
    mode, rest, lifetime, port, delay = parse(argv)
    deadline = time.monotonic() + lifetime
    if mode == "udp-echo":
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((HOST, port))
        announce(s.getsockname()[1])
        while time.monotonic() < deadline:
            ready, _, _ = select.select([s], [], [], 0.2)
            if ready:
                data, sender = s.recvfrom(65536)
                s.sendto(data, sender)
        return 0
    if mode == "full-backlog":
        listener = tcp_listener(port, backlog=0)
        port = listener.getsockname()[1]
        # Fill the accept queue with our own connections; later connects then hang.
        fillers = []
        for _ in range(8):
            c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            c.setblocking(False)
            try:
                c.connect((HOST, port))
            except BlockingIOError:
                pass
            fillers.append(c)
        time.sleep(0.2)
        announce(port)
        while time.monotonic() < deadline:
            time.sleep(0.2)
        return 0
    handlers = {"tcp-echo": echo, "silent": silent, "close-at-once": lambda conn: None, "garbage": garbage}
    if mode == "tls-echo":
        if len(rest) != 2:
            sys.stderr.write("tls-echo needs CERT KEY\n")
            return 2
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(rest[0], rest[1])
        listener = tcp_listener(port)
        announce(listener.getsockname()[1])

        def tls_echo(conn):
            with context.wrap_socket(conn, server_side=True) as tls:
                echo(tls)

        serve_connections(listener, delayed(tls_echo, delay), deadline)
        return 0
    if mode not in handlers:
        sys.stderr.write(__doc__)
        return 2
    listener = tcp_listener(port)
    announce(listener.getsockname()[1])
    serve_connections(listener, delayed(handlers[mode], delay), deadline)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
