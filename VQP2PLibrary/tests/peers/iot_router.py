#!/usr/bin/python3
"""Simulated IoT router of the rendezvous service, for the library's tests.

Written from the wire formats alone (standard library only). It serves:

* the router lookup: HTTPS GET of "/out" on the lookup port (443 in the tests) of any
  host "p2p<c>.<domain>", answering {"ip_list": [...], "port": <router port>};
* the router itself: TLS on the router port. Before each handshake it peeks at the
  ClientHello and records its extension types, the bytes of the private extension
  0xFF32 and the server name. Frames both ways are
      u16 0 | u16 head length | u32 body length (little-endian) | JSON head | body
  and eight zero bytes are a heartbeat.

It keeps a device registry (online or offline per id, optionally per router host),
answers "/usr/sub_dev_state" subscriptions with the state of every listed id and pushes
changes to the links that subscribed, answers other calls from per-path scripts, and
records everything. The relay and punch calls ("/iot/p2p/relay", "/iot/p2p/punch") have
a device side too: when a simulated device's control address is known for the called id,
the router hands that device what the real service would tell it before it answers the
client, from the first scripted reply whose body is a JSON object with a "random":
    relay: set relay_call {"id", "random", "server_list", "uuid"}
    punch: set punch_call {"candidate" (from the client's request), "uuid", "random",
                           "server_list"}
(one line "set NAME VALUE" on the device's control socket, one answer line back). The
reports a client sends afterwards ("/iot/p2p/punch/log", "/iot/p2p/punch/result",
"/iot/p2p/relay/log") are answered with the default reply and recorded like every frame.

A control socket (one JSON object per line, one JSON answer per
line) lets the test switch devices, set scripts and modes, push frames, inject faults
and read the records. A script answers every call of its path with all its replies, or,
set with "per_call": true, the n-th call with the n-th reply alone (the last one repeating),
as the service gives every relay call a relay session of its own. A reply with "big_body": N
carries, in place of its body, a JSON array of N + 1 zeros (a hostile router's answer that
costs little on the wire and much as a value tree); one with "head" goes with that head in
place of the reply's own (a notification, say, written by the link's own thread). A reply
may wait: "delay"
(seconds), or "hold": NAME until the test sends {"cmd": "release", "hold": NAME} (the replies
held so far go then, later ones at once), so that a test can let an answer come after an
event of its own instead of after a guessed time.

Start: iot_router.py --cert C --key K [--bind ADDR] [--lookup-port N] [--addresses A,B]
       [--lifetime S]
Prints one line {"lookup": N, "router": N, "control": N} once listening.
"""

import argparse
import json
import socket
import ssl
import struct
import sys
import threading
import time

SUB_PATH = "/usr/sub_dev_state"
RELAY_PATH = "/iot/p2p/relay"
PUNCH_PATH = "/iot/p2p/punch"
EXT_TYPE_PRIVATE = 0xFF32
EXT_TYPE_SERVER_NAME = 0


def frame(head_text, body_text=b""):
    if isinstance(head_text, str):
        head_text = head_text.encode()
    if isinstance(body_text, str):
        body_text = body_text.encode()
    return struct.pack("<HHI", 0, len(head_text), len(body_text)) + head_text + body_text


def zeros_array(count):
    """The text of a JSON array of count + 1 zeros."""
    return "[" + "0," * count + "0]"


def head_json(obj):
    return json.dumps(obj, separators=(",", ":"))


def parse_client_hello(data):
    """(extension types, private extension bytes hex or None, server name or None)."""
    if len(data) < 5 or data[0] != 0x16:
        return None
    rec_len = struct.unpack(">H", data[3:5])[0]
    hs = data[5:5 + rec_len]
    if len(hs) < 4 or hs[0] != 1:
        return None
    body = hs[4:]
    pos = 2 + 32
    sid_len = body[pos]
    pos += 1 + sid_len
    cs_len = struct.unpack(">H", body[pos:pos + 2])[0]
    pos += 2 + cs_len
    comp_len = body[pos]
    pos += 1 + comp_len
    types, private, name = [], None, None
    if pos + 2 > len(body):
        return types, private, name
    ext_total = struct.unpack(">H", body[pos:pos + 2])[0]
    pos += 2
    end = min(len(body), pos + ext_total)
    while pos + 4 <= end:
        etype, elen = struct.unpack(">HH", body[pos:pos + 4])
        data_ext = body[pos + 4:pos + 4 + elen]
        types.append(etype)
        if etype == EXT_TYPE_PRIVATE:
            private = data_ext.hex()
        elif etype == EXT_TYPE_SERVER_NAME and len(data_ext) >= 5:
            nlen = struct.unpack(">H", data_ext[3:5])[0]
            name = data_ext[5:5 + nlen].decode("ascii", "replace")
        pos += 4 + elen
    return types, private, name


