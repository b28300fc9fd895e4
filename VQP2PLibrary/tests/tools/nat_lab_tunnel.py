#!/usr/bin/python3
"""The network library's tunnel adapter in the NAT lab (nat_lab.py, the second generation's
world of nat_lab_v1.py): tunnel_lab_driver runs the adapter in the client LAN, maps the
simulated device's "http" service behind the device NAT and prints the result record and
each path event; curl fetches lighttpd's file through 127.0.0.1 from a fixed source port.

Cases (nat_lab.py tunnel CASE DRIVER [MiB]):
  punched  cone NATs, only the punch call answered: result proxy 0, the body intact, an
           event on the punched path (is_relay 0) whose app_port is curl's source port
  relayed  the client NAT drops UDP (its drop rule counts), both calls answered: result
           proxy 1, the body intact, an event on the relay path (is_relay 1) whose
           app_port is curl's source port
  relay_to_punch  cone NATs, the relay answered at once and the punch 4 s late: result
           proxy 1; a throttled curl keeps its connection open while the punched path
           comes up: an event on the relay path, then one on the punched path, both
           naming curl's source port; the body arrives intact
Each case ends with standard input closed: the driver stops the mapping (1, no entry
and no local port left), tears the library
down (0) and ends with status 0."""

import json
import os
import subprocess
import tempfile
import time

import nat_lab as lab_mod
import nat_lab_v1 as v1
from nat_lab import CL, CN, WAN, CNAT_WAN, DNAT_WAN, RELAY

CURL_PORT = 41234
HTTP = 2

CASES = {
    "punched": {"client": "cone", "device": "cone", "punch": True, "relay": False, "proxy": 0, "is_relay": 0},
    "relayed": {"client": "udp_drop", "device": "cone", "punch": True, "relay": True, "proxy": 1, "is_relay": 1},
    "relay_to_punch": {"client": "cone", "device": "cone", "punch": True, "relay": True, "proxy": 1,
                       "is_relay": 1, "punch_delay": 4.0},
}


def read_json(proc, limit_s):
    line = lab_mod.read_line(proc, limit_s)
    print("driver: %s" % line)
    try:
        return json.loads(line) if line else {}
    except ValueError:
        return {}


def start_tunnel(lab, w, tmp, driver):
    """The driver in the client LAN: the process, its start line and its result line."""
    proc = lab.start(w.places.client, [driver, "--id", v1.DID, "--router-v1", json.dumps({"AB": v1.DOMAIN}),
                                       "--log-dir", tmp, "--protocols", str(HTTP), "--hold-s", "600"],
                     env={"SSL_CERT_FILE": w.ca, "SSL_CERT_DIR": os.path.join(tmp, "none")},
                     errors=os.path.join(tmp, "driver.err"))
    started = read_json(proc, 30)
    result = read_json(proc, 150) if started.get("conn_id") else {}
    return proc, started, result


def fetch(ns, port, size):
    """curl from CURL_PORT through the mapped port: (sha256, seconds)."""
    t0 = time.monotonic()
    out = lab_mod.in_ns(ns, "sh", "-c", "curl -sSf --max-time 300 --local-port %d http://127.0.0.1:%d/big.bin | "
                        "sha256sum" % (CURL_PORT, port), check=False, timeout=330)
    if out.stderr.strip():
        print("curl: " + out.stderr.strip())
    return out.stdout.split(" ")[0], time.monotonic() - t0


def events_until(proc, want, limit_s):
    """Event lines until one matches `want(event)` or `limit_s` passes."""
    seen = []
    end = time.monotonic() + limit_s
    while time.monotonic() < end:
        e = read_json(proc, max(0.1, end - time.monotonic()))
        if not e:
            break
        if e.get("event"):
            seen.append(e)
            if want(e):
                break
    return seen


