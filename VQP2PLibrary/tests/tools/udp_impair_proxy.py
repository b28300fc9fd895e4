#!/usr/bin/python3
"""UDP impairment proxy between two peers on loopback.

Datagrams arriving on port A go out of port B to peer B, those arriving on port B go out
of port A to peer A, each direction impaired by impair_core with one seed. Ports 0 take
any free port; the first line printed is "ports a=<A> b=<B>". A peer address not given is
learnt from the first datagram on its port; datagrams from any other sender are counted
as foreign and dropped. Runs until SIGTERM/SIGINT or --lifetime-s, then prints one
counter line per direction ("ab ..." and "ba ...") and "foreign=<n>"."""

import argparse
import os
import select
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import impair_core  # noqa: E402


def now_us():
    return time.monotonic_ns() // 1000


def parse_addr(text):
    host, _, port = text.rpartition(":")
    port = int(port)
    if not host or not 1 <= port <= 65535:
        raise argparse.ArgumentTypeError("address must be IP:PORT with a port 1-65535")
    return (host, port)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--a-port", type=int, default=0)
    ap.add_argument("--b-port", type=int, default=0)
    ap.add_argument("--a-peer", type=parse_addr)
    ap.add_argument("--b-peer", type=parse_addr)
    ap.add_argument("--lifetime-s", type=float, default=300.0)
    impair_core.add_profile_arguments(ap)
    args = ap.parse_args()
    profile = impair_core.profile_from(args)

    socks = []
    for port in (args.a_port, args.b_port):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
        s.bind((args.bind, port))
        s.setblocking(False)
        socks.append(s)
    peers = [args.a_peer, args.b_peer]
    print("ports a=%d b=%d" % (socks[0].getsockname()[1], socks[1].getsockname()[1]), flush=True)

    start = now_us()
    dirs = [impair_core.Direction(args.seed, d, profile, start) for d in (0, 1)]
    schedule = impair_core.Schedule()
    foreign = 0
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    deadline = start + int(args.lifetime_s * 1e6)
    poller = select.poll()
    for s in socks:
        poller.register(s, select.POLLIN)
    fd_side = {socks[0].fileno(): 0, socks[1].fileno(): 1}

    while not stop:
        t = now_us()
        if t >= deadline:
            break
        for side, data in schedule.due(t):
            out = 1 - side  # arrived on `side`, leaves by the other port
            if peers[out] is not None:
                try:
                    socks[out].sendto(data, peers[out])
                    dirs[side].counts["delivered"] += 1
                except OSError:
                    pass
        nxt = schedule.next_time()
        wait_ms = 200 if nxt is None else max(0, (nxt - now_us() + 999) // 1000)
        wait_ms = min(wait_ms, max(0, (deadline - now_us()) // 1000), 200)
        try:
            events = poller.poll(wait_ms)
        except InterruptedError:
            continue
        for fd, _ in events:
            side = fd_side[fd]
            for _ in range(64):
                try:
                    data, addr = socks[side].recvfrom(65536)
                except (BlockingIOError, InterruptedError):
                    break
                except ConnectionRefusedError:
                    # A datagram sent to a peer not (or no longer) bound came back as
                    # ICMP port unreachable: the link goes on.
                    continue
                if peers[side] is None:
                    peers[side] = addr
                elif addr != peers[side]:
                    foreign += 1
                    continue
                arrival = now_us()
                for when in dirs[side].offer(arrival, len(data)):
                    schedule.add(when, (side, data))

    print(dirs[0].summary("ab"), flush=True)
    print(dirs[1].summary("ba"), flush=True)
    print("foreign=%d" % foreign, flush=True)


if __name__ == "__main__":
    main()