class Link:
    """One accepted router connection."""

    def __init__(self, router, sock, number):
        self.router = router
        self.sock = sock
        self.number = number
        self.tls = None
        self.sni = None
        self.subscribed = set()
        self.lock = threading.Lock()
        self.closed = False

    def host(self):
        return self.sni or ""

    def send(self, data):
        """Writes data as the router's write mode says; False once closed."""
        if self.router.mode.get("stall") or self.closed:
            return False
        try:
            with self.lock:
                if self.router.mode.get("one_byte"):
                    for i in range(len(data)):
                        self.tls.sendall(data[i:i + 1])
                else:
                    self.tls.sendall(data)
            return True
        except OSError:
            self.close()
            return False

    def close(self):
        self.closed = True
        for s in (self.tls, self.sock):
            if s is None:
                continue
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            try:
                s.close()
            except OSError:
                pass


class Router:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.records = []
        self.links = []
        self.link_count = 0
        self.devices = {}  # (router host or "*", did) -> online number
        self.scripts = {}  # path -> list of replies
        self.per_call = {}  # path -> calls answered so far, for scripts of one reply per call
        self.device_sims = {}  # did -> (host, port) of a simulated device's control socket
        self.mode = {}  # lookup: "ok" | "403" | "empty"; no_tls, stall, one_byte: bool
        self.held = {}  # hold name -> [(link, frame)] waiting for the test's release
        self.released = set()  # hold names released: their later replies go at once
        self.addresses = [a for a in args.addresses.split(",") if a] or [args.bind]
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        self.ctx.load_cert_chain(args.cert, args.key)

    def record(self, event):
        event["time"] = time.time()
        with self.lock:
            self.records.append(event)

    # ---- lookup ----

    def serve_lookup(self, sock):
        names = []

        def on_name(conn, name, ctx):
            names.append(name)

        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(self.args.cert, self.args.key)
        ctx.sni_callback = on_name
        try:
            sock.settimeout(10)
            tls = ctx.wrap_socket(sock, server_side=True)
            data = b""
            while b"\r\n\r\n" not in data and len(data) < 65536:
                chunk = tls.recv(4096)
                if not chunk:
                    return
                data += chunk
            lines = data.split(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
            headers = {}
            for line in lines[1:]:
                if ":" in line:
                    k, v = line.split(":", 1)
                    headers[k.strip().lower()] = v.strip()
            self.record({"event": "lookup", "line": lines[0], "host": headers.get("host", ""),
                         "sni": names[0] if names else None})
            mode = self.mode.get("lookup", "ok")
            if mode == "403":
                status, body = "403 Forbidden", b"forbidden"
            elif mode == "empty":
                status, body = "200 OK", json.dumps({"ip_list": [], "port": self.router_port}).encode()
            else:
                status, body = "200 OK", json.dumps({"ip_list": self.addresses,
                                                     "port": self.router_port}).encode()
            tls.sendall(("HTTP/1.1 %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                         "Connection: close\r\n\r\n" % (status, len(body))).encode() + body)
            tls.close()
        except (OSError, ssl.SSLError):
            pass
        finally:
            try:
                sock.close()
            except OSError:
                pass

    # ---- router links ----

    def peek_hello(self, sock):
        sock.settimeout(10)
        data = b""
        deadline = time.time() + 10
        while time.time() < deadline:
            data = sock.recv(16384, socket.MSG_PEEK)
            if not data:
                return None
            if len(data) >= 5:
                need = 5 + struct.unpack(">H", data[3:5])[0]
                if len(data) >= need:
                    return data[:need]
            time.sleep(0.01)
        return None

    def serve_link(self, sock):
        with self.lock:
            self.link_count += 1
            link = Link(self, sock, self.link_count)
            self.links.append(link)
        self.record({"event": "connect", "link": link.number})
        if self.mode.get("no_tls"):
            # Accept the connection and never answer: the client's time-out ends it.
            while not link.closed:
                time.sleep(0.05)
                try:
                    sock.settimeout(0.05)
                    if sock.recv(4096, socket.MSG_PEEK) == b"":
                        break
                except socket.timeout:
                    continue
                except OSError:
                    break
            link.close()
            return
        try:
            hello = self.peek_hello(sock)
            parsed = parse_client_hello(hello) if hello else None
            if parsed:
                types, private, name = parsed
                self.record({"event": "hello", "link": link.number, "extensions": types,
                             "private": private, "sni": name})
            sock.settimeout(None)
            link.tls = self.ctx.wrap_socket(sock, server_side=True)
            link.sni = parsed[2] if parsed else None
        except (OSError, ssl.SSLError) as e:
            self.record({"event": "handshake_failed", "link": link.number, "error": str(e)})
            link.close()
            return
        self.record({"event": "ready", "link": link.number, "sni": link.sni})
        buf = b""
        while not link.closed:
            try:
                chunk = link.tls.recv(65536)
            except (OSError, ssl.SSLError):
                break
            if not chunk:
                break
            buf += chunk
            while len(buf) >= 8:
                _, hlen, blen = struct.unpack("<HHI", buf[:8])
                if len(buf) < 8 + hlen + blen:
                    break
                head = buf[8:8 + hlen]
                body = buf[8 + hlen:8 + hlen + blen]
                buf = buf[8 + hlen + blen:]
                self.on_frame(link, head, body)
        self.record({"event": "closed", "link": link.number})
        link.close()

    def on_frame(self, link, head, body):
        if not head and not body:
            self.record({"event": "heartbeat", "link": link.number})
            return
        try:
            h = json.loads(head.decode())
        except (ValueError, UnicodeDecodeError):
            self.record({"event": "bad_frame", "link": link.number})
            return
        self.record({"event": "frame", "link": link.number, "sni": link.sni, "head": h,
                     "body": body.decode("utf-8", "replace")})
        if self.mode.get("stall"):
            return
        path = h.get("msg", "")
        if path == SUB_PATH:
            try:
                ids = json.loads(body.decode()).get("did", [])
            except (ValueError, AttributeError, UnicodeDecodeError):
                ids = []
            ids = [i for i in ids if isinstance(i, str)]
            link.subscribed.update(ids)
            self.notify(link, ids)
            return
        replies = self.scripts.get(path, [{"ret": "ok", "body": "{}"}])
        with self.lock:
            if path in self.per_call and replies:
                replies = [replies[min(self.per_call[path], len(replies) - 1)]]
                self.per_call[path] += 1
        if path in (RELAY_PATH, PUNCH_PATH):
            self.hand_to_device(path, h.get("did"), body, replies)
        for reply in replies:
            self.reply_later(link, path, h.get("via"), reply)

    def hand_to_device(self, path, did, request_body, replies):
        with self.lock:
            where = self.device_sims.get(did) if isinstance(did, str) else None
        if where is None:
            return
        answer = None
        for reply in replies:
            try:
                answer = json.loads(reply.get("body", ""))
            except (ValueError, TypeError):
                continue
            if isinstance(answer, dict):
                break
            answer = None
        if answer is None or "random" not in answer:
            # No attempt (an error or "try later" reply): the device hears nothing.
            self.record({"event": "handoff", "path": path, "did": did, "sent": None})
            return
        call = {"random": answer.get("random"), "server_list": answer.get("server_list", [])}
        if path == RELAY_PATH:
            name = "relay_call"
            call["id"] = answer.get("id")
            # The switch id a later change request names this relayed stream by.
            call["uuid"] = answer.get("uuid")
        else:
            name = "punch_call"
            call["uuid"] = answer.get("uuid")
            try:
                call["candidate"] = json.loads(request_body.decode()).get("candidate", [])
            except (ValueError, AttributeError, UnicodeDecodeError):
                call["candidate"] = []
        reply_line = None
        try:
            with socket.create_connection(where, timeout=5) as conn:
                f = conn.makefile("rwb")
                f.write(("set %s %s\n" % (name, json.dumps(call))).encode())
                f.flush()
                reply_line = f.readline().decode("utf-8", "replace").strip()
        except OSError as e:
            reply_line = "error: %s" % e
        self.record({"event": "handoff", "path": path, "did": did, "sent": call, "answer": reply_line})

    def state_of(self, host, did):
        with self.lock:
            if (host, did) in self.devices:
                return self.devices[(host, did)]
            return self.devices.get(("*", did), 0)

    def notify(self, link, ids):
        if not ids:
            return
        states = [{"did": i, "online": self.state_of(link.host(), i)} for i in ids]
        link.send(frame(head_json({"msg": SUB_PATH, "act": "notify", "ret": "ok"}), json.dumps(states)))

    def reply_later(self, link, path, via, reply):
        head = {"msg": path, "act": "resp", "ret": reply.get("ret", "ok")}
        if via is not None:
            head["via"] = via
        if "head" in reply:
            head = reply["head"]
        body = zeros_array(reply["big_body"]) if "big_body" in reply else reply.get("body", "")
        data = frame(head_json(head), body)
        hold = reply.get("hold")
        if hold is not None:
            with self.lock:
                if hold not in self.released:
                    self.held.setdefault(hold, []).append((link, data))
                    return
        delay = float(reply.get("delay", 0))
        if delay > 0:
            t = threading.Timer(delay, link.send, args=(data,))
            t.daemon = True
            t.start()
        else:
            link.send(data)

    # ---- control ----

    def live_links(self):
        with self.lock:
            return [l for l in self.links if not l.closed and l.tls is not None]

    def push(self, data, number=None):
        for link in self.live_links():
            if number is None or link.number == number:
                link.send(data)

    def fault_frames(self, kind):
        if kind == "huge_head":
            # 8 + 0 + 16,777,208 = 16,777,216 bytes announced; only the head is sent.
            return struct.pack("<HHI", 0, 0, 16777208)
        if kind == "overflow":
            return struct.pack("<HHI", 0, 0xFFFF, 0xFFFFFFFF)
        if kind == "no_ret":
            return frame(head_json({"msg": SUB_PATH, "act": "notify"}), "[]")
        if kind == "non_json":
            return frame("this is not json", "")
        if kind == "wrong_types":
            return (frame(head_json({"msg": "/iot/p2p/punch", "act": "resp", "ret": "ok", "via": ["1"]}), "{}") +
                    frame(head_json({"msg": SUB_PATH, "act": "notify", "ret": "ok"}),
                          json.dumps([{"did": 5, "online": 1}, {"did": "X", "online": "1"},
                                      {"did": ["Y"], "online": [1]}])) +
                    frame(head_json({"msg": SUB_PATH, "act": "notify", "ret": "ok"}), json.dumps({"did": 1})) +
                    frame(head_json({"msg": 7, "act": [], "ret": {}}), ""))
        return None

    def control(self, req):
        cmd = req.get("cmd")
        if cmd == "device":
            key = (req.get("router", "*"), req["did"])
            with self.lock:
                self.devices[key] = int(req.get("online", 0))
            for link in self.live_links():
                if req["did"] in link.subscribed and key[0] in ("*", link.host()):
                    self.notify(link, [req["did"]])
            return {"ok": True}
        if cmd == "device_sim":
            host, _, port = req["control"].rpartition(":")
            with self.lock:
                self.device_sims[req["did"]] = (host, int(port))
            return {"ok": True}
        if cmd == "script":
            self.scripts[req["path"]] = req.get("replies", [])
            with self.lock:
                if req.get("per_call"):
                    self.per_call[req["path"]] = 0
                else:
                    self.per_call.pop(req["path"], None)
            return {"ok": True}
        if cmd == "release":
            with self.lock:
                self.released.add(req["hold"])
                waiting = self.held.pop(req["hold"], [])
            for link, data in waiting:
                link.send(data)
            return {"ok": True, "released": len(waiting)}
        if cmd == "mode":
            self.mode.update(req.get("set", {}))
            return {"ok": True}
        if cmd == "push":
            data = b"".join(frame(f.get("head", ""), f.get("body", "")) for f in req.get("frames", []))
            self.push(data, req.get("link"))
            return {"ok": True, "bytes": len(data)}
        if cmd == "fault":
            kind = req.get("kind")
            if kind == "close":
                for link in self.live_links():
                    link.close()
                return {"ok": True}
            data = self.fault_frames(kind)
            if data is None:
                return {"ok": False, "error": "unknown fault"}
            self.push(data, req.get("link"))
            return {"ok": True}
        if cmd == "records":
            with self.lock:
                return {"ok": True, "records": list(self.records)}
        if cmd == "links":
            return {"ok": True, "links": [{"link": l.number, "sni": l.sni, "subscribed": sorted(l.subscribed)}
                                          for l in self.live_links()]}
        return {"ok": False, "error": "unknown command"}

    def serve_control(self, sock):
        f = sock.makefile("rwb")
        try:
            for line in f:
                try:
                    answer = self.control(json.loads(line.decode()))
                except (ValueError, KeyError, TypeError) as e:
                    answer = {"ok": False, "error": str(e)}
                f.write((json.dumps(answer) + "\n").encode())
                f.flush()
        except OSError:
            pass
        finally:
            sock.close()


def listen(bind, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((bind, port))
    s.listen(64)
    return s


def accept_loop(server, handler):
    while True:
        try:
            sock, _ = server.accept()
        except OSError:
            return
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=handler, args=(sock,), daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--lookup-port", type=int, default=0)
    parser.add_argument("--addresses", default="")
    parser.add_argument("--lifetime", type=float, default=300.0)
    args = parser.parse_args()
    router = Router(args)
    lookup = listen(args.bind, args.lookup_port)
    links = listen(args.bind, 0)
    control = listen(args.bind, 0)
    router.router_port = links.getsockname()[1]
    for server, handler in ((lookup, router.serve_lookup), (links, router.serve_link),
                            (control, router.serve_control)):
        threading.Thread(target=accept_loop, args=(server, handler), daemon=True).start()
    print(json.dumps({"lookup": lookup.getsockname()[1], "router": router.router_port,
                      "control": control.getsockname()[1]}), flush=True)
    # A test that dies never leaves the router running for long.
    try:
        time.sleep(args.lifetime)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
