#!/usr/bin/python3
"""Pseudo-TCP channels against kernel TCP streams on the same impaired link of the namespace
lab (VQP2PLibrary/tests/tools/ptcp_lab.py; root and /dev/net/tun needed): 20 ms round trip,
100 Mbit/s, 0.5 % loss.

For K = 1, 16 and 128 channels it runs one ptcp_peer pair with --channels K (each channel
sends N bytes one way) and iperf3 -P K with the same total, and prints the aggregate rates,
their ratio, our fraction of the ceiling min(link rate, K x 61,440 B / round trip), and the
memory per conversation (the peers' RSS growth over their opens / K) beside the 153,600
bytes of a conversation's two rings.

usage: ptcp_channels_vs_iperf3.py PTCP_PEER [--quick]"""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "VQP2PLibrary", "tests", "tools"))
import ptcp_lab  # noqa: E402

RATE_MBIT = 100
RTT_MS = 20
LOSS_PCT = 0.5
WINDOW = 61440
RINGS = 61440 + 92160


def parse(out):
    """The conversation lines and the closing "channels=... rss_growth=..." line."""
    convs, extra = [], {}
    for line in out.splitlines():
        fields = dict(kv.split("=", 1) for kv in line.split() if "=" in kv)
        if "conv" in fields:
            convs.append(fields)
        elif "rss_growth" in fields:
            extra = fields
    return convs, extra


def ours(lab, peer, k, per_conv):
    port = 41000 + os.getpid() % 20000
    common = ["--gen", "v1", "--timeout-ms", "600000", "--channels", str(k)]
    acc = subprocess.Popen(lab.exec_args(1, [peer, "--accept", "--local", "%s:%d" % (ptcp_lab.ADDR_B, port),
                                             "--remote", "%s:%d" % (ptcp_lab.ADDR_A, port),
                                             "--recv", str(per_conv), "--seed", "1001"] + common),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(0.3)
    con = subprocess.Popen(lab.exec_args(0, [peer, "--connect", "--local", "%s:%d" % (ptcp_lab.ADDR_A, port),
                                             "--remote", "%s:%d" % (ptcp_lab.ADDR_B, port),
                                             "--send", str(per_conv), "--seed", "1"] + common),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    outs = []
    for p in (con, acc):
        try:
            out, err = p.communicate(timeout=660)
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
        outs.append((p.returncode, out, err))
    if any(rc != 0 for rc, _, _ in outs):
        print("  ptcp_peer failed: %s" % "; ".join(err.strip() for _, _, err in outs if err.strip()))
        return None
    acc_convs, acc_extra = parse(outs[1][1])
    _, con_extra = parse(outs[0][1])
    if len(acc_convs) != k or any(int(c["received"]) != per_conv for c in acc_convs):
        print("  ptcp_peer pair: incomplete result")
        return None
    # The accepting side's clocks start at each conversation's opening: the slowest one
    # spans the whole transfer.
    ms = max(int(c["ms"]) for c in acc_convs)
    rate = k * per_conv * 8 / (ms / 1000.0) / 1e6
    mem = max(int(con_extra.get("rss_growth", 0)), int(acc_extra.get("rss_growth", 0))) / k
    return rate, mem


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
    print("%-5s %10s %10s %8s %9s %14s %10s" % ("K", "ours", "iperf3 -P", "ratio", "ceiling", "bytes/conv", "rings"))
    for k in (1, 16, 128):
        total = (16 << 20) if not quick else (4 << 20)
        per_conv = max(total // k, 64 << 10)
        total = per_conv * k
        ceiling = min(RATE_MBIT, k * WINDOW * 8 / (RTT_MS / 1000.0) / 1e6)
        with ptcp_lab.Lab(delay_ms=RTT_MS // 2, loss_pct=LOSS_PCT, rate_mbit=RATE_MBIT, seed=k) as lab:
            result = ours(lab, peer, k, per_conv)
            tcp = ptcp_lab.iperf_tcp_mbit(lab, total, parallel=k)
        if result is None:
            print("%-5d ptcp_peer failed (iperf3 %.2f M)" % (k, tcp))
            continue
        rate, mem = result
        print("%-5d %8.2f M %8.2f M %8.2f %8.0f%% %14.0f %10d"
              % (k, rate, tcp, rate / tcp if tcp else 0, 100 * rate / ceiling, mem, RINGS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
