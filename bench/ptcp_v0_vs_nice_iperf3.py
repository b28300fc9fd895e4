#!/usr/bin/python3
"""The first generation's pseudo-TCP against libnice's pseudo-TCP (the same protocol) and
kernel TCP (iperf3) on the same impaired link of the namespace lab
(VQP2PLibrary/tests/tools/ptcp_lab.py; root and /dev/net/tun needed).

For each round trip (20, 100 ms) and loss (0, 0.5, 2 %) at 50 Mbit/s it runs one
ptcp_peer --gen v0 pair, one nice_ptcp_peer pair (libnice to libnice) and iperf3 (TCP,
-w 64K, near the 61,440-byte window), one direction each, and prints the three rates,
our ratios to libnice and to iperf3, and our fraction of the ceiling
min(link rate, 61,440 B / round trip).

usage: ptcp_v0_vs_nice_iperf3.py PTCP_PEER NICE_PTCP_PEER [--quick]"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "VQP2PLibrary", "tests", "tools"))
import ptcp_lab  # noqa: E402

RATE_MBIT = 50
WINDOW = 61440


def pair_rate(lab, peer, n):
    con, acc = ptcp_lab.ptcp_pair(lab, peer, n, 0, timeout_ms=600000, gen="v0")
    if con["rc"] != 0 or acc["rc"] != 0 or int(acc.get("received", 0)) != n:
        return None
    return n * 8 / (max(1, int(acc["ms"])) / 1000.0) / 1e6


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if len(args) < 2 or not all(os.access(a, os.X_OK) for a in args[:2]):
        print(__doc__)
        return 2
    ours_peer, nice_peer = args[0], args[1]
    quick = "--quick" in sys.argv
    reason = ptcp_lab.why_not()
    if reason:
        print("skipped: %s" % reason)
        return ptcp_lab.SKIP
    print("%-6s %-5s %10s %10s %10s %9s %9s %9s" % ("rtt", "loss", "ours v0", "libnice", "iperf3 64K",
                                                    "/libnice", "/iperf3", "ceiling"))
    for rtt in (20, 100):
        for loss in (0.0, 0.5, 2.0):
            n = (8 << 20) if rtt == 20 else (2 << 20)
            if quick:
                n //= 4
            ceiling = min(RATE_MBIT, WINDOW * 8 / (rtt / 1000.0) / 1e6)
            with ptcp_lab.Lab(delay_ms=rtt // 2, loss_pct=loss, rate_mbit=RATE_MBIT, seed=rtt) as lab:
                our = pair_rate(lab, ours_peer, n)
                nice = pair_rate(lab, nice_peer, n)
                tcp64 = ptcp_lab.iperf_tcp_mbit(lab, n, "64K")
            if our is None or nice is None:
                print("%-6d %-5.1f %s failed" % (rtt, loss, "ptcp_peer" if our is None else "nice_ptcp_peer"))
                continue
            print("%-6d %-5.1f %8.2f M %8.2f M %8.2f M %9.2f %9.2f %8.0f%%"
                  % (rtt, loss, our, nice, tcp64, our / nice, our / tcp64, 100 * our / ceiling))
    return 0


if __name__ == "__main__":
    sys.exit(main())
