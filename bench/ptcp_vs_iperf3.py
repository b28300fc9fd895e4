#!/usr/bin/python3
"""Pseudo-TCP against kernel TCP (iperf3) on the same impaired link of the namespace lab
(VQP2PLibrary/tests/tools/ptcp_lab.py; root and /dev/net/tun needed), and bytes per
CPU-second on plain loopback.

For each round trip (20, 100 ms) and loss (0, 0.5, 2 %) at 50 Mbit/s it runs one
ptcp_peer pair (one direction) and iperf3 (TCP, default window and -w 64K, near our
61,440-byte window; -s -1 in one namespace, the client in the other) and prints both
rates, their ratios, and our fraction of the ceiling min(link rate, 61,440 B / round trip).

usage: ptcp_vs_iperf3.py PTCP_PEER [--quick]"""

import os
import resource
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "VQP2PLibrary", "tests", "tools"))
import ptcp_lab  # noqa: E402

RATE_MBIT = 50
WINDOW = 61440


def ours(lab, peer, n):
    con, acc = ptcp_lab.ptcp_pair(lab, peer, n, 0, timeout_ms=600000)
    if con["rc"] != 0 or acc["rc"] != 0:
        return None
    return n * 8 / (int(acc["ms"]) / 1000.0) / 1e6


def cpu_of(argv_server, argv_client, settle=0.3):
    """Runs a server and a client; user + system seconds of both."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    server = subprocess.Popen(argv_server, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    time.sleep(settle)
    client = subprocess.run(argv_client, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=600)
    server.wait(timeout=60)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime), client.returncode


def loopback_cpu(peer, n):
    common = ["--gen", "v1", "--timeout-ms", "600000"]
    ptcp, rc = cpu_of([peer, "--accept", "--local", "127.0.0.1:47001", "--remote", "127.0.0.1:47002",
                       "--recv", str(n)] + common,
                      [peer, "--connect", "--local", "127.0.0.1:47002", "--remote", "127.0.0.1:47001",
                       "--send", str(n)] + common)
    tcp, _ = cpu_of(["iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", "47003"],
                    ["iperf3", "-c", "127.0.0.1", "-p", "47003", "-n", str(n)])
    return n / ptcp if rc == 0 and ptcp > 0 else 0, n / tcp if tcp > 0 else 0


def main():
    if len(sys.argv) < 2 or not os.access(sys.argv[1], os.X_OK):
        print(__doc__)
        return 2
    peer = sys.argv[1]
    quick = "--quick" in sys.argv
    reason = ptcp_lab.why_not()
    if reason:
        print("skipped: %s" % reason)
        return ptcp_lab.SKIP
    print("%-6s %-5s %10s %10s %10s %8s %8s %9s" % ("rtt", "loss", "ours", "iperf3", "-w 64K", "ratio",
                                                     "ratio64", "ceiling"))
    for rtt in (20, 100):
        for loss in (0.0, 0.5, 2.0):
            n = (8 << 20) if rtt == 20 else (2 << 20)
            if quick:
                n //= 4
            ceiling = min(RATE_MBIT, WINDOW * 8 / (rtt / 1000.0) / 1e6)
            with ptcp_lab.Lab(delay_ms=rtt // 2, loss_pct=loss, rate_mbit=RATE_MBIT, seed=rtt) as lab:
                our = ours(lab, peer, n)
                tcp = ptcp_lab.iperf_tcp_mbit(lab, n)
                tcp64 = ptcp_lab.iperf_tcp_mbit(lab, n, "64K")
            if our is None:
                print("%-6d %-5.1f ptcp_peer failed" % (rtt, loss))
                continue
            print("%-6d %-5.1f %8.2f M %8.2f M %8.2f M %8.2f %8.2f %8.0f%%"
                  % (rtt, loss, our, tcp, tcp64, our / tcp, our / tcp64, 100 * our / ceiling))
    n = (16 << 20) if quick else (64 << 20)
    ours_b, tcp_b = loopback_cpu(peer, n)
    print("loopback, bytes per CPU-second: ours %.3g, iperf3 %.3g, ratio %.3f"
          % (ours_b, tcp_b, ours_b / tcp_b if tcp_b else 0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
