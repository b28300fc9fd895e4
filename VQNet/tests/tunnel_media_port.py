"""The device's media-port service as the tunnel tests meet it on loopback.

Usage: tunnel_media_port.py MODE [FIRST PORT]. Listens on 127.0.0.1 port 0, prints
"PORT <n>", then serves every connection:
  answer FIRST PORT  reads the 8-byte query; when it is the media-port query (32-bit 1
                     then 32-bit 0, little-endian) answers 16 bytes: FIRST, three zero
                     bytes, four zero bytes, PORT as 16-bit little-endian, six zero bytes;
                     any other query gets 16 zero bytes;
  silent             reads the query and never answers;
  short              reads the query, answers 10 bytes and closes.
Ends when its standard input closes.
"""
import socket
import struct
import sys
import threading

QUERY = struct.pack("<II", 1, 0)


def read_exactly(conn, count):
    data = b""
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def serve(conn, mode, first, port, held):
    query = read_exactly(conn, 8)
    if query is None:
        conn.close()
        return
    if mode == "silent":
        held.append(conn)
        return
    if mode == "short":
        conn.sendall(bytes([first]) + bytes(9))
        conn.close()
        return
    if query == QUERY:
        reply = bytes([first]) + bytes(7) + struct.pack("<H", port) + bytes(6)
    else:
        reply = bytes(16)
    conn.sendall(reply)
    conn.close()


def main():
    mode = sys.argv[1]
    first = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    port = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    held = []

    def accept_loop():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=serve, args=(conn, mode, first, port, held), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
