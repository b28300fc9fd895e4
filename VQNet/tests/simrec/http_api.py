"""The recorder's HTTP JSON API as a login sees it.

HTTP/1.1 with kept-alive connections and pipelined requests (answered in order), over
TLS when the configuration names a certificate (and, with "plain_beside_tls", plain HTTP
on the same port for a connection whose first byte is not a TLS handshake record's); a
connection may start with the agent's "VQP2PMSG" label (magic, u32 little-endian length
of the text with its NUL, the text), before HTTP or before the TLS handshake. The login
answers a Digest (MD5 or SHA-256, opaque, qop list, userhash, stale on demand) or Basic
challenge, then sets a cookie and an "X-csrftoken"; every later request must bring both
back.

Control lines on stdin: {"set": {...}} merges into the behaviour (see DEFAULTS),
{"clear": true} restores it. Every request is written to the wire log (JSON lines).
"""

import base64
import copy
import hashlib
import http.server
import io
import json
import os
import secrets
import select
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time

from . import endless, mptg, search

LABEL_MAGIC = b"VQP2PMSG"
STREAM_MAGIC = b"MPTg"
TLS_HANDSHAKE_RECORD = 0x16

DEFAULTS = {
    "address": "127.0.0.1",
    "port": 0,                          # 0: the system's choice (a fixed one stands for a
                                        # local port the agent gives again)
    "mptg": None,                       # stream side on the same port ({} or mptg settings)
    "cert": None, "key": None,          # PEM files: TLS on every connection
    "plain_beside_tls": False,          # with a certificate: plain HTTP too, told by the first
                                        # byte; each connection's side is logged ("side")
    "refuse_tls": False,                # every TLS connection is closed before its handshake
                                        # (logged "tls_refused")
    "user": "admin", "password": "secret",
    "auth": "digest",                   # "digest", "basic" or "none"
    "algorithms": ["MD5"],              # one challenge per entry ("MD5", "SHA-256")
    "qop": "auth,auth-int", "opaque": True, "userhash": False,
    "stale_once": False,                # the first Digest answer is refused with stale=true
    "range": {"result": "success", "data": {"http_api_version": "1.0"}},
    "device_info": {"result": "success", "data": {"channel_num": 4, "analog_channel_num": 0,
                                                  "sys_channel_num": 4, "dev_type": 0,
                                                  "mac_addr": "00:11:22:33:44:55"}},
    "channels": 4,                      # items of the channel reply
    "event_delay": 0.2,                 # seconds an event check is held (long poll)
    "heartbeat": True,                  # False: /API/Login/Heartbeat answers 404
    "status": {},                       # target -> [status, error_code or null, body text sent as is]
    "raw_body": {},                     # target -> body text sent as is (status 200)
    "no_cookie": False, "no_token": False,
    "close_after": [],                  # targets answered with Connection: close
    "delay": {},                        # target -> seconds before answering
    "location": None,                   # a 307 to every login with this Location
    "probe_location": None,             # a 307 to every mediaport CGI probe with this Location
    "cut_body": [],                     # targets whose body is cut mid-way, connection closed
    "endless": {},                      # target -> kind: an answer that never ends or whose
                                        # framing is broken (endless.py),
                                        # logged {"endless": kind, "sent": n, "client_closed": b}
    "extra_reply": {},                  # target -> [status]: an unasked reply follows its answer
    "drip_chunked": None,               # {"chunk": n, "pad_to": m, "burst": b, "pause_ms": p}:
                                        # every answer chunked in chunks of n bytes, each line
                                        # with a short extension, a JSON body padded with
                                        # blanks to m bytes, a pause of p ms after every b chunks;
                                        # logged {"dripped": body bytes}
    "swap_replies": None,               # [first, second]: pipelined, second's answer goes first
    "screenshot_file": None,            # picture sent (Base64) by /API/screenshots/Get
    "preset_session": None,             # [cookie, token] valid without a login
    "wire_log": None,
    "catalogue": None,                  # dated recordings the searches answer from (catalogue.py)
    "mediaport": None,                  # N: the mediaport CGI answers <port>N</port>, the web side
                                        # of a binary-protocol recorder whose media port is N;
                                        # None: it answers 404, as an HTTP-API recorder does
}


