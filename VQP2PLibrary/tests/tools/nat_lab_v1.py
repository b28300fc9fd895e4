#!/usr/bin/python3
"""The second generation in the NAT lab (nat_lab.py): the library driven through its C
interface by agent_lab_driver in the client LAN maps the simulated device behind the
device NAT, and curl fetches a file through 127.0.0.1.

WAN: the simulated IoT router (peers/iot_router.py; router lookup on port 443 of a name the
client LAN's hosts file points at it, the test CA in SSL_CERT_FILE), two STUN servers
(peers/v1_stun.py, telling the device each client candidate) and the relay
(peers/v1_relay.py). Device LAN: the simulated device (peers/v1_device.py, its control
socket forwarded on the device NAT so the router can hand it the calls) and lighttpd
serving the file, also reached straight through a port forward on the device NAT.

Cases (nat_lab.py v1 CASE DRIVER [MiB]):
  punched       cone NATs, only the punch call answered: natdiscovery sees endpoint-
                independent mapping on both NATs; status proxy 0; nft counters on the WAN
                bridge see the body cross as UDP from the device NAT to the client NAT and
                nothing reach the relay; conntrack on the client NAT lists the flow
  relayed       the client NAT drops UDP (natdiscovery gets no answer and the drop rule
                counts), both calls answered: status proxy 1, the relay carried the body
  random_ports  the device NAT masquerades with fully random ports (natdiscovery sees
                address-and-port-dependent mapping), both calls answered: the mapping
                succeeds and the body is intact
Each case then starts a throttled curl and tears the library down while it runs: the
tear-down returns within 5 s, curl sees the connection closed, and the driver's thread
count is back to its value before set-up.

  punched_connections, relayed_connections
                the mapped port's connections over the NATs of "punched" and "relayed"
                (the router answering relay calls 4 s late), the device's web server
                tools/shaped_http_service.py, local programs tools/mapped_port_clients.py
                in the client LAN: slow readers and quiet connections at the bound (128),
                a program churning connections beside a client, requests that end their
                sending while their path is on its way or the device is slow, and slow
                readers of answers the device holds back or ends (run_connections)

The loopback variant (nat_lab.py loopback DRIVER [MiB]) runs the same peers and driver in
one namespace on 127.0.0.x without NATs, the punch answered before the relay, and ends with
the ordinary stop (destroy, then tear-down); it is the run for sanitizer builds."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import time

import nat_lab as lab_mod
from nat_lab import CL, CN, WAN, DN, DL, CNAT_WAN, DNAT_WAN, DEVICE, IOT, RELAY, STUN1, STUN2, PYTHON, PEERS

DID = "ABC123"
DOMAIN = "routers.p2p.test"
ROUTER_HOST = "p2pC." + DOMAIN       # the router code is the id's third character
WEB_PORT, LOCAL_PORT = 8080, 18081
RANDOM = 0x5566778899AABBCC
LIFETIME = "900"
UNINIT_LIMIT_MS = 5000
HERE = os.path.dirname(os.path.abspath(__file__))
SMALL_SIZE, ANSWER_SIZE = 64 << 10, 6000000
# The mapped port's bound and idle time (the library's defaults, which the C interface
# does not change).
BOUND, IDLE_S = 128, 10


class Places:
    """Where each part runs: namespaces and addresses."""

    def __init__(self, client, wan, device, router, relay, stuns, device_ip, device_public):
        self.client, self.wan, self.device = client, wan, device
        self.router, self.relay, self.stuns = router, relay, stuns
        self.device_ip, self.device_public = device_ip, device_public


LAB_PLACES = Places(CL, WAN, DL, IOT, RELAY, (STUN1, STUN2), DEVICE, DNAT_WAN)


def two_ports(proc, what, check):
    first, second = lab_mod.read_line(proc, 20), lab_mod.read_line(proc, 5)
    ok = bool(first) and bool(second)
    check(ok, "%s started" % what)
    return (int(first), int(second)) if ok else (0, 0)


def punch_reply(stun_ports, places, random):
    return json.dumps({
        "server_list": [{"ip": ip, "port": port} for ip, port in zip(places.stuns, stun_ports)],
        "retransmit": [100, 200], "create_time": 5000, "pair_timeout": 3000, "heartbeat_time": 1000,
        "client_heartbeat_timeout": 5000, "work_heartbeat_timeout": 8000, "uuid": "lab-punch-%d" % random,
        "random": random, "report_log": False, "easy_punch_count_same_time": 32, "batch_punch_interval_time": 60})


def relay_reply(relay_port, places, random):
    return json.dumps({
        "server_list": [{"ip": places.relay, "port": relay_port, "time": 0}], "create_time": 3000,
        "free_heartbeat_time": 1000, "free_heartbeat_timeout": 4000, "work_heartbeat_time": 2000,
        "work_heartbeat_timeout": 6000, "report_log": False, "uuid": "lab-relay-%d" % random, "random": random,
        "id": "rLab%dZ" % random})


class World:
    """The peers of one run; `router(obj)` sends the router one control command."""

    calls = 0

    def script(self, punch=True, relay=True, punch_delay=0.0, relay_delay=0.0):
        """The router's answers to the next client's calls; each client gets a random of its
        own, as the service gives every call one (the STUN servers pair by it)."""
        self.calls += 1
        random = RANDOM + self.calls
        for path, on, body, delay in (
                ("/iot/p2p/punch", punch, punch_reply(self.stun_ports, self.places, random), punch_delay),
                ("/iot/p2p/relay", relay, relay_reply(self.relay_port, self.places, random), relay_delay)):
            replies = [{"ret": "ok", "body": body, "delay": delay}] if on else []
            self.router({"cmd": "script", "path": path, "replies": replies})

    def router(self, obj):
        return lab_mod.control(self.places.wan, self.router_control, json.dumps(obj), host=self.places.router)

    def relay_stats(self):
        return lab_mod.control(self.places.wan, self.relay_control, "stats", host="127.0.0.1") or {}

    def device_stats(self):
        return lab_mod.control(self.places.device, self.device_control, "stats", host=self.places.device_ip) or {}


def start_world(lab, places, tmp, size, check, forward=None, punch=True, relay=True, relay_delay=0.0,
                shaped=False):
    """Starts the peers; `forward(rules)` sets the device NAT's forwards (None: no NAT).
    `punch` and `relay` choose which calls the router answers; the relay's answer may
    come `relay_delay` seconds late. The device's web server is lighttpd, or with `shaped`
    tools/shaped_http_service.py, which also serves small.bin and answer.bin."""
    w = World()
    w.places = places
    ca, cert, key = lab_mod.make_cert(tmp, ROUTER_HOST, "DNS:%s,DNS:*.%s" % (ROUTER_HOST, DOMAIN))
    www = os.path.join(tmp, "www")
    os.mkdir(www)
    w.www = www
    w.sha = lab_mod.make_file(os.path.join(www, "big.bin"), size)
    w.ca = ca
    web_port = WEB_PORT
    if shaped:
        for name, n in (("small.bin", SMALL_SIZE), ("answer.bin", ANSWER_SIZE)):
            lab_mod.make_file(os.path.join(www, name), n)
        service = lab.start(places.device, [PYTHON, os.path.join(HERE, "shaped_http_service.py"), www, "--host",
                                            places.device_ip, "--lifetime", LIFETIME])
        line = lab_mod.read_line(service, 20)
        check(bool(line), "the device's web server started")
        web_port = int(line) if line else WEB_PORT
    else:
        conf = os.path.join(tmp, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write('server.document-root = "%s"\nserver.bind = "%s"\nserver.port = %d\nserver.errorlog = "%s"\n' %
                    (www, places.device_ip, WEB_PORT, os.path.join(tmp, "lighttpd.err")))
        lab.start(places.device, ["/usr/sbin/lighttpd", "-D", "-f", conf])

    device = lab.start(places.device, [PYTHON, os.path.join(PEERS, "v1_device.py"), "--protocols", "1",
                                       "--punch-host", places.device_ip, "--service",
                                       "1=%s:%d" % (places.device_ip, web_port), "--control-host",
                                       places.device_ip, "--lifetime", LIFETIME])
    _, w.device_control = two_ports(device, "simulated device", check)
    if forward is not None:
        forward([("tcp", w.device_control, places.device_ip), ("tcp", web_port, places.device_ip)])

    stun_ports = []
    for host in places.stuns:
        stun = lab.start(places.wan, [PYTHON, os.path.join(PEERS, "v1_stun.py"), "--host", host, "--tell-device",
                                      "--lifetime", LIFETIME])
        stun_ports.append(two_ports(stun, "STUN server on " + host, check)[0])
    relay_proc = lab.start(places.wan, [PYTHON, os.path.join(PEERS, "v1_relay.py"), "--host", places.relay,
                                        "--lifetime", LIFETIME])
    w.relay_port, w.relay_control = two_ports(relay_proc, "relay", check)

    router = lab.start(places.wan, [PYTHON, os.path.join(PEERS, "iot_router.py"), "--cert", cert, "--key", key,
                                    "--bind", places.router, "--lookup-port", "443", "--addresses", places.router,
                                    "--lifetime", LIFETIME])
    line = lab_mod.read_line(router, 20)
    check(bool(line), "router started")
    if not line:
        return w
    w.router_control = json.loads(line)["control"]
    check((w.router({"cmd": "device", "did": DID, "online": 1}) or {}).get("ok") is True, "router lists the device")
    check((w.router({"cmd": "device_sim", "did": DID,
                     "control": "%s:%d" % (places.device_public, w.device_control)}) or {}).get("ok") is True,
          "router knows the device's control socket")
    w.stun_ports = stun_ports
    w.script(punch, relay, relay_delay=relay_delay)
    lab.hosts(places.client, [(places.router, ROUTER_HOST)])
    return w


def start_driver(lab, w, tmp, driver):
    """The driver in the client LAN; its first line as a dict (empty on failure)."""
    config = json.dumps({"log_name": os.path.join(tmp, "p2p.log"), "log_level": "info",
                         "vq iot router v1": {"AB": DOMAIN}})
    proc = lab.start(w.places.client, [driver, "--config", config, "--id", DID, "--protocol", "http",
                                       "--local-port", str(LOCAL_PORT), "--hold-s", "600"],
                     env={"SSL_CERT_FILE": w.ca, "SSL_CERT_DIR": os.path.join(tmp, "none")},
                     errors=os.path.join(tmp, "driver.err"))
    line = lab_mod.read_line(proc, 120)
    print("driver: %s" % line)
    try:
        return proc, json.loads(line) if line else {}
    except ValueError:
        return proc, {}


def fetch(ns, size):
    """curl through the mapped port: (sha256, seconds)."""
    t0 = time.monotonic()
    out = lab_mod.in_ns(ns, "sh", "-c", "curl -sSf --max-time 300 http://127.0.0.1:%d/big.bin | sha256sum" %
                        LOCAL_PORT, check=False, timeout=330)
    took = time.monotonic() - t0
    if out.stderr.strip():
        print("curl: " + out.stderr.strip())
    return out.stdout.split(" ")[0], took


def threads_gone(end, check):
    """The driver's thread count back at its value before set-up after the tear-down."""
    check(end.get("threads_left") == end.get("threads_before"),
          "no library thread remains (%s threads %.0f ms after the tear-down, %s right after it, %s before set-up)" %
          (end.get("threads_left"), end.get("threads_gone_ms", -1), end.get("threads_after"),
           end.get("threads_before")))


