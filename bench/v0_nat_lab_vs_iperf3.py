#!/usr/bin/python3
"""First-generation mappings in the NAT lab (VQP2PLibrary/tests/tools/nat_lab.py) against
iperf3: a session made by the wrapper in the client LAN maps the simulated device through a
punched path (cone NATs) and a relayed one (symmetric NATs); curl downloads 64 MiB through
127.0.0.1 three times; iperf3 TCP moves as many bytes from the device LAN to the client LAN
over the same NATs (a port forward on the device NAT), in the same run. Prints, per path,
the median download rate, iperf3's, their ratio, and the time from start_connect to the
mapping result. Needs root; not run by CI.

Usage: v0_nat_lab_vs_iperf3.py LAB_CLIENT NICE_PEER [ROUNDS]"""

import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "VQP2PLibrary", "tests", "tools"))
import nat_lab as lab_mod  # noqa: E402


def iperf3_mbit(lab):
    server = lab.start(lab_mod.DL, ["iperf3", "-s", "-1", "-B", lab_mod.DEVICE, "-p", str(lab_mod.IPERF_PORT)])
    time.sleep(0.5)
    out = lab_mod.in_ns(lab_mod.CL, "iperf3", "-c", lab_mod.DNAT_WAN, "-p", str(lab_mod.IPERF_PORT), "-R", "-n",
                        str(lab_mod.FILE_SIZE), "-J", check=False, timeout=300).stdout
    server.wait(timeout=30)
    import json
    return json.loads(out)["end"]["sum_received"]["bits_per_second"] / 1e6


def curl_mbit(sha):
    t0 = time.monotonic()
    out = lab_mod.in_ns(lab_mod.CL, "sh", "-c", "curl -sSf --max-time 300 http://127.0.0.1:%d/big.bin | sha256sum" %
                        lab_mod.LOCAL_PORT, check=False, timeout=330).stdout.split(" ")[0]
    took = time.monotonic() - t0
    if out != sha:
        raise RuntimeError("curl fetched the wrong bytes")
    return lab_mod.FILE_SIZE * 8 / took / 1e6


def one(variant, lab_client, nice_peer, rounds):
    device_variant = "symmetric" if variant == "symmetric" else "cone"

    def check(ok, what):
        if not ok:
            raise RuntimeError(what)

    with tempfile.TemporaryDirectory(prefix="vq_nat_bench_") as tmp, lab_mod.Lab(variant, device_variant) as lab:
        sv = lab_mod.start_services(lab, tmp, nice_peer, check)
        client, result = lab_mod.start_client(lab, sv, tmp, lab_client)
        check(result.get("map") == 0, "mapping failed: %s" % result)
        ours, theirs = [], []
        for _ in range(rounds):
            ours.append(curl_mbit(sv.sha))
            theirs.append(iperf3_mbit(lab))
        lab_mod.stop_client(client)
        o, t = statistics.median(ours), statistics.median(theirs)
        path = "punched" if result.get("proxy") == 0 else "relayed"
        print("%-8s download %8.1f Mbit/s  iperf3 %8.1f Mbit/s  ratio %.3f  connect %d ms  map %d ms" %
              (path, o, t, o / t, result.get("connect_ms", -1), result.get("map_ms", -1)))


def main():
    reason = lab_mod.why_not()
    if reason or len(sys.argv) < 3:
        print(reason or __doc__)
        return 77 if reason else 2
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    for variant in ("cone", "symmetric"):
        one(variant, sys.argv[1], sys.argv[2], rounds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
