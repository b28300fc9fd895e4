#!/usr/bin/python3
"""Second-generation mappings in the NAT lab (VQP2PLibrary/tests/tools/nat_lab_v1.py)
against curl straight to lighttpd: the library, driven through its C interface by
agent_lab_driver in the client LAN, maps the simulated device over the punch (cone NATs,
only the punch call answered) and over the relay (the client NAT drops UDP). In each lab
curl downloads the file through 127.0.0.1 and, in turn, straight from lighttpd through a
port forward on the device NAT, ROUNDS times each. Prints per path the median rates, their
ratio, the time from the session's creation to the port-mapping result (median over the
driver runs), and the driver's peak resident memory (VmHWM) after one more run in which
curl reads the file with --limit-rate. Needs root; not run by CI.

Usage: v1_nat_lab_vs_lighttpd.py AGENT_LAB_DRIVER [ROUNDS] [MiB] [LIMIT_RATE]
       (defaults 3 rounds, 64 MiB, 8M)"""

import json
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "VQP2PLibrary", "tests", "tools"))
import nat_lab as lab_mod  # noqa: E402
import nat_lab_v1 as v1  # noqa: E402


def curl_mbit(url, size, rate=""):
    limit = " --limit-rate " + rate if rate else ""
    out = lab_mod.in_ns(lab_mod.CL, "sh", "-c", "curl -sSf --max-time 600%s -o /dev/null -w '%%{size_download} "
                        "%%{time_total}' %s" % (limit, url), check=False, timeout=650).stdout.split()
    if len(out) != 2 or int(out[0]) != size:
        raise RuntimeError("curl fetched %s of %d bytes from %s" % (out[:1], size, url))
    return size * 8 / float(out[1]) / 1e6


def driver_run(lab, w, tmp, driver):
    proc, result = v1.start_driver(lab, w, tmp, driver)
    if result.get("map") != 0:
        raise RuntimeError("mapping failed: %s" % result)
    return proc, result


def driver_stop(proc):
    proc.stdin.close()
    line = lab_mod.read_line(proc, 60)
    proc.wait(timeout=30)
    return json.loads(line) if line else {}


def one(path, driver, rounds, size, rate):
    client_nat = "cone" if path == "punch" else "udp_drop"

    def check(ok, what):
        if not ok:
            raise RuntimeError(what)

    with tempfile.TemporaryDirectory(prefix="vq_nat_bench_v1_") as tmp, lab_mod.Lab(client_nat, "cone") as lab:
        w = v1.start_world(lab, v1.LAB_PLACES, tmp, size, check, forward=lab.set_device_rules,
                           relay=(path == "relay"))
        mapped = "http://127.0.0.1:%d/big.bin" % v1.LOCAL_PORT
        straight = "http://%s:%d/big.bin" % (lab_mod.DNAT_WAN, v1.WEB_PORT)
        proc, result = driver_run(lab, w, tmp, driver)
        want = 0 if path == "punch" else 1
        check(result.get("proxy") == want, "status proxy %s, expected %d" % (result.get("proxy"), want))
        map_ms = [result["map_ms"]]
        ours, theirs = [], []
        for _ in range(rounds):
            ours.append(curl_mbit(mapped, size))
            theirs.append(curl_mbit(straight, size))
        driver_stop(proc)
        # A fresh driver for the time to the mapping and the memory under a throttled reader.
        w.script(punch=True, relay=(path == "relay"))
        proc, result = driver_run(lab, w, tmp, driver)
        map_ms.append(result["map_ms"])
        curl_mbit(mapped, size, rate)
        end = driver_stop(proc)
        o, t = statistics.median(ours), statistics.median(theirs)
        print("%-6s mapped %8.1f Mbit/s  lighttpd %8.1f Mbit/s  ratio %.3f  creation to mapping %.0f ms  "
              "peak memory %d KiB (curl --limit-rate %s; %d KiB at the mapping)" %
              (path, o, t, o / t, statistics.median(map_ms), end.get("vm_hwm_kib", -1), rate,
               result.get("vm_hwm_kib", -1)))


def main():
    reason = lab_mod.why_not()
    if reason or len(sys.argv) < 2:
        print(reason or __doc__)
        return 77 if reason else 2
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    size = (int(sys.argv[3]) if len(sys.argv) > 3 else 64) << 20
    rate = sys.argv[4] if len(sys.argv) > 4 else "8M"
    for path in ("punch", "relay"):
        one(path, sys.argv[1], rounds, size, rate)
    return 0


if __name__ == "__main__":
    sys.exit(main())
