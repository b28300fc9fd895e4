#!/usr/bin/python3
"""Local programs on a mapped port, for the NAT lab's cases of its connections: each
scenario drives connections to 127.0.0.1:PORT, whose device serves the folder WWW
(tools/shaped_http_service.py: HTTP/1.0, "GET /after/MS/NAME" answers MS ms late), and
prints one JSON line with what the connections saw.

  bound WWW BOUND IDLE_S   the mapping's bound taken by a reader of big.bin at about 1 kB/s,
                           BOUND - 2 clients that each send a byte of their request's head
                           every 9 s and one that goes quiet after its request line; once the
                           quiet one has been quiet for IDLE_S + 2 s, a newcomer that goes
                           quiet after its request line comes every second for IDLE_S + 1 s.
                           "quiet_displaced": the quiet one ended once the first newcomer came;
                           "refused": newcomers ended within 3 s; "reader_grew",
                           "reader_intact": the reader read on and got the file's bytes
                           (what it has not read yet hides an end of its connection:
                           "reader_port" and "quiet_port" name them in the library's log)
  churn WWW SECONDS        a program connecting, sending "x" and closing 100 times a second
                           for SECONDS; from the third second on a client asks for
                           small.bin once a second: "served" of "tries" got it whole
  half_close WWW N         N clients asking for small.bin and ending their sending at
                           once; two asking for it answered 3.5 s and 5 s late, ending their
                           sending at once; one asking for answer.bin, ending its sending
                           and reading at about 160 kB/s; one asking for it and reading at
                           about 140 kB/s while the device ends its side after the answer:
                           "whole" counts the answers that arrived whole, of "asked"

Every connection still open at the end is reset.

Usage: mapped_port_clients.py PORT SCENARIO WWW [ARGS]"""

import json
import os
import socket
import struct
import sys
import threading
import time


def connect(port, data=b""):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    if data:
        s.sendall(data)
    return s


def reset(s):
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    except OSError:
        pass


def ended_within(s, seconds):
    """True when the other side ended the connection (orderly or reset) within `seconds`;
    bytes before the end are read and dropped."""
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return False
        s.settimeout(left)
        try:
            if not s.recv(65536):
                return True
        except socket.timeout:
            return False
        except OSError:
            return True


def body_of(answer):
    head, sep, body = answer.partition(b"\r\n\r\n")
    return body if sep and head.startswith(b"HTTP/1.0 200") else None


def file_bytes(www, name):
    with open(os.path.join(www, name), "rb") as f:
        return f.read()


class Reader(threading.Thread):
    """Reads `step` bytes every `tick` seconds until the end or stop()."""

    def __init__(self, sock, step, tick, limit_s=600):
        super().__init__(daemon=True)
        self.sock, self.step, self.tick, self.limit_s = sock, step, tick, limit_s
        self.data = bytearray()
        self.ended = False
        self.halt = threading.Event()
        self.start()

    def run(self):
        self.sock.settimeout(None)
        end = time.monotonic() + self.limit_s
        while not self.halt.is_set() and time.monotonic() < end:
            try:
                chunk = self.sock.recv(self.step, socket.MSG_DONTWAIT)
            except BlockingIOError:
                chunk = None
            except OSError:
                self.ended = True
                return
            if chunk == b"":
                self.ended = True
                return
            if chunk:
                self.data += chunk
            # The reader's pace.
            time.sleep(self.tick)

    def stop(self):
        self.halt.set()
        self.join(10)


