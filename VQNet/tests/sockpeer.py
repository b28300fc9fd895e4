"""Small TCP peers for the blocking socket tests.

Usage: sockpeer.py MODE [N]. Listens on 127.0.0.1 port 0, prints "PORT <n>", then:
  sendclose N  accepts one connection, sends N bytes (byte i = i mod 251), closes it;
  hold         accepts one connection and keeps it open;
  backlog0     listens with backlog 0 and never accepts.
Ends when its standard input closes.
"""
import socket
import sys
import threading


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
        else:
            held.append(conn)

    threading.Thread(target=serve, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
