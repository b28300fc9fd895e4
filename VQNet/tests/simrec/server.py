"""The recorder process: one listening socket, one thread per connection, control on stdin."""

import json
import socket
import subprocess
import sys
import threading

from . import catalogue, live, settings
from . import config as config_mod
from .datagram import DatagramPeer
from .device import Connection
from .faults import Faults
from .log import WireLog


class Recorder:
    def __init__(self, cfg):
        self.cfg = cfg
        self.faults = Faults(cfg.get("faults"))
        self.log = WireLog(cfg.get("wire_log"))
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((cfg["address"], 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.datagrams = DatagramPeer(cfg, self.log)
        self.conns = []
        self.lock = threading.Lock()
        self.next_id = 0
        self.live = []
        cfg["_shared"] = {"lock": threading.Lock(), "login_attempts": 0}

    def accept_loop(self):
        while True:
            try:
                sock, _peer = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.next_id += 1
                conn = Connection(sock, self.next_id, self.cfg, self.faults, self.log)
                self.conns.append(sock)
                self.live.append(conn)
            threading.Thread(target=conn.serve, daemon=True).start()

    def logged_in(self):
        with self.lock:
            return [c for c in self.live if c.logged_in]

    def control(self, line):
        """One control command: {"fault": name, "on": bool}, {"clear": true},
        {"set": {config key: value}}, {"push": message}, {"raw": hex, "chunk": n} or
        {"drip": hex, "interval_ms": n} (one byte every n ms, from a thread of its own, for at
        most 60 s) to every logged-in connection (answer "sent": how many)."""
        cmd = json.loads(line)
        if "set" in cmd:
            bad = settings.unknown_names("serve", cmd["set"])
            if bad:
                return {"ok": False, "error": "unknown setting: " + ", ".join(bad)}
            self.cfg.update(cmd["set"])
        if "drip" in cmd:
            conns = self.logged_in()
            for conn in conns:
                threading.Thread(target=conn.drip, args=(bytes.fromhex(cmd["drip"]), cmd.get("interval_ms", 10) / 1000.0),
                                 daemon=True).start()
            return {"ok": True, "sent": len(conns)}
        if "push" in cmd or "raw" in cmd:
            sent = 0
            for conn in self.logged_in():
                try:
                    if "push" in cmd:
                        for _ in range(cmd.get("repeat", 1)):
                            conn.push(cmd["push"])
                    else:
                        conn.send_raw(bytes.fromhex(cmd["raw"]), cmd.get("chunk", 0))
                    sent += 1
                except OSError:
                    pass
            return {"ok": True, "sent": sent}
        if cmd.get("clear"):
            self.faults.clear()
        if "fault" in cmd:
            self.faults.set(cmd["fault"], cmd.get("on", True))
        return {"ok": True}

    def stop(self):
        try:
            self.listener.close()
        except OSError:
            pass
        self.datagrams.close()
        with self.lock:
            for sock in self.conns:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                    sock.close()
                except OSError:
                    pass
        self.log.close()


def serve(config_path):
    rec = Recorder(config_mod.load(config_path))
    # The catalogue's and the live stream's frames are cut before the port is announced: a
    # download answered while ffprobe still reads a source on a loaded machine would keep
    # the job waiting past its receive time-out, and it would ask again; a live stream's
    # first frames would come only once both sources were probed.
    catalogue.recordings(rec.cfg)
    try:
        live.stream_frames(rec.cfg)
    except (OSError, ValueError, subprocess.CalledProcessError):
        pass  # a source that cannot be cut fails the open that asks for it, as before
    threading.Thread(target=rec.accept_loop, daemon=True).start()
    threading.Thread(target=rec.datagrams.loop, daemon=True).start()
    print("PORT %d UDP %d" % (rec.port, rec.datagrams.port), flush=True)
    # The test ends the recorder by closing its standard input.
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            answer = rec.control(line)
        except (ValueError, KeyError) as exc:
            answer = {"ok": False, "error": str(exc)}
        print(json.dumps(answer), flush=True)
    rec.stop()
    return 0
