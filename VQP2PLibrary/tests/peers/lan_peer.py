#!/usr/bin/python3
"""Datagram peers for the broadcast and multicast tests, run inside a network namespace.

Usage:
  lan_peer.py listen PORT                 prints "got <ip> <port> <length> <text>" for every
                                          datagram (broadcasts included)
  lan_peer.py group GROUP PORT IFACE      joins GROUP on the interface with address IFACE,
                                          prints every datagram as above and answers each
                                          sender with "echo:" + the datagram, unicast
  lan_peer.py send GROUP PORT IFACE TEXT [COUNT]
                                          sends TEXT to GROUP:PORT from IFACE (multicast
                                          interface), COUNT times, 50 ms apart

The listeners print "ready" once bound and end after --lifetime seconds (default 30).
"""
import select
import socket
import sys
import time


def lifetime(argv):
    if "--lifetime" in argv:
        i = argv.index("--lifetime")
        value = float(argv[i + 1])
        del argv[i:i + 2]
        return value
    return 30.0


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def serve(sock, deadline, answer):
    while time.monotonic() < deadline:
        ready, _, _ = select.select([sock], [], [], 0.1)
        if not ready:
            continue
        data, sender = sock.recvfrom(65536)
        say("got %s %d %d %s" % (sender[0], sender[1], len(data), data[:64].decode("latin-1")))
        if answer:
            sock.sendto(b"echo:" + data, sender)


def main(argv):
    deadline = time.monotonic() + lifetime(argv)
    mode = argv[1] if len(argv) > 1 else ""
    if mode == "listen" and len(argv) == 3:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("", int(argv[2])))
        say("ready")
        serve(s, deadline, False)
        return 0
    if mode == "group" and len(argv) == 5:
        group, port, iface = argv[2], int(argv[3]), argv[4]
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("", port))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                     socket.inet_aton(group) + socket.inet_aton(iface))
        say("ready")
        serve(s, deadline, True)
        return 0
    if mode == "send" and len(argv) in (6, 7):
        group, port, iface, text = argv[2], int(argv[3]), argv[4], argv[5]
        count = int(argv[6]) if len(argv) == 7 else 1
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(iface))
        for _ in range(count):
            s.sendto(text.encode(), (group, port))
            time.sleep(0.05)
        say("sent")
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
