#!/usr/bin/python3
"""The peer-to-peer C program against the simulated world: in a network namespace of its
own (root, else skipped with 77) on 127.0.0.x, the simulated IoT router (its lookup on port
443 of the name the namespace's hosts file gives, the lab's test CA in SSL_CERT_FILE), two
STUN servers, the relay and the device with lighttpd behind it, as the NAT lab's loopback
variant starts them (tools/nat_lab_v1.py). The program (vqp2p_c_program --connect) maps a
local port to the device's web server through the exported calls alone, fetches a small
file through it and compares it with the text given to it; every process is stopped and
the namespace removed at the end.

Usage: connect_world.py PROGRAM"""

import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tools"))

import nat_lab as lab_mod  # noqa: E402
import nat_lab_v1 as world  # noqa: E402

FILE_NAME = "c_program.txt"
FILE_TEXT = "".join("line %03d of the device's file\n" % i for i in range(200))
LIMIT_S = 240


def main(args):
    if len(args) != 1:
        print(__doc__)
        return 2
    reason = world.why_not(True)
    if reason:
        print("skipped: " + reason)
        return lab_mod.SKIP
    check = world.Checks()
    with tempfile.TemporaryDirectory(prefix="vq_c_p2p_") as tmp, world.OneNamespace() as lab:
        ns = lab.made[0]
        places = world.Places(ns, ns, ns, "127.0.0.1", "127.0.0.1", ("127.0.0.2", "127.0.0.3"), "127.0.0.4",
                              "127.0.0.4")
        w = world.start_world(lab, places, tmp, 1 << 16, check, relay_delay=1.5)
        if check.failures:
            return 1
        with open(os.path.join(tmp, "www", FILE_NAME), "w") as f:
            f.write(FILE_TEXT)
        config = json.dumps({"log_name": os.path.join(tmp, "p2p.log"), "log_level": "info",
                             "vq iot router v1": {"AB": world.DOMAIN}})
        errors = os.path.join(tmp, "program.err")
        proc = lab.start(ns, [args[0], tmp, "--connect", config, world.DID, str(world.LOCAL_PORT), "/" + FILE_NAME,
                              FILE_TEXT],
                         env={"SSL_CERT_FILE": w.ca, "SSL_CERT_DIR": os.path.join(tmp, "none")}, errors=errors)
        try:
            out, _ = proc.communicate(timeout=LIMIT_S)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, _ = proc.communicate(timeout=30)
        sys.stdout.write(out.decode(errors="replace"))
        check(proc.returncode == 0, "the program ended with status 0 (%s)" % proc.returncode)
        if proc.returncode != 0:
            with open(errors, errors="replace") as f:
                print("".join(f.readlines()[-40:]))
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
