#!/usr/bin/python3
"""Many TLS servers at once: the recorders of a test that logs in to several at a time.

Usage: tls_ports.py CERT KEY COUNT. Listens on COUNT ports of 127.0.0.1 (each chosen by the
system), prints "port N" for each and then "ready". Every connection gets its own thread:
a TLS handshake with the certificate and key (PEM files), printed as "handshake N" (N the
port), then whatever the client sends until it closes (at most 10 s), printed as "request N
BYTES" when it sent anything and "authorization N" when that held an Authorization header.
Runs until it is ended.
"""
import socket
import ssl
import sys
import threading


def handshake(context, conn, port):
    conn.settimeout(10)
    try:
        with context.wrap_socket(conn, server_side=True) as tls:
            print("handshake %d" % port, flush=True)
            got = b""
            while True:
                block = tls.recv(4096)
                if not block:
                    break
                got += block
                if b"\r\n\r\n" in got:
                    break
            if got:
                print("request %d %d" % (port, len(got)), flush=True)
            if b"authorization:" in got.lower():
                print("authorization %d" % port, flush=True)
    except (OSError, ssl.SSLError):
        conn.close()


def serve(context, listener):
    while True:
        conn, _ = listener.accept()
        port = listener.getsockname()[1]
        threading.Thread(target=handshake, args=(context, conn, port), daemon=True).start()


def main():
    cert, key, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listeners = []
    for _ in range(count):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(64)
        listeners.append(listener)
    for listener in listeners:
        print("port %d" % listener.getsockname()[1], flush=True)
    print("ready", flush=True)
    threads = [threading.Thread(target=serve, args=(context, listener), daemon=True) for listener in listeners]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return 0


if __name__ == "__main__":
    sys.exit(main())