def run_case(case, driver, size):
    c = CASES[case]
    check = v1.Checks()
    with tempfile.TemporaryDirectory(prefix="vq_nat_lab_tunnel_") as tmp, \
            lab_mod.Lab(c["client"], c["device"]) as lab:
        w = v1.start_world(lab, v1.LAB_PLACES, tmp, size, check, forward=lab.set_device_rules, punch=c["punch"],
                           relay=c["relay"])
        if check.failures:
            return 1
        if c.get("punch_delay"):
            # The relay answers at once and the punch late: the relay carries the
            # connection first and the punched path comes up under it.
            w.script(True, True, punch_delay=c["punch_delay"])
            lab_mod.in_ns(WAN, "nft", "-f", "-", stdin=v1.WAN_COUNTERS % {"dnat": DNAT_WAN, "cnat": CNAT_WAN,
                                                                         "relay": RELAY})
        proc, started, result = start_tunnel(lab, w, tmp, driver)
        check(started.get("init") == 1 and started.get("conn_id", 0) > 0, "the adapter started and took the request")
        port = result.get("port", 0)
        check(result.get("result") is True and 10000 <= port <= 60000 and port != 50000,
              "the result names a local port (%s)" % port)
        check(result.get("proxy") == c["proxy"], "result proxy %d (%s)" % (c["proxy"], result.get("proxy")))
        check(result.get("find") == HTTP, "the http service was found (%s)" % result.get("find"))
        if not port:
            return 1
        if case == "relay_to_punch":
            return finish_move(proc, port, size, w, check)
        sha, took = fetch(CL, port, size)
        check(sha == w.sha, "curl fetched %d MiB with the right sha256 (%.1f s)" % (size >> 20, took))
        if c["client"] == "udp_drop":
            check(lab_mod.nft_counter(CN, "udp_drop") > 0, "the client NAT dropped UDP")
        seen = events_until(proc, lambda e: e.get("app_port") == CURL_PORT, 20)
        check(any(e.get("app_port") == CURL_PORT and e.get("is_relay") == c["is_relay"] for e in seen),
              "an event with is_relay %d and app_port %d (curl's source port)" % (c["is_relay"], CURL_PORT))
        proc.stdin.close()
        end = read_json(proc, 60)
        check(end.get("end") is True and end.get("stop") == 1 and end.get("entries") == 0 and end.get("ports") == 0,
              "the stop gives 1 and leaves no entry and no local port held")
        check(end.get("uninit") == 0, "the library's tear-down gives 0")
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            check(False, "the driver ended")
        check(proc.returncode == 0, "the driver ended with status 0 (%s)" % proc.returncode)
        if proc.returncode != 0:
            with open(os.path.join(tmp, "driver.err"), errors="replace") as f:
                print("driver's standard error, last lines:\n" + "".join(f.readlines()[-40:]))
    return 1 if check.failures else 0


def finish_move(proc, port, size, w, check):
    """A throttled curl holds its connection open while the late punch comes up."""
    curl = subprocess.Popen(["ip", "netns", "exec", CL, "sh", "-c", "curl -sSf --max-time 120 --limit-rate 2M "
                             "--local-port %d http://127.0.0.1:%d/big.bin | sha256sum" % (CURL_PORT, port)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    seen = events_until(proc, lambda e: e.get("app_port") == CURL_PORT and e.get("is_relay") == 0, 40)
    out, err = curl.communicate(timeout=150)
    check(out.decode().split(" ")[0] == w.sha, "curl fetched the file with the right sha256 %s" % err.decode().strip())
    mine = [e.get("is_relay") for e in seen if e.get("app_port") == CURL_PORT]
    check(mine[:1] == [1] and 0 in mine, "curl's connection went from the relay to the punch (%s)" % mine)
    udp, relayed = v1.nft_bytes(WAN, "udp_device_to_client"), w.relay_stats().get("to_client", 0)
    # Printed, not checked: how much of the body still goes through the relay after the
    # move depends on how far the device got ahead of the throttled reader.
    print("body: %d bytes of UDP from the device NAT to the client NAT, %d through the relay" % (udp, relayed))
    proc.stdin.close()
    end = read_json(proc, 60)
    check(end.get("uninit") == 0, "the library's tear-down gives 0")
    proc.wait(timeout=30)
    return 1 if check.failures else 0


def main(args):
    """args: ["tunnel", CASE, DRIVER, (MiB)]."""
    if len(args) < 3 or args[1] not in CASES:
        print(__doc__)
        return 2
    reason = v1.why_not(False)
    if reason:
        print("skipped: " + reason)
        return lab_mod.SKIP
    size = (int(args[3]) if len(args) > 3 else 16) << 20
    return run_case(args[1], args[2], size)
