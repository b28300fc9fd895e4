#!/usr/bin/python3
"""NAT lab: five network namespaces (client LAN, client NAT, WAN, device NAT, device LAN)
joined by veth pairs, addresses from the documentation ranges:

  client LAN 192.0.2.2 --- 192.0.2.1 client NAT 203.0.113.1 ---+
                                                               WAN bridge: 203.0.113.10-13
  device LAN 198.51.100.2 --- 198.51.100.1 device NAT 203.0.113.2 ---+

Each NAT masquerades on its WAN side and drops unsolicited inbound there in the input hook
(without the drop an early probe from the far side leaves a conntrack entry that makes the
NAT change the port). Variants per NAT: "cone" (port-preserving masquerade), "symmetric"
(masquerade fully-random) and "udp_drop" (cone, UDP dropped in the forward hook). coturn's
turnserver --stun-only on two WAN addresses and turnutils_natdiscovery from the client LAN
confirm the variant. Names carry the process id; everything is removed on exit, also on
SIGTERM/SIGINT. Needs root and the tools below; otherwise exits 77 (skipped).

Commands:
  variants                          cone and symmetric confirmed by natdiscovery, the
                                    udp_drop rule's counter seen rising
  v0 VARIANT LAB_CLIENT NICE_PEER   VARIANT: cone, symmetric, udp_drop, hostile_relay,
                                    hostile_punch. A first-generation session made by the wrapper in the
                                    client LAN maps the simulated device (punching
                                    simulator, libnice pseudo-TCP, HTTP server in the
                                    device LAN; IoT and relay simulators in the WAN); curl
                                    fetches 64 MiB through 127.0.0.1 and checks its sha256
  v1 CASE DRIVER [MiB]              CASE: punched, relayed, random_ports. The second
                                    generation through the library's C interface
                                    (DRIVER: agent_lab_driver) in the client LAN; the
                                    simulated router, two STUN servers and the relay in the
                                    WAN, the simulated device and lighttpd in the device LAN.
                                    natdiscovery confirms both NATs for the case, curl
                                    fetches the file (16 MiB unless given) through
                                    127.0.0.1; then the library is torn down while a
                                    throttled curl runs. CASE punched_connections,
                                    relayed_connections: the mapped port's connections
                                    with the library's own limits (nat_lab_v1.py)
  tunnel CASE DRIVER [MiB]          CASE: punched, relayed, relay_to_punch. The tunnel
                                    adapter of the network library (DRIVER: tunnel_lab_driver) in the client LAN
                                    in the world of "v1"; curl fetches the file through
                                    the mapped port; the result's path and the events'
                                    path and source port are checked
  loopback DRIVER [MiB]             the same peers and driver in one namespace on its
                                    loopback, no NAT (for sanitizer builds of the library)
  v0_flows CASE LAB_CLIENT NICE_PEER
                                    CASE: punched, relayed. The world of "v0" with slow,
                                    half-closing and churning applications on the mapped
                                    port (tools/nat_lab_v0_flows.py)
"""

import hashlib
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
PYTHON = "/usr/bin/python3"
HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(os.path.dirname(HERE), "peers")
PID = os.getpid()

CL, CN, WAN, DN, DL = ("vq%s%d" % (k, PID) for k in ("cl", "cn", "wan", "dn", "dl"))
CLIENT, CNAT_LAN, CNAT_WAN = "192.0.2.2", "192.0.2.1", "203.0.113.1"
DEVICE, DNAT_LAN, DNAT_WAN = "198.51.100.2", "198.51.100.1", "203.0.113.2"
IOT, RELAY, STUN1, STUN2 = "203.0.113.10", "203.0.113.11", "203.0.113.12", "203.0.113.13"

