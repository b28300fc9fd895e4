#!/usr/bin/python3
"""The first generation's punched path against libnice's pseudo-TCP on the same impaired
link of the namespace lab (VQP2PLibrary/tests/tools/ptcp_lab.py; root and /dev/net/tun
needed): 20 ms round trip, 0 % and 1 % loss, 1 and 8 channels.

- ours: punch_v0_peer in namespace A (the library's punching session and its channels,
  one 64 KiB buffer in flight per channel and writable notice) to the simulated device
  (peers/v0_punch_sim.py) in namespace B, which strips the frame heads and bridges each
  conversation to one nice_ptcp_peer on B's side;
- libnice: a nice_ptcp_peer pair (libnice to libnice) across the same link;
- plain: ptcp_peer --gen v0 (our engine without the channel's rule) to nice_ptcp_peer;
- plain+sim: the same through the simulated device in its bare relay mode, which puts
  the same Python process in the path as for ours: ours / plain+sim is the cost of the
  punching session and the channels' rule alone;
- mapped: the same punched path through the mapped port: punch_v0_peer --listen in A
  (the punching manager and one local session per accepted connection), K curl uploads
  (curl -T) into it, carried by nice_ptcp_peer --backend in B to a web server there
  (peers/http_device.py, which answers each upload's SHA-256, checked here); the rate is
  bytes over the slowest curl's own time. mapped / ours is what the local session, the
  application's TCP connection and the device's backend connection add.
Each sends BYTES per channel from A to B; the rate is the aggregate taken by the
receiving peer (bytes over the slowest conversation's time). The three take turns, RUNS
times per row (loss makes single runs vary widely); printed are the medians, ours /
libnice, ours / plain, and ours against the window's ceiling K x 61,440 B per round trip,
then the same ratios for mapped, and mapped / ours.

usage: punch_v0_vs_nice.py PUNCH_V0_PEER NICE_PTCP_PEER PTCP_PEER [--quick] [--runs=N]"""

import hashlib
import os
import statistics
import tempfile
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "VQP2PLibrary", "tests", "tools")
PEERS = os.path.join(HERE, "..", "VQP2PLibrary", "tests", "peers")
sys.path.insert(0, TOOLS)
import ptcp_lab  # noqa: E402

RTT_MS = 20
WINDOW = 61440
UUID_HEX = "70756e63682d62656e6368"  # "punch-bench"
PROTOCOL = "https"  # the simulated device offers http and https; "auto" takes https
# The protocol message at the head of each channel: 00, u16 LE length, then
# Client2Device { 4: Protocol { 1: name } }.
PROTOCOL_MSG = 3 + 2 + 2 + len(PROTOCOL)
TIMEOUT_MS = 600000


def results(out):
    convs = []
    for line in out.splitlines():
        fields = dict(kv.split("=", 1) for kv in line.split() if "=" in kv)
        if "conv" in fields and "ms" in fields:
            convs.append(fields)
    return convs


def finish(procs, timeout):
    outs = []
    for p in procs:
        try:
            out, err = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
        outs.append((p.returncode, out, err))
    return outs


def stop(p):
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(timeout=10)


def rate_of(convs, k, n):
    if len(convs) != k or any(int(c["received"]) < n for c in convs):
        return None
    ms = max(max(1, int(c["ms"])) for c in convs)
    return k * n * 8 / (ms / 1000.0) / 1e6