def bound(port, www, size, idle_s):
    big = file_bytes(www, "big.bin")
    quiet_line = b"GET /small.bin HTTP/1.0\r\n"
    open_socks = []
    reader_sock = connect(port, b"GET /big.bin HTTP/1.0\r\nHost: device\r\n\r\n")
    open_socks.append(reader_sock)
    reader = Reader(reader_sock, 512, 0.5)
    reader_port = reader_sock.getsockname()[1]
    chatty = []
    for _ in range(size - 2):
        chatty.append(connect(port, quiet_line))
    open_socks += chatty
    quiet = connect(port, quiet_line)
    open_socks.append(quiet)
    quiet_port = quiet.getsockname()[1]
    stop_chat = threading.Event()

    def chat():
        # A byte of each head every 9 s, spread over the 9 s.
        i = 0
        while not stop_chat.wait(9.0 / len(chatty)):
            try:
                chatty[i % len(chatty)].send(b"X")
            except OSError:
                pass
            i += 1

    chatter = threading.Thread(target=chat, daemon=True)
    chatter.start()
    # The quiet one being quiet beyond the idle time is the stimulus.
    time.sleep(idle_s + 2)
    before = len(reader.data)
    first = connect(port, quiet_line)
    open_socks.append(first)
    quiet_displaced = ended_within(quiet, 10)
    refused = 0
    newcomers = 1
    deadline = time.monotonic() + idle_s + 1
    while time.monotonic() < deadline:
        time.sleep(1)
        s = connect(port, quiet_line)
        open_socks.append(s)
        newcomers += 1
        refused += 1 if ended_within(s, 3) else 0
    grew = len(reader.data) > before
    stop_chat.set()
    reader.stop()
    data = bytes(reader.data)
    body = body_of(data)
    for s in open_socks:
        reset(s)
    return {"quiet_displaced": quiet_displaced, "newcomers": newcomers, "refused": refused,
            "reader_grew": grew, "reader_bytes": len(data),
            "reader_intact": body is not None and big.startswith(body), "reader_port": reader_port,
            "quiet_port": quiet_port}


def churn(port, www, seconds):
    small = file_bytes(www, "small.bin")
    stop = threading.Event()
    count = [0]

    def program():
        while not stop.is_set():
            try:
                s = connect(port, b"x")
                s.close()
                count[0] += 1
            except OSError:
                pass
            # The program's pace: 100 a second at most.
            time.sleep(0.01)

    t = threading.Thread(target=program, daemon=True)
    t.start()
    time.sleep(3)
    served = tries = 0
    end = time.monotonic() + seconds - 3
    while time.monotonic() < end:
        tries += 1
        answer = b""
        try:
            s = connect(port, b"GET /small.bin HTTP/1.0\r\nHost: device\r\n\r\n")
            r = Reader(s, 65536, 0.0, 30)
            r.join(31)
            answer = bytes(r.data)
            reset(s)
        except OSError:
            pass
        served += 1 if body_of(answer) == small else 0
        time.sleep(1)
    stop.set()
    t.join(10)
    return {"served": served, "tries": tries, "churned": count[0]}


def ask(port, path, shut, step, tick, results, key, want):
    try:
        s = connect(port, ("GET %s HTTP/1.0\r\nHost: device\r\n\r\n" % path).encode())
        if shut:
            s.shutdown(socket.SHUT_WR)
        r = Reader(s, step, tick, 300)
        r.join(301)
        ok = r.ended and body_of(bytes(r.data)) == want
        reset(s)
    except OSError:
        ok = False
    results.setdefault(key, []).append(ok)


def half_close(port, www, at_once):
    small = file_bytes(www, "small.bin")
    answer = file_bytes(www, "answer.bin")
    results = {}
    jobs = [("at_once", "/small.bin", True, 65536, 0.0, small)] * at_once
    jobs += [("slow_device", "/after/3500/small.bin", True, 65536, 0.0, small),
             ("slow_device", "/after/5000/small.bin", True, 65536, 0.0, small),
             ("held_back", "/answer.bin", True, 16384, 0.1, answer),
             ("device_closed", "/answer.bin", False, 14336, 0.1, answer)]
    threads = [threading.Thread(target=ask, args=(port, path, shut, step, tick, results, key, want), daemon=True)
               for key, path, shut, step, tick, want in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join(320)
    return {key: {"whole": sum(v), "asked": len(v)} for key, v in results.items()}


def main(args):
    if len(args) < 3:
        print(__doc__)
        return 2
    port, scenario, www = int(args[0]), args[1], args[2]
    if scenario == "bound":
        out = bound(port, www, int(args[3]), float(args[4]))
    elif scenario == "churn":
        out = churn(port, www, float(args[3]))
    elif scenario == "half_close":
        out = half_close(port, www, int(args[3]))
    else:
        print(__doc__)
        return 2
    print(json.dumps(out), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
