#!/usr/bin/python3
"""Namespace lab for the pseudo-TCP engine: two network namespaces joined by a pair of TUN
devices that this process bridges packet by packet through the seeded impairments of
impair_core (delay, jitter, reordering, duplication), so kernel TCP (iperf3) and our UDP
meet the same link. The rate is set by tbf on the TUN devices, loss by nft "numgen
random" in each receiving namespace's prerouting chain (a drop in the output hook would
fail the sender's sendto with EPERM instead of losing the datagram).

Needs root and /dev/net/tun; otherwise every command prints why and exits 77 (skipped).
Addresses are 198.18.0.1 (namespace A) and 198.18.0.2 (namespace B); names carry the
process id; everything is removed on exit, also on SIGTERM/SIGINT.

Commands:
  check                               exit 0 when the lab can run, else 77
  selftest                            the harness checks (iperf3 loss, echo round trip)
  transfer PTCP_PEER                  ptcp_peer pairs across the lab (20 ms, 2 % loss,
                                      reordering, duplication), 4 MiB each way
"""

import argparse
import atexit
import fcntl
import json
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import impair_core  # noqa: E402

SKIP = 77
TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
ADDR_A = "198.18.0.1"
ADDR_B = "198.18.0.2"


def why_not():
    if os.geteuid() != 0:
        return "the namespace lab needs root"
    if not os.path.exists("/dev/net/tun"):
        return "the namespace lab needs /dev/net/tun"
    for tool in ("ip", "tc", "nft"):
        if shutil.which(tool) is None:
            return "the namespace lab needs %s" % tool
    return None


def sh(*args, check=True):
    return subprocess.run(list(args), check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=30)


def open_tun(name):
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_CLOEXEC)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    os.set_blocking(fd, False)
    return fd