def pair(lab, connect_peer, accept_peer, k, n):
    """K conversations from `connect_peer` in A to `accept_peer` in B; Mbit/s or None."""
    port = 42000 + os.getpid() % 20000
    common = ["--gen", "v0", "--timeout-ms", str(TIMEOUT_MS), "--channels", str(k), "--conv", "1"]
    acc = subprocess.Popen(lab.exec_args(1, [accept_peer, "--accept", "--local", "%s:%d" % (ptcp_lab.ADDR_B, port),
                                             "--remote", "%s:%d" % (ptcp_lab.ADDR_A, port), "--recv", str(n),
                                             "--send", "0", "--seed", "1"] + common),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    con = None
    try:
        time.sleep(0.3)
        con = subprocess.Popen(lab.exec_args(0, [connect_peer, "--connect",
                                                 "--local", "%s:%d" % (ptcp_lab.ADDR_A, port),
                                                 "--remote", "%s:%d" % (ptcp_lab.ADDR_B, port), "--send", str(n),
                                                 "--recv", "0", "--seed", "1"] + common),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        outs = finish([acc, con], TIMEOUT_MS / 1000 + 30)
    finally:
        for p in (con, acc):
            if p is not None:
                stop(p)
    rate = rate_of(results(outs[0][1]), k, n)
    if rate is None:
        print("  %s -> %s failed: %s" % (os.path.basename(connect_peer), os.path.basename(accept_peer),
                                         "; ".join(e.strip()[-300:] for _, _, e in outs if e.strip())))
    return rate


def plain_via_sim(lab, ptcp_peer, nice_peer, k, n):
    """K conversations from ptcp_peer in A through the simulated device's bare relay to
    nice_ptcp_peer in B."""
    base = 44000 + os.getpid() % 20000
    device_port, bridge_port, nice_port, own_port = base, base + 1, base + 2, base + 3
    b = ptcp_lab.ADDR_B
    sim = subprocess.Popen(lab.exec_args(1, ["/usr/bin/python3", os.path.join(PEERS, "v0_punch_sim.py"),
                                             "--host", b, "--device-port", str(device_port), "--bare",
                                             "--bridge-to", "%s:%d" % (b, nice_port),
                                             "--bridge-port", str(bridge_port), "--lifetime", "900"]),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    common = ["--gen", "v0", "--timeout-ms", str(TIMEOUT_MS), "--channels", str(k), "--conv", "1"]
    nice = subprocess.Popen(lab.exec_args(1, [nice_peer, "--accept", "--local", "%s:%d" % (b, nice_port),
                                              "--remote", "%s:%d" % (b, bridge_port), "--recv", str(n),
                                              "--send", "0", "--seed", "1"] + common),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    con = None
    try:
        sim.stdout.readline()
        con = subprocess.Popen(lab.exec_args(0, [ptcp_peer, "--connect",
                                                 "--local", "%s:%d" % (ptcp_lab.ADDR_A, own_port),
                                                 "--remote", "%s:%d" % (b, device_port), "--send", str(n),
                                                 "--recv", "0", "--seed", "1"] + common),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        rc, out, err = finish([nice], TIMEOUT_MS / 1000 + 30)[0]
    finally:
        for p in (con, sim, nice):
            if p is not None:
                stop(p)
    rate = rate_of(results(out), k, n)
    if rate is None:
        print("  ptcp_peer through the simulated device failed: nice rc %s %s" % (rc, err.strip()[-300:]))
    return rate


def punched(lab, punch_peer, nice_peer, k, n):
    """K channels of the punched path from A to the simulated device and libnice in B."""
    base = 43000 + os.getpid() % 20000
    device_port, bridge_port, nice_port = base, base + 1, base + 2
    b = ptcp_lab.ADDR_B
    sim = subprocess.Popen(lab.exec_args(1, ["/usr/bin/python3", os.path.join(PEERS, "v0_punch_sim.py"),
                                             "--host", b, "--device-port", str(device_port),
                                             "--bridge-to", "%s:%d" % (b, nice_port),
                                             "--bridge-port", str(bridge_port), "--lifetime", "900",
                                             "--set", 'uuid="%s"' % UUID_HEX, "--set", "heartbeat_ms=1000",
                                             # Every good SYN is answered, as the client repeats
                                             # its SYNs until a SYN-ACK gets through the loss.
                                             "--set", 'synack="every"']),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    nice = subprocess.Popen(lab.exec_args(1, [nice_peer, "--accept", "--local", "%s:%d" % (b, nice_port),
                                              "--remote", "%s:%d" % (b, bridge_port), "--conv", "1",
                                              "--channels", str(k), "--send", "0",
                                              "--recv", str(n + PROTOCOL_MSG), "--seed", "1",
                                              "--timeout-ms", str(TIMEOUT_MS)]),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    ours = None
    try:
        sim.stdout.readline()  # the STUN port: the simulator is up
        ours = subprocess.Popen(lab.exec_args(0, [punch_peer, "--local", ptcp_lab.ADDR_A,
                                                  "--device", "%s:%d" % (b, device_port), "--uuid", UUID_HEX,
                                                  "--channels", str(k), "--conv", "1", "--send", str(n),
                                                  "--seed", "1", "--timeout-ms", str(TIMEOUT_MS)]),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        rc, out, err = finish([nice], TIMEOUT_MS / 1000 + 30)[0]
    finally:
        for p in (ours, sim, nice):
            if p is not None:
                stop(p)
    convs = [dict(c, received=str(int(c["received"]) - PROTOCOL_MSG)) for c in results(out)]
    rate = rate_of(convs, k, n)
    if rate is None:
        ours_err = ours.stderr.read() if ours is not None else ""
        print("  punched path failed: nice rc %s %s %s" % (rc, err.strip()[-300:], ours_err.strip()[-300:]))
    return rate


def mapped(lab, punch_peer, nice_peer, k, n, blob, blob_sha):
    """K curl uploads of `blob` (n bytes) through the mapped port in A to the web server in B."""
    base = 45000 + os.getpid() % 20000
    device_port, bridge_port, nice_port = base, base + 1, base + 2
    b = ptcp_lab.ADDR_B
    procs = []
    try:
        web = subprocess.Popen(lab.exec_args(1, ["/usr/bin/python3", os.path.join(PEERS, "http_device.py"),
                                                 os.path.dirname(blob), "--lifetime", "900"]),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        procs.append(web)
        web_port = int(web.stdout.readline())
        sim = subprocess.Popen(lab.exec_args(1, ["/usr/bin/python3", os.path.join(PEERS, "v0_punch_sim.py"),
                                                 "--host", b, "--device-port", str(device_port),
                                                 "--bridge-to", "%s:%d" % (b, nice_port),
                                                 "--bridge-port", str(bridge_port), "--lifetime", "900",
                                                 "--set", 'uuid="%s"' % UUID_HEX, "--set", "heartbeat_ms=1000",
                                                 "--set", 'synack="every"']),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        procs.append(sim)
        nice = subprocess.Popen(lab.exec_args(1, [nice_peer, "--accept", "--local", "%s:%d" % (b, nice_port),
                                                  "--remote", "%s:%d" % (b, bridge_port), "--channels", "256",
                                                  "--timeout-ms", str(TIMEOUT_MS),
                                                  "--backend", "http=127.0.0.1:%d" % web_port]),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        procs.append(nice)
        sim.stdout.readline()  # the STUN port: the simulator is up
        ours = subprocess.Popen(lab.exec_args(0, [punch_peer, "--local", ptcp_lab.ADDR_A,
                                                  "--device", "%s:%d" % (b, device_port), "--uuid", UUID_HEX,
                                                  "--protocol", "http", "--listen", "127.0.0.1:0",
                                                  "--timeout-ms", str(TIMEOUT_MS)]),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        procs.append(ours)
        port = 0
        for _ in range(2):
            line = ours.stdout.readline()
            if line.startswith("listening port="):
                port = int(line.split("=", 1)[1])
        if port == 0:
            print("  mapped port failed: %s" % ours.stderr.read().strip()[-300:])
            return None
        curls = [subprocess.Popen(lab.exec_args(0, ["curl", "-sS", "--max-time", str(TIMEOUT_MS // 1000),
                                                    "-H", "Expect:", "-T", blob, "-w", " %{time_total}",
                                                    "http://127.0.0.1:%d/up%d" % (port, i)]),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for i in range(k)]
        outs = finish(curls, TIMEOUT_MS / 1000 + 30)
    finally:
        for p in reversed(procs):
            stop(p)
    times = []
    for rc, out, err in outs:
        fields = out.split()
        if rc != 0 or len(fields) != 2 or fields[0] != blob_sha:
            print("  mapped upload failed: rc %s %s %s" % (rc, out.strip()[-100:], err.strip()[-300:]))
            return None
        times.append(float(fields[1]))
    return k * n * 8 / max(times) / 1e6


def make_blob(directory, n):
    path = os.path.join(directory, "blob%d" % n)
    digest = hashlib.sha256()
    with open(path, "wb") as out:
        left = n
        while left > 0:
            chunk = os.urandom(min(left, 1 << 20))
            digest.update(chunk)
            out.write(chunk)
            left -= len(chunk)
    return path, digest.hexdigest()


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if len(args) < 3 or not all(os.access(a, os.X_OK) for a in args[:3]):
        print(__doc__)
        return 2
    punch_peer, nice_peer, ptcp_peer = args[:3]
    quick = "--quick" in sys.argv
    runs = 3
    for a in sys.argv[1:]:
        if a.startswith("--runs="):
            runs = max(1, int(a.split("=", 1)[1]))
    reason = ptcp_lab.why_not()
    if reason:
        print("skipped: %s" % reason)
        return ptcp_lab.SKIP
    print("round trip %d ms; rates in Mbit/s, aggregate over the channels, medians of %d runs" % (RTT_MS, runs))
    print("%-5s %-3s %9s %9s %9s %9s %9s %9s %9s %9s" % ("loss", "K", "ours", "libnice", "plain", "plain+sim",
                                                          "/libnice", "/plain", "/p+sim", "ceiling"))
    print("%-5s %-3s %9s %29s %9s %9s %9s %9s %9s" % ("", "", "mapped", "", "/libnice", "/plain", "/p+sim",
                                                      "ceiling", "/ours"))
    names = ("ours", "libnice", "plain", "plain+sim", "mapped")
    blobs = tempfile.TemporaryDirectory(prefix="punch_bench_")
    os.chmod(blobs.name, 0o755)
    for loss in (0.0, 1.0):
        for k in (1, 8):
            n = (8 << 20) if k == 1 else (4 << 20)
            if quick:
                n //= 4
            ceiling = k * WINDOW * 8 / (RTT_MS / 1000.0) / 1e6
            rates = {name: [] for name in names}
            blob, blob_sha = make_blob(blobs.name, n)
            with ptcp_lab.Lab(delay_ms=RTT_MS // 2, loss_pct=loss, seed=10 + k) as lab:
                for _ in range(runs):
                    rates["ours"].append(punched(lab, punch_peer, nice_peer, k, n))
                    rates["libnice"].append(pair(lab, nice_peer, nice_peer, k, n))
                    rates["plain"].append(pair(lab, ptcp_peer, nice_peer, k, n))
                    rates["plain+sim"].append(plain_via_sim(lab, ptcp_peer, nice_peer, k, n))
                    rates["mapped"].append(mapped(lab, punch_peer, nice_peer, k, n, blob, blob_sha))
            if any(r is None for rs in rates.values() for r in rs):
                print("%-5.1f %-3d incomplete %s" % (loss, k, rates))
                continue
            ours, nice, plain, via, local = (statistics.median(rates[name]) for name in names)
            print("%-5.1f %-3d %9.2f %9.2f %9.2f %9.2f %9.3f %9.3f %9.3f %8.0f%%"
                  % (loss, k, ours, nice, plain, via, ours / nice, ours / plain, ours / via, 100 * ours / ceiling))
            print("%-5s %-3s %9.2f %29s %9.3f %9.3f %9.3f %8.0f%% %9.3f"
                  % ("", "", local, "", local / nice, local / plain, local / via, 100 * local / ceiling,
                     local / ours))
            print("      runs: %s" % "; ".join("%s %s" % (name, " ".join("%.2f" % r for r in rs))
                                             for name, rs in rates.items()))
            sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
