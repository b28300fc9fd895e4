"""Small TCP peers for the blocking socket tests.

Usage: sockpeer.py MODE [N]. Listens on 127.0.0.1 port 0, prints "PORT <n>", then:
  sendclose N  accepts one connection, sends N bytes (byte i = i mod 251), closes it;
  hold         accepts one connection and keeps it open;
  backlog0     listens with backlog 0 and never accepts;
  drip N MS    accepts one connection and sends one byte every MS milliseconds, the bytes
               of messages of N bytes each (a 4-byte little-endian length N - 4, then
               N - 4 bytes "d"), reading and dropping what the client sends, until the
               client closes the connection (at most 120 s).
Ends when its standard input closes.
"""
import socket
import struct
import sys
import threading
import time


def drip(conn, size, interval):
    message = struct.pack("<I", size - 4) + b"d" * (size - 4)
    conn.settimeout(interval)
    start = time.monotonic()
    at = 0
    while time.monotonic() - start < 120:
        try:
            conn.sendall(message[at:at + 1])
            at = (at + 1) % len(message)
            if conn.recv(4096) == b"":
                break
        except socket.timeout:
            continue
        except OSError:
            break
    conn.close()


def main():
    mode = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(0 if mode == "backlog0" else 4)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    held = []

    def serve():
        if mode == "backlog0":
            return
        conn, _ = listener.accept()
        if mode == "sendclose":
            conn.sendall(bytes(i % 251 for i in range(count)))
            conn.close()
        elif mode == "drip":
            drip(conn, count, int(sys.argv[3]) / 1000.0)
        else:
            held.append(conn)

    threading.Thread(target=serve, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