def uninit_during_transfer(lab, w, driver, check):
    """A throttled curl runs; the driver tears the library down meanwhile. Small TCP
    buffers in the client's namespace keep the file from waiting whole in the local
    connection's sockets, where curl would still read it after the library let go."""
    lab_mod.in_ns(w.places.client, "sysctl", "-qw", "net.ipv4.tcp_rmem=4096 65536 262144",
                  "net.ipv4.tcp_wmem=4096 16384 262144")
    curl = subprocess.Popen(["ip", "netns", "exec", w.places.client, "curl", "-sS", "--limit-rate", "1M",
                             "--max-time", "120", "-o", "/dev/null", "http://127.0.0.1:%d/big.bin" % LOCAL_PORT],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
    lab.procs.append(curl)
    time.sleep(2.0)
    check(curl.poll() is None, "the throttled curl is still running before the tear-down")
    driver.stdin.write(b"uninit\n")
    driver.stdin.flush()
    line = lab_mod.read_line(driver, 60)
    print("driver: %s" % line)
    result = json.loads(line) if line else {}
    check(result.get("during_transfer") is True and result.get("uninit") == 0, "the tear-down gives 0")
    check(0 <= result.get("uninit_ms", 1e9) < UNINIT_LIMIT_MS,
          "the tear-down returned within 5 s (%s ms)" % result.get("uninit_ms"))
    threads_gone(result, check)
    try:
        curl.wait(timeout=20)
    except subprocess.TimeoutExpired:
        pass
    check(curl.returncode not in (None, 0), "curl saw the connection closed (exit %s: %s)" %
          (curl.returncode, (curl.stderr.read() or b"").decode(errors="replace").strip() if curl.returncode else ""))
    try:
        driver.wait(timeout=20)
    except subprocess.TimeoutExpired:
        check(False, "the driver ended")


WAN_COUNTERS = """
table bridge lab_count {
  chain crossing { type filter hook forward priority 0; policy accept;
    ip saddr %(dnat)s ip daddr %(cnat)s ip protocol udp counter comment "udp_device_to_client"
    ip saddr %(cnat)s ip daddr %(dnat)s ip protocol udp counter comment "udp_client_to_device"
  }
}
table inet lab_count {
  chain inbound { type filter hook input priority 0; policy accept;
    ip daddr %(relay)s counter comment "to_relay"
  }
  chain outbound { type filter hook output priority 0; policy accept;
    ip saddr %(relay)s counter comment "from_relay"
  }
}
"""


def nft_bytes(ns, comment):
    out = lab_mod.in_ns(ns, "nft", "list", "ruleset").stdout
    for line in out.splitlines():
        if 'comment "%s"' % comment in line and "bytes" in line:
            return int(line.split("bytes")[1].split()[0])
    return 0


# Per case: the two NATs, the mapping natdiscovery must see from each LAN (None: no
# answer), which calls the router answers and the path the status must show (None: any).
CASES = {
    "punched": {"client": "cone", "device": "cone", "seen": ("Endpoint Independent Mapping",
                                                             "Endpoint Independent Mapping"),
                "punch": True, "relay": False, "proxy": 0},
    "relayed": {"client": "udp_drop", "device": "cone", "seen": (None, "Endpoint Independent Mapping"),
                "punch": True, "relay": True, "proxy": 1},
    "random_ports": {"client": "cone", "device": "symmetric", "seen": ("Endpoint Independent Mapping",
                                                                       "Address and Port Dependent Mapping"),
                     "punch": True, "relay": True, "proxy": None},
}


class Checks:
    def __init__(self):
        self.failures = []

    def __call__(self, ok, what):
        print(("ok   " if ok else "FAIL ") + what)
        if not ok:
            self.failures.append(what)


def run_case(case, driver, size):
    c = CASES[case]
    check = Checks()
    with tempfile.TemporaryDirectory(prefix="vq_nat_lab_v1_") as tmp, lab_mod.Lab(c["client"], c["device"]) as lab:
        for ns, want in zip((CL, DL), c["seen"]):
            got = lab_mod.natdiscovery(lab, ns)
            check(got == want, "natdiscovery from %s: %s" % ("the client LAN" if ns == CL else "the device LAN", got))
        if c["client"] == "udp_drop":
            check(lab_mod.nft_counter(CN, "udp_drop") > 0, "the client NAT's UDP drop rule counted natdiscovery")
        lab_mod.in_ns(WAN, "nft", "-f", "-", stdin=WAN_COUNTERS % {"dnat": DNAT_WAN, "cnat": CNAT_WAN, "relay": RELAY})
        w = start_world(lab, LAB_PLACES, tmp, size, check, forward=lab.set_device_rules, punch=c["punch"],
                        relay=c["relay"])
        if check.failures:
            return 1
        proc, result = start_driver(lab, w, tmp, driver)
        check(result.get("init") == 0 and result.get("session") is True, "set-up and session creation")
        check(result.get("connect") == 0, "start_connect gives 0 (the router lists the device online)")
        check(result.get("map") == 0, "the mapping gives 0")
        if c["proxy"] is not None:
            check(result.get("proxy") == c["proxy"], "status proxy %d" % c["proxy"])
        if result.get("map") != 0:
            return 1
        udp_before = nft_bytes(WAN, "udp_device_to_client")
        relay_before = w.relay_stats().get("to_client", 0)
        sha, took = fetch(CL, size)
        check(sha == w.sha, "curl fetched %d MiB with the right sha256 (%.1f s)" % (size >> 20, took))
        udp = nft_bytes(WAN, "udp_device_to_client") - udp_before
        relayed = w.relay_stats().get("to_client", 0) - relay_before
        print("body: %d bytes of UDP from the device NAT to the client NAT, %d through the relay" % (udp, relayed))
        if case == "punched":
            check(udp >= size, "the body crossed the WAN as UDP between the two NAT addresses")
            check(nft_bytes(WAN, "to_relay") == 0 and nft_bytes(WAN, "from_relay") == 0,
                  "nothing went to or came from the relay")
            flows = lab_mod.in_ns(CN, "conntrack", "-L", "-p", "udp", check=False).stdout
            check(any(CNAT_WAN in l and DNAT_WAN in l for l in flows.splitlines()),
                  "conntrack on the client NAT lists the UDP flow between the NATs")
        elif case == "relayed":
            check(relayed >= size, "the relay carried the body")
            check(lab_mod.nft_counter(CN, "udp_drop") > 0, "the client NAT dropped UDP")
        else:
            check(udp >= size or relayed >= size, "one path carried the whole body")
        uninit_during_transfer(lab, w, proc, check)
    return 1 if check.failures else 0


# The mapped port's connections over each path: the NATs of "punched" and "relayed", how late
# the router answers relay calls, how many requests end their sending at once, and whether
# a program churns connections beside a client. A relay call carries one connection, the
# mapping makes them one after another: over the relay three requests wait for calls
# answered 4 s late, and a churning program would queue its connections for the relay.
CONNECTION_CASES = {"punched_connections": ("punched", 0.0, 20, True),
                    "relayed_connections": ("relayed", 4.0, 3, False)}


def clients(scenario, w, *args, limit_s=400):
    """tools/mapped_port_clients.py in the client LAN: its JSON line (empty on failure)."""
    out = lab_mod.in_ns(w.places.client, PYTHON, os.path.join(HERE, "mapped_port_clients.py"), str(LOCAL_PORT),
                        scenario, w.www, *[str(a) for a in args], check=False, timeout=limit_s)
    line = out.stdout.strip().splitlines()[-1] if out.stdout.strip() else ""
    print("%s: %s%s" % (scenario, line, (" (%s)" % out.stderr.strip()[-400:]) if out.stderr.strip() else ""))
    try:
        return json.loads(line)
    except ValueError:
        return {}


def bound_lines(tmp):
    """The library's lines of connections refused or displaced at the mapped port's bound,
    and the application ports they closed."""
    with open(os.path.join(tmp, "p2p_v1.log"), errors="replace") as f:
        lines = [line for line in f if "the mapped port's bound" in line]
    return len(lines), {int(m.group(1)) for m in (re.search(r"close port (\d+)", l) for l in lines) if m}


def run_connections(case, driver, size):
    """The mapped port's connections with the library's own limits through the C interface:
    requests that end their sending while their path is on its way, while the device takes
    seconds to answer, while a slow reader holds the device back, and answers the device
    ends while a slow reader reads, all arrive whole; at the bound (128) a reader of about
    1 kB/s keeps its place among clients that each send a byte every 9 s, a connection
    quiet for the idle time (10 s) makes room, other newcomers are refused, one log line
    each; over the punch, a program that closes its connections as fast as it opens them
    leaves room for a client."""
    path, relay_delay, at_once, churn = CONNECTION_CASES[case]
    c = CASES[path]
    check = Checks()
    with tempfile.TemporaryDirectory(prefix="vq_nat_lab_v1_") as tmp, lab_mod.Lab(c["client"], c["device"]) as lab:
        w = start_world(lab, LAB_PLACES, tmp, size, check, forward=lab.set_device_rules, punch=c["punch"],
                        relay=c["relay"], relay_delay=relay_delay, shaped=True)
        if check.failures:
            return 1
        # Every answer ends with the web server's close; the device ends the stream with it.
        lab_mod.control(w.places.device, w.device_control, "set close_after_service true", host=w.places.device_ip)
        # Kernel buffers of a real path's size in the client LAN: what a slow reader has not
        # read waits in the library's queue instead of megabytes of socket buffers.
        lab_mod.in_ns(w.places.client, "sysctl", "-qw", "net.ipv4.tcp_rmem=4096 65536 262144",
                      "net.ipv4.tcp_wmem=4096 16384 262144")
        proc, result = start_driver(lab, w, tmp, driver)
        check(result.get("connect") == 0 and result.get("map") == 0, "connect and mapping give 0")
        check(result.get("proxy") == c["proxy"], "status proxy %d" % c["proxy"])
        if result.get("map") != 0:
            return 1

        h = clients("half_close", w, at_once)
        for key, what in (("at_once", "%d requests ending their sending at once" % at_once),
                          ("slow_device", "requests the device answers 3.5 s and 5 s after their half-close"),
                          ("held_back", "a half-closed reader of 6 MB at about 160 kB/s"),
                          ("device_closed", "a reader of 6 MB at about 140 kB/s as the device ends its side")):
            got = h.get(key, {})
            check(got.get("asked", 0) > 0 and got.get("whole") == got.get("asked"),
                  "%s: %s of %s whole" % (what, got.get("whole"), got.get("asked")))

        before, _ = bound_lines(tmp)
        b = clients("bound", w, BOUND, IDLE_S)
        after, closed = bound_lines(tmp)
        check(b.get("reader_port") not in closed and b.get("reader_grew") is True and b.get("reader_intact") is True,
              "the slow reader kept its place, read on and got the file's bytes (%s bytes)" % b.get("reader_bytes"))
        check(b.get("quiet_displaced") is True and b.get("quiet_port") in closed,
              "the connection quiet for the idle time made room")
        check(b.get("refused", 0) >= 1, "newcomers refused while nobody else was idle (%s of %s)" %
              (b.get("refused"), b.get("newcomers")))
        lines = after - before
        check(lines == b.get("newcomers"), "one log line per newcomer at the bound (%d for %s)" %
              (lines, b.get("newcomers")))

        if churn:
            ch = clients("churn", w, 10)
            check(ch.get("tries", 0) >= 5 and ch.get("served") == ch.get("tries"),
                  "a client beside a program closing its connections served %s of %s times (%s connections "
                  "churned)" % (ch.get("served"), ch.get("tries"), ch.get("churned")))

        proc.stdin.close()
        line = lab_mod.read_line(proc, 60)
        print("driver: %s" % line)
        end = json.loads(line) if line else {}
        check(end.get("destroy") == 0 and end.get("uninit") == 0, "destroy and tear-down give 0")
        print("peak resident memory of the driver: %s KiB" % end.get("vm_hwm_kib"))
    return 1 if check.failures else 0


class OneNamespace:
    """One namespace with its loopback up: the lab's start, hosts and close without NATs."""

    def __init__(self):
        self.ns = "vqlo%d" % os.getpid()
        self.lab = lab_mod.Lab("cone")
        self.lab.made.append(self.ns)

    def __enter__(self):
        lab_mod.sh("ip", "netns", "add", self.ns)
        lab_mod.in_ns(self.ns, "ip", "link", "set", "lo", "up")
        return self.lab

    def __exit__(self, *exc):
        self.lab.close()


def run_loopback(driver, size):
    check = Checks()
    with tempfile.TemporaryDirectory(prefix="vq_lab_lo_") as tmp, OneNamespace() as lab:
        ns = lab.made[0]
        places = Places(ns, ns, ns, "127.0.0.1", "127.0.0.1", ("127.0.0.2", "127.0.0.3"), "127.0.0.4", "127.0.0.4")
        # The relay answers 1.5 s after the punch: the punch carries the mapping, the relay
        # path comes up beside it.
        w = start_world(lab, places, tmp, size, check, relay_delay=1.5)
        if check.failures:
            return 1
        proc, result = start_driver(lab, w, tmp, driver)
        check(result.get("connect") == 0 and result.get("map") == 0, "connect and mapping give 0")
        if result.get("map") == 0:
            sha, took = fetch(ns, size)
            check(sha == w.sha, "curl fetched %d MiB with the right sha256 (%.1f s)" % (size >> 20, took))
        proc.stdin.close()
        line = lab_mod.read_line(proc, 60)
        print("driver: %s" % line)
        end = json.loads(line) if line else {}
        check(end.get("destroy") == 0 and end.get("uninit") == 0, "destroy and tear-down give 0")
        threads_gone(end, check)
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            pass
        # A sanitizer build ends with a non-zero status after a report.
        check(proc.returncode == 0, "the driver ended with status 0 (%s)" % proc.returncode)
        with open(os.path.join(tmp, "driver.err"), errors="replace") as f:
            report = [l.rstrip() for l in f if "Sanitizer" in l or l.startswith("    #")]
        check(not report, "no sanitizer report")
        if proc.returncode != 0 or report:
            print("\n".join(report[:80]))
    return 1 if check.failures else 0


def why_not(loopback):
    if loopback:
        if os.geteuid() != 0:
            return "the loopback lab needs root (a namespace of its own)"
        tools = ("ip", "curl", "openssl")
    else:
        reason = lab_mod.why_not()
        if reason:
            return reason
        tools = ()
    for tool in tools + ("lighttpd",):
        if shutil.which(tool) is None and not os.path.exists("/usr/sbin/" + tool):
            return "the lab needs " + tool
    return None


def main(args):
    """args: ["v1", CASE, DRIVER, (MiB)] or ["loopback", DRIVER, (MiB)]."""
    loopback = args[0] == "loopback"
    known = list(CASES) + list(CONNECTION_CASES)
    if (loopback and len(args) < 2) or (not loopback and (len(args) < 3 or args[1] not in known)):
        print(lab_mod.__doc__)
        return 2
    reason = why_not(loopback)
    if reason:
        print("skipped: " + reason)
        return lab_mod.SKIP
    at = 2 if loopback else 3
    size = (int(args[at]) if len(args) > at else 16) << 20
    if loopback:
        return run_loopback(args[1], size)
    if args[1] in CONNECTION_CASES:
        return run_connections(args[1], args[2], size)
    return run_case(args[1], args[2], size)