DEVICE_ID = "ABAlab"
# The list host of the device id's region (its third character), which the client LAN's
# hosts file points at the WAN's list server; the IoT servers listen on the service port.
REGION_HOST = "route-A.p2p.vqplayer.net"
SERVICE_PORT = 443
PUNCH_UUID = "lab-punch-uuid"
TICKET_HEX = "6c61622d7469636b6574"
DEVICE_PORT, BRIDGE_PORT, NICE_PORT, HTTP_PORT, LOCAL_PORT = 40000, 40001, 40002, 8080, 18080
IPERF_PORT = 5201
FILE_SIZE = 64 << 20

TOOLS = ("ip", "nft", "conntrack", "turnserver", "turnutils_natdiscovery", "curl", "openssl")


def why_not():
    if os.geteuid() != 0:
        return "the NAT lab needs root"
    for tool in TOOLS:
        if shutil.which(tool) is None:
            return "the NAT lab needs %s" % tool
    return None


def sh(*args, check=True, timeout=30, stdin=None):
    return subprocess.run(list(args), check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=timeout, input=stdin)


def in_ns(ns, *args, **kw):
    return sh("ip", "netns", "exec", ns, *args, **kw)


LAB_NAME = re.compile(r"^vq(cl|cn|wan|dn|dl|lo)(\d+)$")


def remove_left_labs():
    """Removes by name what a lab killed before its close left behind: the namespaces of
    a process that is gone, what still runs in them and their hosts folders."""
    try:
        names = os.listdir("/var/run/netns")
    except OSError:
        return
    for name in names:
        m = LAB_NAME.match(name)
        if not m or int(m.group(2)) == PID:
            continue
        try:
            os.kill(int(m.group(2)), 0)
            continue
        except ProcessLookupError:
            pass
        except OSError:
            continue
        pids = sh("ip", "netns", "pids", name, check=False).stdout.split()
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (OSError, ValueError):
                pass
        sh("ip", "netns", "del", name, check=False)
        shutil.rmtree("/etc/netns/" + name, ignore_errors=True)


def nat_rules(variant, forwards=()):
    random = " fully-random" if variant == "symmetric" else ""
    udp = ('iifname "lan" oifname "wan" meta l4proto udp counter drop comment "udp_drop"'
           if variant == "udp_drop" else "")
    pre = "".join('iifname "wan" %s dport %d dnat to %s:%d\n' % (proto, port, to, port)
                  for proto, port, to in forwards)
    return """
table ip lab_nat {
  chain pre { type nat hook prerouting priority dstnat; policy accept;
%s  }
  chain post { type nat hook postrouting priority srcnat; policy accept;
    oifname "wan" masquerade%s
  }
}
table inet lab_filter {
  chain input { type filter hook input priority filter; policy accept;
    iifname "wan" ct state established,related accept
    iifname "wan" counter drop comment "unsolicited"
  }
  chain forward { type filter hook forward priority filter; policy accept;
    %s
  }
}
""" % (pre, random, udp)


