#!/usr/bin/python3
"""Slow, half-closing and churning applications on a first-generation mapped port in the NAT
lab (nat_lab.py, the world of "v0"): v0_lab_client maps the simulated device from the client
LAN through the C interface, the device's HTTP service is peers/http_device.py (files of the
lab's folder, a delayed answer on /delay/MS/NAME), and the applications of
tools/lab_apps.py run in the client LAN against 127.0.0.1. Each step is checked from the
applications' side, and from the library's log where a line is what is decided.

Cases (nat_lab.py v0_flows CASE LAB_CLIENT NICE_PEER):
  punched  cone NATs: the mapping takes the punched path (status path byte 0); steps 1-4
           (libnice's peer, the device's side, answers at most 256 conversations in its
           life, fewer than a churning program opens)
  relayed  the client NAT drops UDP: the mapping takes the relay (status path byte 1);
           steps 1-5 and the relay waits
Steps:
  1. at the bound of 128: two slow readers (1 kB and 20 kB a second) keep their places for
     30 s beside 126 connections that write a byte every 5 s, while newcomers knock every
     second; no reader is displaced and each reads the file's bytes in order
  2. 20 applications at once send their request and end their sending (relayed: beyond the
     mapping's relay rate); relayed also 3 at once while the relay pairs 4 s late: every
     answer whole
  3. the device answers 5 s after the application's half-close: the answer whole
  4. a 3,000,000-byte answer read at 160 kB/s after a half-close, and at 120 kB/s without
     one while the device closes after its answer: whole, then the end of stream
  5. a program connecting, sending "x" and closing 50 times a second beside a client asking
     every second, 12 times: served every time; closed connections made room (log)
  relayed: the relay waits logged one line each, at most one per connection made"""

import json
import os
import re
import sys
import tempfile
import time

import nat_lab as lab_mod
from nat_lab import CL, WAN, DEVICE, HTTP_PORT, LOCAL_PORT, PYTHON, PEERS, HERE

LAB_APPS = os.path.join(HERE, "lab_apps.py")
ANSWER_BYTES = 3000000
READ_SECONDS = 30
READERS = ((1000, "/big.bin"), (20000, "/big.bin"))


def device_web(www):
    return [PYTHON, os.path.join(PEERS, "http_device.py"), www, "--bind", DEVICE, "--port", str(HTTP_PORT),
            "--lifetime", "900"]


def write_files(www):
    with open(os.path.join(www, "small.txt"), "wb") as f:
        f.write(b"a small answer of the device\n" * 40)
    with open(os.path.join(www, "answer.bin"), "wb") as f:
        f.write(os.urandom(ANSWER_BYTES))


class Apps:
    """lab_apps.py in the client LAN, in the foreground (run) or beside the lab (start)."""

    def __init__(self, lab, www):
        self.lab, self.www = lab, www

    def argv(self, *args):
        return [PYTHON, LAB_APPS, self.www] + [str(a) for a in args]

    def run(self, *args, limit=300):
        out = lab_mod.in_ns(CL, *self.argv(*args), check=False, timeout=limit)
        print("apps %s: %s" % (" ".join(str(a) for a in args[:1]), out.stdout.strip()[:600]))
        try:
            return json.loads(out.stdout.strip().splitlines()[-1])
        except (ValueError, IndexError):
            print(out.stderr[-2000:])
            return {}

    def start(self, *args):
        return self.lab.start(CL, self.argv(*args))

    @staticmethod
    def result(proc, limit):
        line = lab_mod.read_line(proc, limit)
        print("apps: %s" % (line or "")[:600])
        try:
            return json.loads(line) if line else {}
        except ValueError:
            return {}


def log_lines(tmp, text):
    try:
        with open(os.path.join(tmp, "p2p_v0.log"), errors="replace") as f:
            return [l for l in f if text in l]
    except OSError:
        return []