class Lab:
    """Two namespaces, the TUN pair and the bridge thread. Use as a context manager."""

    def __init__(self, delay_ms=0, jitter_ms=0, loss_pct=0.0, rate_mbit=0, reorder=0.0,
                 duplicate=0.0, seed=1):
        pid = os.getpid()
        self.ns = ["vqlabA%d" % pid, "vqlabB%d" % pid]
        self.tun = ["vqa%d" % pid, "vqb%d" % pid]
        self.profile = impair_core.Profile(delay_ms=delay_ms, jitter_ms=jitter_ms,
                                           duplicate=duplicate, reorder=reorder)
        self.loss_pct = loss_pct
        self.rate_mbit = rate_mbit
        self.seed = seed
        self.fds = []
        self.stop = threading.Event()
        self.thread = None
        self.dirs = None

    def __enter__(self):
        atexit.register(self.close)
        for sig in (signal.SIGTERM, signal.SIGINT):
            signal.signal(sig, lambda *_: sys.exit(1))
        for ns in self.ns:
            sh("ip", "netns", "add", ns)
        for ns, tun, addr in zip(self.ns, self.tun, (ADDR_A, ADDR_B)):
            self.fds.append(open_tun(tun))
            sh("ip", "link", "set", tun, "netns", ns)
            sh("ip", "-n", ns, "link", "set", "lo", "up")
            sh("ip", "-n", ns, "addr", "add", addr + "/24", "dev", tun)
            # A deep device queue: bursts wait for the bridge instead of being dropped.
            sh("ip", "-n", ns, "link", "set", tun, "up", "mtu", "1500", "txqueuelen", "10000")
            if self.rate_mbit:
                sh("ip", "netns", "exec", ns, "tc", "qdisc", "add", "dev", tun, "root", "tbf",
                   "rate", "%dmbit" % self.rate_mbit, "burst", "32kb", "latency", "100ms")
            if self.loss_pct:
                per_10000 = int(round(self.loss_pct * 100))
                rules = ("table ip vqlab {\n chain pre {\n"
                         "  type filter hook prerouting priority -300; policy accept;\n"
                         "  numgen random mod 10000 < %d drop\n }\n}\n" % per_10000)
                subprocess.run(["ip", "netns", "exec", ns, "nft", "-f", "-"], input=rules, text=True,
                               check=True, timeout=30)
        start = time.monotonic_ns() // 1000
        self.dirs = [impair_core.Direction(self.seed, d, self.profile, start) for d in (0, 1)]
        self.thread = threading.Thread(target=self._bridge, daemon=True)
        self.thread.start()
        return self

    def _bridge(self):
        schedule = impair_core.Schedule()
        poller = select.poll()
        for fd in self.fds:
            poller.register(fd, select.POLLIN)
        side_of = {self.fds[0]: 0, self.fds[1]: 1}
        while not self.stop.is_set():
            now = time.monotonic_ns() // 1000
            for side, pkt in schedule.due(now):
                try:
                    os.write(self.fds[1 - side], pkt)
                    self.dirs[side].counts["delivered"] += 1
                except OSError:
                    pass
            nxt = schedule.next_time()
            wait = 50 if nxt is None else max(0, min(50, (nxt - time.monotonic_ns() // 1000) // 1000))
            for fd, _ in poller.poll(wait):
                side = side_of[fd]
                for _ in range(64):
                    try:
                        pkt = os.read(fd, 65536)
                    except (BlockingIOError, InterruptedError):
                        break
                    except OSError:
                        break
                    t = time.monotonic_ns() // 1000
                    for when in self.dirs[side].offer(t, len(pkt)):
                        schedule.add(when, (side, pkt))

    def exec_args(self, side, argv):
        return ["ip", "netns", "exec", self.ns[side]] + list(argv)

    def close(self):
        self.stop.set()
        if self.thread is not None:
            self.thread.join(timeout=2)
            self.thread = None
        for fd in self.fds:
            try:
                os.close(fd)
            except OSError:
                pass
        self.fds = []
        for ns in self.ns:
            sh("ip", "netns", "del", ns, check=False)

    def __exit__(self, *exc):
        self.close()
        return False


def iperf_run(lab, client_args, timeout=600, settle=0.3):
    """One iperf3 run across the lab: a one-shot server in the second namespace, the client
    (`client_args` after "-c ADDR_B") in the first; its JSON report."""
    server = subprocess.Popen(lab.exec_args(1, ["iperf3", "-s", "-1", "-B", ADDR_B]),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(settle)
        out = subprocess.run(lab.exec_args(0, ["iperf3", "-c", ADDR_B, "-J"] + client_args),
                             stdout=subprocess.PIPE, text=True, timeout=timeout).stdout
    finally:
        server.kill()
        server.wait(timeout=5)
    return json.loads(out)


def iperf_tcp_mbit(lab, total, window=None, parallel=1, timeout=900):
    """Kernel TCP's received rate in Mbit/s for `total` bytes over `parallel` streams."""
    args = ["-n", str(total)]
    if window:
        args += ["-w", window]
    if parallel > 1:
        args += ["-P", str(parallel)]
    return iperf_run(lab, args, timeout)["end"]["sum_received"]["bits_per_second"] / 1e6


def iperf_udp_loss(loss_pct, datagrams=20000):
    """iperf3 -u over `datagrams` datagrams with nft loss set; the loss iperf3 reports."""
    with Lab(loss_pct=loss_pct) as lab:
        report = iperf_run(lab, ["-u", "-l", "200", "-b", "2M", "-k", str(datagrams)], timeout=120,
                           settle=0.5)
        return float(report["end"]["sum"]["lost_percent"])


ECHO = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 0))
print(s.getsockname()[1], flush=True)
s.settimeout(30)
while True:
    data, a = s.recvfrom(2048)
    if data == b"stop":
        break
    s.sendto(data, a)
"""

PING = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
to = (sys.argv[1], int(sys.argv[2]))
rtts = []
for i in range(int(sys.argv[3])):
    t = time.monotonic()
    s.sendto(str(i).encode(), to)
    try:
        while s.recvfrom(2048)[0] != str(i).encode():
            pass
        rtts.append((time.monotonic() - t) * 1000)
    except socket.timeout:
        pass
    time.sleep(0.02)
s.sendto(b"stop", to)
rtts.sort()
print(rtts[0] if rtts else -1, rtts[len(rtts) // 2] if rtts else -1)
"""


def echo_rtt(delay_ms):
    """Shortest and median round trip of 50 UDP echoes across the lab with `delay_ms` set
    each way. The shortest is the link's own: a busy machine only adds to the others."""
    with Lab(delay_ms=delay_ms) as lab:
        echo = subprocess.Popen(lab.exec_args(1, [sys.executable, "-c", ECHO, ADDR_B]),
                                stdout=subprocess.PIPE, text=True)
        try:
            port = echo.stdout.readline().strip()
            out = subprocess.run(lab.exec_args(0, [sys.executable, "-c", PING, ADDR_B, port, "50"]),
                                 stdout=subprocess.PIPE, text=True, timeout=60).stdout
        finally:
            echo.kill()
            echo.wait(timeout=5)
        low, median = (float(v) for v in out.split())
        return low, median


def ptcp_pair(lab, peer, send_a, send_b, timeout_ms=120000):
    """ptcp_peer accepting in B and connecting from A; the two result dictionaries."""
    port = 40000 + os.getpid() % 20000
    common = ["--gen", "v1", "--timeout-ms", str(timeout_ms)]
    acc = subprocess.Popen(lab.exec_args(1, [peer, "--accept", "--local", "%s:%d" % (ADDR_B, port),
                                             "--remote", "%s:%d" % (ADDR_A, port), "--send", str(send_b),
                                             "--recv", str(send_a), "--seed", "2"] + common),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(0.2)
    con = subprocess.Popen(lab.exec_args(0, [peer, "--connect", "--local", "%s:%d" % (ADDR_A, port),
                                             "--remote", "%s:%d" % (ADDR_B, port), "--send", str(send_a),
                                             "--recv", str(send_b), "--seed", "1"] + common),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    results = []
    for p in (con, acc):
        try:
            out, err = p.communicate(timeout=timeout_ms / 1000 + 20)
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
        fields = dict(kv.split("=", 1) for kv in out.split()) if out.startswith("conv=") else {}
        fields["rc"] = p.returncode
        fields["err"] = err
        results.append(fields)
    return results


def pattern_sha256(seed, n):
    import hashlib
    x = seed
    out = bytearray(n)
    for i in range(n):
        x = (1664525 * x + 1013904223) & 0xFFFFFFFF
        out[i] = x >> 24
    return hashlib.sha256(out).hexdigest()


def transfer(peer):
    n = 4 << 20
    with Lab(delay_ms=10, loss_pct=2.0, reorder=0.05, duplicate=0.01, seed=4) as lab:
        con, acc = ptcp_pair(lab, peer, n, n)
    ok = (con["rc"] == 0 and acc["rc"] == 0 and con.get("sha256") == pattern_sha256(2, n)
          and acc.get("sha256") == pattern_sha256(1, n))
    print("lab transfer 4 MiB each way: connect %s, accept %s %s" % (con, acc, "ok" if ok else "FAIL"))
    return 0 if ok else 1


def selftest():
    failures = 0
    lost = iperf_udp_loss(1.0)
    ok = 0.6 <= lost <= 1.4
    failures += not ok
    print("iperf3 -u, 20000 datagrams, 1 %% loss set: %.2f %% lost %s" % (lost, "ok" if ok else "FAIL"))
    for delay in (10, 50):
        rtt, median = echo_rtt(delay)
        ok = abs(rtt - 2 * delay) <= 3
        failures += not ok
        print("UDP echo, %d ms each way: round trip %.1f ms (median %.1f) %s"
              % (delay, rtt, median, "ok" if ok else "FAIL"))
    return 1 if failures else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("command", choices=["check", "selftest", "transfer"])
    ap.add_argument("peer", nargs="?", help="ptcp_peer for transfer")
    args = ap.parse_args()
    reason = why_not()
    if reason:
        print("skipped: %s" % reason)
        return SKIP
    if args.command == "check":
        return 0
    if args.command == "transfer":
        if not args.peer or not os.access(args.peer, os.X_OK):
            print("skipped: ptcp_peer was not built")
            return SKIP
        return transfer(args.peer)
    return selftest()


if __name__ == "__main__":
    sys.exit(main())