class Lab:
    """The topology; `client_variant` and `device_variant` set the two NATs."""

    def __init__(self, client_variant, device_variant="cone"):
        self.client_variant = client_variant
        self.device_variant = device_variant
        self.procs = []
        self.made = []
        self.etc = []

    def __enter__(self):
        try:
            self._build()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _link(self, ns_a, name_a, ns_b, name_b):
        tmp_a, tmp_b = "vqa%d" % len(self.made), "vqb%d" % len(self.made)
        sh("ip", "link", "add", tmp_a, "netns", ns_a, "type", "veth", "peer", "name", tmp_b, "netns", ns_b)
        in_ns(ns_a, "ip", "link", "set", tmp_a, "name", name_a)
        in_ns(ns_b, "ip", "link", "set", tmp_b, "name", name_b)
        in_ns(ns_a, "ip", "link", "set", name_a, "up")
        in_ns(ns_b, "ip", "link", "set", name_b, "up")

    def _build(self):
        remove_left_labs()
        for ns in (CL, CN, WAN, DN, DL):
            sh("ip", "netns", "add", ns)
            self.made.append(ns)
            in_ns(ns, "ip", "link", "set", "lo", "up")
        in_ns(WAN, "ip", "link", "add", "br0", "type", "bridge")
        in_ns(WAN, "ip", "link", "set", "br0", "up")
        self._link(CL, "eth0", CN, "lan")
        self._link(CN, "wan", WAN, "vc")
        self._link(DN, "wan", WAN, "vd")
        self._link(DL, "eth0", DN, "lan")
        for port in ("vc", "vd"):
            in_ns(WAN, "ip", "link", "set", port, "master", "br0")
        for addr in (IOT, RELAY, STUN1, STUN2):
            in_ns(WAN, "ip", "addr", "add", addr + "/24", "dev", "br0")
        in_ns(CL, "ip", "addr", "add", CLIENT + "/24", "dev", "eth0")
        in_ns(CL, "ip", "route", "add", "default", "via", CNAT_LAN)
        in_ns(CN, "ip", "addr", "add", CNAT_LAN + "/24", "dev", "lan")
        in_ns(CN, "ip", "addr", "add", CNAT_WAN + "/24", "dev", "wan")
        in_ns(DL, "ip", "addr", "add", DEVICE + "/24", "dev", "eth0")
        in_ns(DL, "ip", "route", "add", "default", "via", DNAT_LAN)
        in_ns(DN, "ip", "addr", "add", DNAT_LAN + "/24", "dev", "lan")
        in_ns(DN, "ip", "addr", "add", DNAT_WAN + "/24", "dev", "wan")
        for ns in (CN, DN):
            in_ns(ns, "sysctl", "-qw", "net.ipv4.ip_forward=1")
        in_ns(CN, "nft", "-f", "-", stdin=nat_rules(self.client_variant))
        self.set_device_rules(())

    def set_device_rules(self, forwards):
        in_ns(DN, "nft", "flush", "ruleset")
        in_ns(DN, "nft", "-f", "-", stdin=nat_rules(self.device_variant, forwards))

    def start(self, ns, argv, env=None, errors=None):
        """Starts `argv` in `ns`; its standard error goes to the file `errors` if given."""
        full_env = dict(os.environ)
        full_env.update(env or {})
        err = open(errors, "wb") if errors else subprocess.DEVNULL
        p = subprocess.Popen(["ip", "netns", "exec", ns] + argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=err, env=full_env, start_new_session=True)
        if errors:
            err.close()
        self.procs.append(p)
        return p

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for p in reversed(self.procs):
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait(timeout=10)
        self.procs = []
        for ns in reversed(self.made):
            sh("ip", "netns", "del", ns, check=False)
        self.made = []
        for folder in self.etc:
            shutil.rmtree(folder, ignore_errors=True)
        self.etc = []

    def hosts(self, ns, lines):
        """A hosts file of `ns`'s own: `ip netns exec` mounts /etc/netns/NS/hosts over
        /etc/hosts for what it runs there."""
        folder = "/etc/netns/" + ns
        os.makedirs(folder, exist_ok=True)
        self.etc.append(folder)
        with open(os.path.join(folder, "hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n" + "".join("%s %s\n" % kv for kv in lines))


_pending = {}


def read_line(proc, limit_s):
    """The process's next output line, or None after `limit_s` seconds."""
    end = time.monotonic() + limit_s
    fd = proc.stdout.fileno()
    while True:
        data = _pending.get(fd, b"")
        if b"\n" in data:
            line, rest = data.split(b"\n", 1)
            _pending[fd] = rest
            return line.decode("utf-8", "replace").strip()
        left = end - time.monotonic()
        if left <= 0:
            return None
        ready, _, _ = select.select([fd], [], [], min(left, 0.2))
        if ready:
            chunk = os.read(fd, 65536)
            if not chunk:
                return None
            _pending[fd] = data + chunk


def nft_counter(ns, comment):
    out = in_ns(ns, "nft", "list", "ruleset").stdout
    for line in out.splitlines():
        if 'comment "%s"' % comment in line and "packets" in line:
            return int(line.split("packets")[1].split()[0])
    return 0


def control(ns, port, line, host="127.0.0.1"):
    """One request to a simulator's control socket in `ns` (on its loopback unless `host`)."""
    code = ("import socket,sys;s=socket.create_connection((%r,%d),5);"
            "s.sendall(sys.argv[1].encode()+b'\\n');f=s.makefile();print(f.readline().strip())" % (host, port))
    out = in_ns(ns, PYTHON, "-c", code, line).stdout.strip()
    return json.loads(out) if out else None


def natdiscovery(lab, ns=CL):
    """The mapping behaviour natdiscovery reports from `ns` (the client LAN unless given),
    or None when it gets no answer."""
    server = lab.start(WAN, ["turnserver", "-c", "/dev/null", "--stun-only", "-L", STUN1, "-L", STUN2,
                             "--no-cli", "--log-file", "stdout", "--simple-log"])
    time.sleep(1.0)
    try:
        out = in_ns(ns, "turnutils_natdiscovery", "-m", "-f", STUN1, check=False, timeout=60).stdout
    finally:
        os.killpg(server.pid, signal.SIGTERM)
        server.wait(timeout=10)
    for text in ("Endpoint Independent Mapping", "Address and Port Dependent Mapping", "Address Dependent Mapping"):
        if text in out:
            return text
    return None


EXPECTED_MAPPING = {"cone": "Endpoint Independent Mapping", "symmetric": "Address and Port Dependent Mapping"}


def variants():
    failures = []
    for variant, expected in EXPECTED_MAPPING.items():
        with Lab(variant) as lab:
            got = natdiscovery(lab)
            print("%s: %s" % (variant, got))
            if got != expected:
                failures.append("%s: natdiscovery says %r, expected %r" % (variant, got, expected))
    with Lab("udp_drop") as lab:
        before = nft_counter(CN, "udp_drop")
        in_ns(CL, PYTHON, "-c",
              "import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.sendto(b'x',('%s',9))" % STUN1)
        after = nft_counter(CN, "udp_drop")
        print("udp_drop: counter %d -> %d" % (before, after))
        if after <= before:
            failures.append("udp_drop: the drop rule's counter did not rise")
    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


def make_cert(tmp, name=IOT, san="IP:" + IOT):
    """A test CA and a server certificate for `name` with the subjectAltName `san`:
    (CA file, certificate file, key file)."""
    ca_key, ca = os.path.join(tmp, "ca.key"), os.path.join(tmp, "ca.pem")
    key, csr, cert = (os.path.join(tmp, n) for n in ("server.key", "server.csr", "server.pem"))
    sh("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2",
       "-subj", "/CN=nat lab ca")
    sh("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + name)
    ext = os.path.join(tmp, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n" % san)
    sh("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
       "-days", "2", "-extfile", ext)
    return ca, cert, key


def make_file(path, size=FILE_SIZE):
    digest = hashlib.sha256()
    with open(path, "wb") as f:
        left = size
        while left:
            block = os.urandom(min(left, 1 << 20))
            digest.update(block)
            f.write(block)
            left -= len(block)
    return digest.hexdigest()


class Services:
    """What the sessions of a lab run meet: the device's HTTP service with a 64 MiB file,
    libnice's pseudo-TCP and the punching simulator in the device LAN (its STUN server
    and HTTP service forwarded on the device NAT), the relay and IoT simulators in the
    WAN."""


def start_services(lab, tmp, nice_peer, check, punch_time=5000, punch_sets=(), relay_mode="normal", web=None,
                   channels=16):
    """Starts the services; `check(ok, text)` reports each start. `punch_sets` are extra
    settings of the punching simulator and `relay_mode` the relay's (hostile) mode; `web`,
    given the served folder, gives the device's HTTP service in place of the standard
    library's file server (on DEVICE:HTTP_PORT); libnice's peer answers the first
    `channels` conversations."""
    sv = Services()
    ca, cert, key = make_cert(tmp, san="IP:%s,DNS:%s" % (IOT, REGION_HOST))
    www = os.path.join(tmp, "www")
    os.mkdir(www)
    sha = make_file(os.path.join(www, "big.bin"))

    # Device LAN: the HTTP service (plain HTTP under both the device's names, "http" and
    # "https", as a mapping "auto" chooses "https"), libnice's pseudo-TCP and the punching
    # simulator.
    lab.start(DL, web(www) if web else [PYTHON, "-m", "http.server", str(HTTP_PORT), "--bind", DEVICE, "--directory", www])
    lab.start(DL, [nice_peer, "--accept", "--local", "%s:%d" % (DEVICE, NICE_PORT), "--remote",
                   "%s:%d" % (DEVICE, BRIDGE_PORT), "--channels", str(channels), "--timeout-ms", "600000",
                   "--backend", "http=%s:%d" % (DEVICE, HTTP_PORT), "--backend", "https=%s:%d" % (DEVICE, HTTP_PORT)])
    punch = lab.start(DL, [PYTHON, os.path.join(PEERS, "v0_punch_sim.py"), "--host", DEVICE,
                           "--device-port", str(DEVICE_PORT), "--bridge-port", str(BRIDGE_PORT),
                           "--bridge-to", "%s:%d" % (DEVICE, NICE_PORT), "--lifetime", "600",
                           "--set", "uuid=" + json.dumps(PUNCH_UUID.encode().hex()),
                           "--set", 'protocols=["http", "https"]', "--set", "heartbeat_ms=1000",
                           "--set", 'synack="every"', "--set", "probe=true"] +
                      [a for kv in punch_sets for a in ("--set", kv)])
    stun_port = int(read_line(punch, 20) or 0)
    check(stun_port > 0, "punching simulator started")
    # The STUN server, the device's HTTP service and an iperf3 server of the device LAN are
    # reached through forwards on the device NAT (the relay dials the device's service there).
    lab.set_device_rules([("udp", stun_port, DEVICE), ("tcp", HTTP_PORT, DEVICE), ("tcp", IPERF_PORT, DEVICE)])

    # WAN: relay and IoT simulators.
    relay = lab.start(WAN, [PYTHON, os.path.join(PEERS, "v0_relay.py"), "--bind", RELAY,
                            "--lifetime", "600"])
    relay_port = int(read_line(relay, 20) or 0)
    relay_control = int(read_line(relay, 5) or 0)
    check(relay_port > 0 and relay_control > 0, "relay simulator started")
    control(WAN, relay_control, "set device " + json.dumps(DEVICE_ID))
    control(WAN, relay_control, "set ticket_hex " + json.dumps(TICKET_HEX))
    service = "%s:%d" % (DNAT_WAN, HTTP_PORT)
    control(WAN, relay_control, "set backends " + json.dumps({"http": service, "https": service}))
    control(WAN, relay_control, "set mode " + json.dumps(relay_mode))
    ctl_file, record_file = os.path.join(tmp, "iot_control.json"), os.path.join(tmp, "iot_record.jsonl")
    with open(ctl_file, "w") as f:
        json.dump({"mode": "normal", "punch_time": punch_time, "devices": {DEVICE_ID: True},
                   "turn": {"servers": [[RELAY, relay_port, 0]], "uuid_hex": TICKET_HEX, "report_log": False},
                   "punch": {"uuid": PUNCH_UUID, "cand": [[DNAT_WAN, DEVICE_PORT]],
                             "stun": [[DNAT_WAN, stun_port]], "report_log": True}}, f)
    iot = lab.start(WAN, [PYTHON, os.path.join(PEERS, "iot_server.py"), "--cert", cert, "--key", key,
                          "--bind", IOT, "--port", str(SERVICE_PORT), "--control", ctl_file, "--record",
                          record_file, "--lifetime", "600"])
    iot_port = int(read_line(iot, 20) or 0)
    check(iot_port == SERVICE_PORT, "IoT simulator started")
    # The region's list names the IoT server of the device id's maker code.
    list_file = os.path.join(tmp, "region_list.json")
    with open(list_file, "w") as f:
        json.dump({"mode": "body", "status": 200, "body": json.dumps({"id": 7, DEVICE_ID[:2]: IOT})}, f)
    listing = lab.start(WAN, [PYTHON, os.path.join(PEERS, "https_list_server.py"), "--cert", cert, "--key", key,
                              "--bind", RELAY, "--port", str(SERVICE_PORT), "--control", list_file, "--record",
                              os.path.join(tmp, "region_record.jsonl"), "--lifetime", "600"])
    check(int(read_line(listing, 20) or 0) == SERVICE_PORT, "region list server started")
    lab.hosts(CL, [(RELAY, REGION_HOST)])
    sv.ca, sv.sha, sv.iot_port, sv.relay_control, sv.record_file = ca, sha, iot_port, relay_control, record_file
    return sv


def start_client(lab, sv, tmp, lab_client, protocol="auto"):
    """The session in the client LAN; its result line (a dict, empty on failure)."""
    client = lab.start(CL, [lab_client, "--id", DEVICE_ID, "--protocol",
                            protocol, "--local-port", str(LOCAL_PORT), "--dir", tmp, "--timeout", "10000",
                            "--hold-s", "400"],
                       env={"SSL_CERT_FILE": sv.ca, "SSL_CERT_DIR": os.path.join(tmp, "none")})
    # The library's console log speaks until the client turns it off: the result is the
    # first line that is a JSON object.
    deadline = time.monotonic() + 120
    line = None
    while time.monotonic() < deadline:
        line = read_line(client, max(0.1, deadline - time.monotonic()))
        if line is None or line.startswith("{"):
            break
    print("client: %s" % line)
    return client, (json.loads(line) if line and line.startswith("{") else {})


def stop_client(client):
    client.stdin.close()
    try:
        client.wait(timeout=30)
        return True
    except subprocess.TimeoutExpired:
        return False


# Cone NATs with one hostile simulator: the relay answers with a body that does not parse
# (tried first: the IoT server's punch time is 100 ms and the STUN server answers after
# 2.5 s), or the device never answers a SYN; each ends only its own path, and the other
# one carries the mapping.
HOSTILE = {
    "hostile_relay": {"punch_time": 100, "relay_mode": "bad_body", "punch_sets": ["stun_delay_ms=2500"]},
    "hostile_punch": {"punch_sets": ['synack="none"']},
}


def run_v0(variant, lab_client, nice_peer):
    client_variant = "cone" if variant in HOSTILE else variant
    device_variant = "symmetric" if variant == "symmetric" else "cone"
    failures = []

    def check(ok, what):
        print(("ok   " if ok else "FAIL ") + what)
        if not ok:
            failures.append(what)

    with tempfile.TemporaryDirectory(prefix="vq_nat_lab_") as tmp, Lab(client_variant, device_variant) as lab:
        if variant in EXPECTED_MAPPING:
            got = natdiscovery(lab)
            check(got == EXPECTED_MAPPING[variant], "natdiscovery: %s" % got)
        sv = start_services(lab, tmp, nice_peer, check, **HOSTILE.get(variant, {}))
        if failures:
            return 1
        sha, relay_control, record_file = sv.sha, sv.relay_control, sv.record_file

        # Client LAN: the session.
        client, result = start_client(lab, sv, tmp, lab_client)
        check(result.get("connect") == 0, "start_connect gives 0")
        check(result.get("map") == 0, "the mapping gives 0")
        want_proxy = 0 if variant in ("cone", "hostile_relay") else 1
        check(result.get("proxy") == want_proxy, "status path byte %d" % want_proxy)
        check(result.get("support") == 2 | 8 and result.get("find") == 8 and result.get("app") == 1,
              "status bit sets (device http+https, matched https, application auto)")

        if result.get("map") == 0:
            t0 = time.monotonic()
            fetched = in_ns(CL, "sh", "-c", "curl -sSf --max-time 300 http://127.0.0.1:%d/big.bin | sha256sum" %
                            LOCAL_PORT, check=False, timeout=330)
            took = time.monotonic() - t0
            check(fetched.stdout.split(" ")[0] == sha, "curl fetched 64 MiB with the right sha256 (%.1f s)" % took)
            if fetched.stdout.split(" ")[0] != sha:
                print("curl: " + fetched.stderr.strip())
                with open(os.path.join(tmp, "p2p_v0.log"), errors="replace") as f:
                    lines = [l.rstrip() for l in f if "loc_turn" in l or "mng_turn" in l or "ses_turn" in l]
                print("\n".join(lines[-40:]))
            print("map_ms %s" % result.get("map_ms"))

        relay_stats = control(WAN, relay_control, "stats") or {}
        if variant == "hostile_relay":
            check(relay_stats.get("connections", 0) > 0, "the hostile relay was tried")
        elif variant in ("cone",):
            flows = in_ns(CN, "conntrack", "-L", "-p", "udp", check=False).stdout
            check(any(CNAT_WAN in l and DNAT_WAN in l and "dport=%d" % DEVICE_PORT in l for l in flows.splitlines()),
                  "conntrack on the client NAT lists the UDP flow between the NATs")
            check(relay_stats.get("connections") == 0, "the relay saw no connection")
        else:
            check(relay_stats.get("connections", 0) > 0, "the relay carried the mapping")
        if variant == "udp_drop":
            check(nft_counter(CN, "udp_drop") > 0, "the UDP drop rule's counter is above 0")
        if variant == "symmetric":
            states = []
            with open(record_file) as f:
                for raw in f:
                    rec = json.loads(raw)
                    if rec.get("event") == "frame" and rec.get("to") == "punch" and rec.get("type") == 2:
                        states.append(rec.get("decoded", {}))
            print("punch states: %s" % json.dumps(states)[:600])
            ok = False
            for s in states:
                if s.get("success"):
                    continue
                try:
                    first = json.loads(s.get("log", "[]"))[0]
                except (ValueError, IndexError, TypeError):
                    continue
                ok = ok or any(v == "call <stop>:CALL_BY_TURN" for v in first.values())
            check(ok, 'a PunchState without success whose first log entry is "call <stop>:CALL_BY_TURN"')

        check(stop_client(client), "the client stopped within 30 s")
    return 1 if failures else 0


def main():
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(1))
    if len(sys.argv) >= 2 and sys.argv[1] in ("v1", "loopback"):
        import nat_lab_v1
        return nat_lab_v1.main(sys.argv[1:])
    if len(sys.argv) >= 2 and sys.argv[1] == "tunnel":
        import nat_lab_tunnel
        return nat_lab_tunnel.main(sys.argv[1:])
    if len(sys.argv) >= 2 and sys.argv[1] == "v0_flows":
        import nat_lab_v0_flows
        return nat_lab_v0_flows.main(sys.argv[1:])
    reason = why_not()
    if reason:
        print("skipped: " + reason)
        return SKIP
    if len(sys.argv) >= 2 and sys.argv[1] == "variants":
        return variants()
    if len(sys.argv) >= 5 and sys.argv[1] == "v0" and sys.argv[2] in ("cone", "symmetric", "udp_drop") + tuple(HOSTILE):
        return run_v0(sys.argv[2], sys.argv[3], sys.argv[4])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