class State:
    def __init__(self, cfg):
        self.base = cfg
        self.lock = threading.Lock()
        self.cfg = copy.deepcopy(cfg)
        self.sessions = {}
        if cfg.get("preset_session"):
            cookie, token = cfg["preset_session"]
            self.sessions[cookie] = token
        self.stale_sent = False
        self.nonce = secrets.token_hex(16)
        self.log_file = open(cfg["wire_log"], "a", encoding="utf-8") if cfg.get("wire_log") else None
        self.conn_ids = 0

    def get(self, key):
        with self.lock:
            return copy.deepcopy(self.cfg[key])

    def log(self, entry):
        if not self.log_file:
            return
        entry["t"] = round(time.time(), 6)
        with self.lock:
            self.log_file.write(json.dumps(entry) + "\n")
            self.log_file.flush()

    def log_request(self, entry):
        """Logs a request with how long an event check logged now is held, and returns that
        hold. Both under one lock: a hold set by a test applies to exactly the requests
        logged after it, however late the handler reaches the hold."""
        entry["t"] = round(time.time(), 6)
        with self.lock:
            entry["event_delay"] = self.cfg["event_delay"]
            if self.log_file:
                self.log_file.write(json.dumps(entry) + "\n")
                self.log_file.flush()
            return self.cfg["event_delay"]

    def next_conn(self):
        with self.lock:
            self.conn_ids += 1
            return self.conn_ids


def h(algorithm, text):
    name = "sha256" if algorithm.upper().startswith("SHA-256") else "md5"
    return hashlib.new(name, text.encode()).hexdigest()


