#!/usr/bin/python3
"""Simulated local peer-to-peer agent.

Usage: agent.py SCRIPT, SCRIPT a JSON list with one list of answers per connection that
opens with "/StartP2P" (in the order of those connections); a connection's answers are
given out in order to its "/StartP2P" and "/EventCheck" requests (both POST on a kept-open
HTTP/1.1 connection). An answer is a
JSON object sent as the body with status 200, or {"raw": TEXT} (TEXT as the body),
or {"close": true} (the connection is closed). When the script is used up, an
"/EventCheck" is held open without answer (a long poll, up to 20 s). "/StopP2P" is
answered 200 "{}". Listens on 127.0.0.1 port 0 and prints "port N", then
"start BODY", "check", "stop BODY" per request.
"""
import http.server
import json
import sys
import threading
import time

SCRIPT = []
LOCK = threading.Lock()
SAY_LOCK = threading.Lock()


def say(line):
    # Requests are served on threads of their own: print() writes a line and its end
    # separately, so two requests at once could run their lines together.
    with SAY_LOCK:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def next_script():
    with LOCK:
        return SCRIPT.pop(0) if SCRIPT else []


class Agent(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _send(self, body):
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length).decode("utf-8", "replace") if length > 0 else ""
        if self.path == "/StopP2P":
            say("stop %s" % body.replace("\n", " "))
            self._send("{}")
            return
        if self.path == "/StartP2P":
            say("start %s" % body.replace("\n", " "))
            if not hasattr(self, "answers"):
                self.answers = next_script()
        elif self.path == "/EventCheck":
            say("check")
        else:
            self.send_error(404)
            return
        answers = getattr(self, "answers", [])
        answer = answers.pop(0) if answers else None
        if answer is None:
            time.sleep(20)
            self.close_connection = True
            return
        if answer.get("close"):
            self.close_connection = True
            return
        self._send(answer["raw"] if "raw" in answer else json.dumps(answer))


def main():
    global SCRIPT
    SCRIPT = json.loads(sys.argv[1]) if len(sys.argv) > 1 else []
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Agent)
    server.daemon_threads = True
    say("port %d" % server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