def resident_peak(proc):
    try:
        with open("/proc/%d/status" % proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return line.split(":")[1].strip()
    except OSError:
        pass
    return "?"


def slow_readers_at_the_bound(apps, tmp, client, check):
    readers = apps.start("readers", LOCAL_PORT, READ_SECONDS, *("%s:%d" % (p, r) for r, p in READERS))
    # The readers' connections first, then the places that are left.
    time.sleep(1.0)
    trickle = apps.start("trickle", LOCAL_PORT, 128 - len(READERS), 5, READ_SECONDS + 2)
    time.sleep(3.0)
    knocks = apps.run("knock", LOCAL_PORT, 20, 1)
    got = Apps.result(readers, READ_SECONDS + 60).get("readers") or []
    held = Apps.result(trickle, READ_SECONDS + 60)
    check(len(got) == len(READERS), "the slow readers reported")
    for (rate, _), r in zip(READERS, got):
        check(r.get("match") and not r.get("early_end") and r.get("bytes", 0) >= rate * READ_SECONDS // 2,
              "a reader of %d bytes a second kept its place for %d s (%s bytes, in order)" %
              (rate, READ_SECONDS, r.get("bytes")))
    ports = {str(r.get("local_port")) for r in got}
    displaced = [l for l in log_lines(tmp, " idle for ") if re.search(r"close port (\d+) idle", l) and
                 re.search(r"close port (\d+) idle", l).group(1) in ports]
    check(not displaced, "no reader displaced as idle")
    check(held.get("opened") == 128 - len(READERS), "126 connections writing a byte every 5 s held their places")
    check(knocks.get("closed_at_once", 0) > 0, "newcomers at the bound were closed at once (%s)" % knocks)
    print("resident peak of the lab client: %s" % resident_peak(client))


def half_closes(apps, relayed, relay_control, check):
    r = apps.run("halfclose", LOCAL_PORT, "/small.txt", 20)
    check(r.get("whole") == 20, "20 half-closed requests at once: %s answers whole" % r.get("whole"))
    if relayed:
        lab_mod.control(WAN, relay_control, "set pair_delay_ms 4000")
        r = apps.run("halfclose", LOCAL_PORT, "/small.txt", 3)
        lab_mod.control(WAN, relay_control, "set pair_delay_ms 0")
        check(r.get("whole") == 3, "3 half-closed requests while the relay pairs 4 s late: %s whole" % r.get("whole"))
    r = apps.run("halfclose", LOCAL_PORT, "/delay/5000/small.txt", 1, "1.0")
    check(r.get("whole") == 1, "the device answering 5 s after the half-close: the answer whole")


def paced_answers(apps, check):
    half = apps.start("paced", LOCAL_PORT, "/answer.bin", 160000, "half")
    closing = apps.start("paced", LOCAL_PORT, "/answer.bin", 120000)
    for name, proc in (("after a half-close at 160 kB/s", half), ("at 120 kB/s, the device closing", closing)):
        r = Apps.result(proc, 120)
        check(r.get("match") and r.get("end"), "%s: %s of %d bytes, then the end" % (name, r.get("bytes"), ANSWER_BYTES))


def churn(apps, tmp, check):
    before = len(log_lines(tmp, "whose application ended its sending"))
    r = apps.run("churn", LOCAL_PORT, 50, "/small.txt", 12, 1)
    check(r.get("served") == 12, "a client beside a program churning 50 connections a second: served %s of 12" %
          r.get("served"))
    check(len(log_lines(tmp, "whose application ended its sending")) > before, "closed connections made room")


def relay_waits(tmp, check):
    waits = len(log_lines(tmp, "relay request waits for the mapping's rate"))
    made = len(log_lines(tmp, "<local_tcp_session_turn> create"))
    check(0 < waits <= made, "one line per relay wait: %d lines, %d connections" % (waits, made))


def run(case, lab_client, nice_peer):
    relayed = case == "relayed"
    failures = []

    def check(ok, what):
        print(("ok   " if ok else "FAIL ") + what)
        if not ok:
            failures.append(what)

    with tempfile.TemporaryDirectory(prefix="vq_nat_lab_") as tmp, \
            lab_mod.Lab("udp_drop" if relayed else "cone", "cone") as lab:
        sv = lab_mod.start_services(lab, tmp, nice_peer, check, web=device_web, channels=256)
        if failures:
            return 1
        www = os.path.join(tmp, "www")
        write_files(www)
        client, result = lab_mod.start_client(lab, sv, tmp, lab_client)
        check(result.get("map") == 0, "the mapping gives 0")
        check(result.get("proxy") == (1 if relayed else 0), "status path byte %d" % (1 if relayed else 0))
        if result.get("map") == 0:
            apps = Apps(lab, www)
            slow_readers_at_the_bound(apps, tmp, client, check)
            half_closes(apps, relayed, sv.relay_control, check)
            paced_answers(apps, check)
            if relayed:
                churn(apps, tmp, check)
                relay_waits(tmp, check)
        check(lab_mod.stop_client(client), "the client stopped within 30 s")
    return 1 if failures else 0


def main(args):
    reason = lab_mod.why_not()
    if reason:
        print("skipped: " + reason)
        return lab_mod.SKIP
    if len(args) == 4 and args[1] in ("punched", "relayed"):
        return run(args[1], args[2], args[3])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
