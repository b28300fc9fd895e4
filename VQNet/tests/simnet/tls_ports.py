#!/usr/bin/python3
"""Many TLS servers at once: the recorders of a test that logs in to several at a time.

Usage: tls_ports.py CERT KEY COUNT. Listens on COUNT ports of 127.0.0.1 (each chosen by the
system), prints "port N" for each and then "ready". Every connection gets its own thread:
a TLS handshake with the certificate and key (PEM files) and then the connection closes.
Runs until it is ended.
"""
import socket
import ssl
import sys
import threading


def handshake(context, conn):
    conn.settimeout(10)
    try:
        with context.wrap_socket(conn, server_side=True):
            pass
    except (OSError, ssl.SSLError):
        conn.close()


def serve(context, listener):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=handshake, args=(context, conn), daemon=True).start()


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