def parse_auth_params(text):
    """The name=value list of a Digest answer (values quoted or not)."""
    params, i, n = {}, 0, len(text)
    while i < n:
        while i < n and text[i] in " ,":
            i += 1
        j = text.find("=", i)
        if j < 0:
            break
        name = text[i:j].strip().lower()
        i = j + 1
        if i < n and text[i] == '"':
            i += 1
            value = []
            while i < n and text[i] != '"':
                if text[i] == "\\" and i + 1 < n:
                    i += 1
                value.append(text[i])
                i += 1
            i += 1
            params[name] = "".join(value)
        else:
            j = text.find(",", i)
            j = n if j < 0 else j
            params[name] = text[i:j].strip()
            i = j
    return params


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "simrec"
    sys_version = ""
    # An answer's head and body leave in two writes. With Nagle's algorithm the body would
    # wait for the client's delayed acknowledgement of the head (40 ms on Linux), and every
    # login and request would be timed by that timer instead of by the two sides' work.
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):
        pass

    # --- helpers
    def reply(self, status, body=b"", headers=None, close=False, cut=False):
        """Answers the request, with the out-of-step faults: an answer held back until the
        next request's answer is out, or an unasked answer after this one."""
        st = self.server.state
        swap = st.get("swap_replies")
        if swap and self.path == swap[0] and not close and not cut:
            real, self.wfile = self.wfile, io.BytesIO()
            try:
                self.write_reply(status, body, headers, False, False)
                self.held = self.wfile.getvalue()
            finally:
                self.wfile = real
            return
        self.write_reply(status, body, headers, close, cut)
        held, self.held = getattr(self, "held", None), None
        if held:
            self.wfile.write(held)
            self.wfile.flush()
        extra = st.get("extra_reply").get(self.path)
        if extra and not self.close_connection:
            self.write_reply(extra[0], b"", None, False, False)

    def write_reply(self, status, body, headers, close, cut):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        pairs = headers.items() if isinstance(headers, dict) else (headers or [])
        for k, v in pairs:
            self.send_header(k, v)
        self.send_header("Content-Type", "application/json")
        drip = self.server.state.get("drip_chunked")
        if drip and not cut:
            return self.write_dripped(body, close, drip)
        self.send_header("Content-Length", str(len(body)))
        if close or cut:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(body[: len(body) // 2] if cut else body)
        self.wfile.flush()
        if cut:
            self.close_connection = True

    def write_dripped(self, body, close, drip):
        """The body in chunks of drip["chunk"] bytes, as a slow but honest server sends a
        large answer: each chunk line carries a short extension, a JSON body is padded with
        blanks up to drip["pad_to"] bytes, and the writes pause now and then."""
        if body[:1] in (b"{", b"[") and len(body) < drip.get("pad_to", 0):
            body = body + b" " * (drip["pad_to"] - len(body))
        self.send_header("Transfer-Encoding", "chunked")
        if close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.flush()
        step = max(1, drip.get("chunk", 100))
        burst = max(1, drip.get("burst", 64))
        pause = drip.get("pause_ms", 1) / 1000.0
        pieces = []
        for n, at in enumerate(range(0, len(body), step)):
            part = body[at:at + step]
            pieces.append(b"%x;n=%d\r\n%s\r\n" % (len(part), n, part))
            if len(pieces) == burst:
                self.wfile.write(b"".join(pieces))
                self.wfile.flush()
                pieces = []
                time.sleep(pause)
        pieces.append(b"0;end=1\r\n\r\n")
        self.wfile.write(b"".join(pieces))
        self.wfile.flush()
        self.server.state.log({"conn": self.server_conn_id, "target": self.path, "dripped": len(body)})

    def challenge_headers(self, st, stale=False):
        if st.get("auth") == "basic":
            return [("WWW-Authenticate", 'Basic realm="simrec"')]
        out = []
        for alg in st.get("algorithms"):
            parts = ['realm="simrec"', 'nonce="%s"' % st.nonce, "algorithm=%s" % alg]
            if st.get("qop"):
                parts.append('qop="%s"' % st.get("qop"))
            if st.get("opaque"):
                parts.append('opaque="op4que"')
            if st.get("userhash"):
                parts.append("userhash=true")
            if stale:
                parts.append("stale=true")
            out.append(("WWW-Authenticate", "Digest " + ", ".join(parts)))
        return out

    def check_authorization(self, st, value):
        """True when `value` answers our challenge for this request."""
        if not value:
            return False
        scheme, _, rest = value.partition(" ")
        if scheme.lower() == "basic":
            if st.get("auth") != "basic":
                return False
            try:
                user, _, pwd = base64.b64decode(rest.strip()).decode().partition(":")
            except Exception:
                return False
            return user == st.get("user") and pwd == st.get("password")
        if scheme.lower() != "digest" or st.get("auth") != "digest":
            return False
        p = parse_auth_params(rest)
        alg = p.get("algorithm", "MD5")
        if alg.upper().replace("-SESS", "") not in [a.upper() for a in st.get("algorithms")]:
            return False
        user = st.get("user")
        if p.get("userhash", "false").lower() == "true":
            if p.get("username") != h(alg, "%s:simrec" % user):
                return False
        elif p.get("username") != user:
            return False
        if p.get("nonce") != st.nonce or p.get("uri") != self.path:
            return False
        if st.get("opaque") and p.get("opaque") != "op4que":
            return False
        ha1 = h(alg, "%s:simrec:%s" % (user, st.get("password")))
        if alg.upper().endswith("-SESS"):
            ha1 = h(alg, "%s:%s:%s" % (ha1, st.nonce, p.get("cnonce", "")))
        ha2 = h(alg, "%s:%s" % (self.command, self.path))
        if "qop" in p:
            expected = h(alg, "%s:%s:%s:%s:%s:%s" % (ha1, st.nonce, p.get("nc", ""), p.get("cnonce", ""),
                                                    p["qop"], ha2))
        else:
            expected = h(alg, "%s:%s:%s" % (ha1, st.nonce, ha2))
        return secrets.compare_digest(expected, p.get("response", ""))

    def hold(self, seconds):
        """A long poll: answered after `seconds`, or at once when the client sends more (its
        next request, or the logout before it closes)."""
        end = time.time() + seconds
        while time.time() < end:
            if isinstance(self.connection, ssl.SSLSocket) and self.connection.pending():
                self.log_early()
                return
            readable, _, _ = select.select([self.connection], [], [], min(0.02, max(0, end - time.time())))
            if readable:
                self.log_early()
                return

    def closed_while_held(self, seconds):
        """Holds the answer for `seconds`; True when the client closed the connection
        meanwhile (it sends nothing else while its request is open)."""
        end = time.time() + seconds
        while time.time() < end:
            readable, _, _ = select.select([self.connection], [], [], min(0.02, max(0, end - time.time())))
            if not readable:
                continue
            try:
                self.connection.settimeout(0.05)
                data = self.connection.recv(1)
            except (OSError, ssl.SSLError):
                return True
            finally:
                try:
                    self.connection.settimeout(None)
                except OSError:
                    pass
            if not data:
                return True
        return False

    def log_early(self):
        """Logs the request that cut a long poll short, as it stands in the buffer: a client
        that sends its logout and closes at once may be gone before the request is read."""
        try:
            data = self.rfile.peek(65536)
        except (OSError, ValueError):
            return
        head, sep, _ = data.partition(b"\r\n\r\n")
        if not sep:
            return
        lines = head.decode(errors="replace").split("\r\n")
        parts = lines[0].split(" ")
        if len(parts) < 2:
            return
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        self.early = parts[1]
        self.early_event_delay = self.server.state.log_request({"conn": self.server_conn_id, "label": self.label, "tls": self.tls, "target": parts[1],
                               "method": parts[0], "body": "", "authorization": headers.get("authorization"),
                               "cookie": headers.get("cookie"), "token": headers.get("x-csrftoken"),
                               "host": headers.get("host"), "user_agent": headers.get("user-agent"),
                               "content_type": headers.get("content-type"), "early": True})

    def session_ok(self, st):
        cookie = self.headers.get("Cookie", "")
        token = self.headers.get("X-csrftoken", "")
        with st.lock:
            return st.sessions.get(cookie) == token and token != ""

    def screenshot(self, st):
        """The configured picture file as "img_data" (standard Base64 with padding)."""
        path = st.get("screenshot_file")
        if not path:
            return {"result": "failed", "error_code": "no_picture"}
        with open(path, "rb") as f:
            data = f.read()
        return {"result": "success", "data": {"img_data": base64.b64encode(data).decode("ascii")}}

    # --- requests
    def do_GET(self):
        self.do_POST()

    def do_POST(self):
        st = self.server.state
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        target = self.path
        early, self.early = getattr(self, "early", None), None
        event_delay = getattr(self, "early_event_delay", None)
        if early != target:
            event_delay = st.log_request({"conn": self.server_conn_id, "label": self.label, "tls": self.tls, "target": target,
                "method": self.command, "body": body.decode(errors="replace"),
                "authorization": self.headers.get("Authorization"), "cookie": self.headers.get("Cookie"),
                "token": self.headers.get("X-csrftoken"), "host": self.headers.get("Host"),
                    "user_agent": self.headers.get("User-Agent"),
                    "content_type": self.headers.get("Content-Type")})
        delay = st.get("delay").get(target)
        if delay and self.closed_while_held(delay):
            st.log({"conn": self.server_conn_id, "target": target, "client_closed": True})
            self.close_connection = True
            return
        close = target in st.get("close_after")
        cut = target in st.get("cut_body")
        forced = st.get("status").get(target)
        if forced:
            status, code = forced[0], forced[1] if len(forced) > 1 else None
            payload = {"result": "failed", "error_code": code} if code else b""
            if len(forced) > 2:  # a body of the test's own, sent as it is
                payload = forced[2].encode("utf-8", "surrogateescape")
            return self.reply(status, payload, close=close, cut=cut)
        raw = st.get("raw_body").get(target)
        kind = st.get("endless").get(target)
        if kind:
            began = time.monotonic()
            sent, closed = endless.stream(self.connection, kind)
            st.log({"conn": self.server_conn_id, "target": target, "endless": kind, "sent": sent,
                    "client_closed": closed, "seconds": time.monotonic() - began})
            self.close_connection = True
            return

        if target == "/API/Web/Login":
            if st.get("location") is not None:
                return self.reply(307, b"", {"Location": st.get("location")}, close=close)
            if st.get("auth") != "none":
                answer = self.headers.get("Authorization")
                if not self.check_authorization(st, answer):
                    return self.reply(401, b"", close=close, headers=self.challenge_headers(st))
                if st.get("stale_once") and not st.stale_sent:
                    st.stale_sent = True
                    st.nonce = secrets.token_hex(16)
                    return self.reply(401, b"", close=close, headers=self.challenge_headers(st, True))
            cookie = "session=%s" % secrets.token_hex(8)
            token = secrets.token_hex(8)
            with st.lock:
                st.sessions[cookie] = token
            headers = {}
            if not st.get("no_cookie"):
                headers["Set-Cookie"] = cookie
            if not st.get("no_token"):
                headers["X-csrftoken"] = token
            return self.reply(200, raw if raw is not None else {"result": "success", "data": {}}, headers,
                              close=close, cut=cut)
        if target == "/API/Login/Range":
            return self.reply(200, raw if raw is not None else st.get("range"), close=close, cut=cut)
        if target in ("/cgi-bin/mediaport.cgi", "/new-cgi-bin/mediaport.cgi"):
            # Asked before any login by the login's protocol check: the media port in the form
            # it reads, or 404, which tells it this recorder speaks the HTTP API on this port.
            if st.get("probe_location") is not None:
                return self.reply(307, b"", {"Location": st.get("probe_location")}, close=close)
            if st.get("mediaport") is None:
                return self.reply(404, b"", close=close)
            return self.reply(200, "<port>%d</port>" % int(st.get("mediaport")), close=close)
        if not self.session_ok(st):
            return self.reply(401, {"result": "failed", "error_code": "verify_failed"}, close=close)
        if target == "/API/Login/DeviceInfo/Get":
            return self.reply(200, raw if raw is not None else st.get("device_info"), close=close, cut=cut)
        if target == "/API/Login/ChannelInfo/Get":
            items = [{"channel": "CH%d" % (i + 1)} for i in range(st.get("channels"))]
            return self.reply(200, raw if raw is not None else
                              {"result": "success", "data": {"channel_param": {"items": items}}},
                              close=close, cut=cut)
        if target in ("/API/Event/Check", "/API/switch/Event/Check"):
            self.hold(event_delay)
            with st.lock:
                self.server.events += 1
                seq = self.server.events
            return self.reply(200, raw if raw is not None else
                              {"result": "success", "data": {"reader_id": 7, "sequence": seq, "lap_number": 1}},
                              close=close, cut=cut)
        if target == "/API/Login/Heartbeat":
            if not st.get("heartbeat"):
                return self.reply(404, b"", close=close)
            return self.reply(200, raw if raw is not None else {"result": "success"}, close=close, cut=cut)
        if target == "/API/SystemConfig/General/Get":
            return self.reply(200, raw if raw is not None else {"result": "success", "data": {}}, close=close,
                              cut=cut)
        if target == "/API/screenshots/Get":
            return self.reply(200, raw if raw is not None else self.screenshot(st), close=close, cut=cut)
        if target == "/API/Web/Get_Private_Key":
            return self.reply(200, raw if raw is not None else {"result": "success", "data": {"private_key": "k"}},
                              close=close, cut=cut)
        if target == "/API/Web/Logout":
            with st.lock:
                st.sessions.pop(self.headers.get("Cookie", ""), None)
            return self.reply(200, {"result": "success"}, close=True)
        found = search.answer(st, target, body)
        if found is not None:
            return self.reply(found[0], raw if raw is not None else found[1], close=close, cut=cut)
        return self.reply(404, b"", close=close)


def read_exact(sock, n, deadline):
    data = b""
    while len(data) < n:
        sock.settimeout(max(0.01, deadline - time.time()))
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise OSError("closed")
        data += chunk
    return data


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, state):
        self.state = state
        self.events = 0
        self.tls = None
        if state.base.get("cert"):
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(state.base["cert"], state.base["key"])
        super().__init__((state.base["address"], int(state.base.get("port") or 0)), Handler)
        self.streams = None
        if state.base.get("mptg") is not None:
            settings = copy.deepcopy(mptg.DEFAULTS)
            settings.update(state.base["mptg"])
            settings["address"] = state.base["address"]
            settings["wire_log"] = state.base.get("wire_log")
            self.streams = mptg.Device(settings)

    def handle_error(self, request, client_address):
        # A client that leaves while its answer is written is normal (long polls, logout).
        pass

    def finish_request(self, request, client_address):
        conn_id = self.state.next_conn()
        label = None
        try:
            deadline = time.time() + 5
            request.settimeout(5)
            head = b""
            if self.streams is not None and request.recv(4, socket.MSG_PEEK) == STREAM_MAGIC:
                # A stream connection to the device's port: the stream side serves it.
                request.settimeout(None)
                mptg.Stream(self.streams, request, conn_id).serve()
                return
            while len(head) < len(LABEL_MAGIC):
                chunk = request.recv(len(LABEL_MAGIC) - len(head), socket.MSG_PEEK)
                if not chunk:
                    return
                head = chunk
                if not LABEL_MAGIC.startswith(head):
                    break
                if len(head) < len(LABEL_MAGIC):
                    time.sleep(0.005)
            if head == LABEL_MAGIC:
                read_exact(request, len(LABEL_MAGIC), deadline)
                (size,) = struct.unpack("<I", read_exact(request, 4, deadline))
                if size > 4096:
                    return
                text = read_exact(request, size, deadline)
                label = text.rstrip(b"\0").decode(errors="replace")
                self.state.log({"conn": conn_id, "label_only": label})
            tls = self.tls is not None
            beside = tls and self.state.get("plain_beside_tls")
            if beside:
                first = request.recv(1, socket.MSG_PEEK)
                if not first:
                    return
                tls = first[0] == TLS_HANDSHAKE_RECORD
                self.state.log({"conn": conn_id, "side": "tls" if tls else "plain"})
            request.settimeout(None)
            if tls and self.state.get("refuse_tls"):
                self.state.log({"conn": conn_id, "tls_refused": True})
                return
            if tls:
                request = self.tls.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError, struct.error):
            return
        handler_class = self.RequestHandlerClass

        class Bound(handler_class):
            pass
        Bound.server_conn_id = conn_id
        Bound.label = label
        Bound.tls = tls
        Bound(request, client_address, self)


def serve(config_path):
    with open(config_path, encoding="utf-8") as f:
        data = json.load(f)
    cfg = copy.deepcopy(DEFAULTS)
    cfg.update(data)
    state = State(cfg)
    server = Server(state)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            cmd = json.loads(line)
            with state.lock:
                if cmd.get("clear"):
                    state.cfg = copy.deepcopy(state.base)
                for k, v in cmd.get("set", {}).items():
                    if k not in DEFAULTS:
                        raise KeyError(k)
                    state.cfg[k] = v
            answer = {"ok": True}
        except (ValueError, KeyError) as exc:
            answer = {"ok": False, "error": str(exc)}
        print(json.dumps(answer), flush=True)
    server.shutdown()
    server.server_close()
    os._exit(0)
