"""The simulated recorder as a command: its help, the settings check, and what it answers
when started without a settings file. Run from VQNet/tests: python3 -m unittest test_simrec_tool"""

import base64
import hashlib
import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
START_LIMIT_S = 60  # the first start without settings makes its media with ffmpeg


class Recorder:
    """One `python3 -m simrec ...` process with its first line read in bounded time."""

    def __init__(self, args, env):
        self.proc = subprocess.Popen([sys.executable, "-B", "-m", "simrec"] + args, cwd=HERE, env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def line(self, limit_s):
        end = time.monotonic() + limit_s
        data = b""
        while not data.endswith(b"\n"):
            left = end - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if not ready:
                return None
            byte = os.read(self.proc.stdout.fileno(), 1)
            if not byte:
                return data.decode() or None
            data += byte
        return data.decode().strip()

    def ask(self, command):
        self.proc.stdin.write((json.dumps(command) + "\n").encode())
        self.proc.stdin.flush()
        return json.loads(self.line(15))

    def stop(self):
        if self.proc.returncode is not None and self.proc.stderr.closed:
            return ""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
        err = self.proc.stderr.read().decode()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return err


class SimrecTool(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="simrec-tool-")
        self.env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", SIMREC_MEDIA_DIR=os.path.join(self.dir, "media"))
        self.env.pop("PYTHONPATH", None)
        self.recorders = []

    def tearDown(self):
        for rec in self.recorders:
            rec.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_simrec(self, args):
        return subprocess.run([sys.executable, "-B", "-m", "simrec"] + args, cwd=HERE, env=self.env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)

    def start(self, args, limit_s=20):
        rec = Recorder(args, self.env)
        self.recorders.append(rec)
        first = rec.line(limit_s)
        return rec, first

    def settings_file(self, data):
        path = os.path.join(self.dir, "settings-%d.json" % len(os.listdir(self.dir)))
        with open(path, "w", encoding="utf-8") as f:
            json.dump(data, f)
        return path

    # --- help

    def test_help_lists_the_modes_and_how_to_start(self):
        for flag in ("--help", "-h"):
            out = self.run_simrec([flag])
            self.assertEqual(out.returncode, 0, out.stderr)
            for word in ("serve", "http", "lan", "mptg", "tool", "SETTINGS.json", "admin", "secret"):
                self.assertIn(word, out.stdout)

    def test_mode_help_lists_its_settings_with_defaults(self):
        cases = {
            "serve": ["accounts", "announced_mode", "live", "catalogue", "record_download", "wire_log"],
            "http": ["user", "password", "auth", "mptg", "catalogue", "mediaport"],
            "mptg": ["key_id", "auto_frames", "download", "source_path"],
            "lan": ["identity", "port", "silent"],
        }
        for mode, names in cases.items():
            with self.subTest(mode=mode):
                out = self.run_simrec([mode, "--help"])
                self.assertEqual(out.returncode, 0, out.stderr)
                for name in names:
                    self.assertRegex(out.stdout, r"(?m)^  %s\s" % re.escape(name))

    def test_no_mode_or_an_unknown_one_is_a_usage_error(self):
        for args in ([], ["serv"]):
            with self.subTest(args=args):
                out = self.run_simrec(args)
                self.assertEqual(out.returncode, 2)
                self.assertIn("usage:", out.stderr)
                self.assertNotIn("PORT", out.stdout)

    # --- the settings check

    def test_an_unknown_setting_stops_the_start_and_is_named(self):
        cases = [
            ("serve", {"acounts": [], "live": {}}, "acounts"),
            ("http", {"pasword": "x"}, "pasword"),
            ("http", {"mptg": {"auto_frame": 5}}, "mptg.auto_frame"),
            ("mptg", {"keyid": "k"}, "keyid"),
            ("lan", {"identiy": "X"}, "identiy"),
        ]
        for mode, data, name in cases:
            with self.subTest(mode=mode, name=name):
                out = self.run_simrec([mode, self.settings_file(data)])
                self.assertEqual(out.returncode, 2, out.stdout)
                self.assertIn(name, out.stderr)
                self.assertNotIn("PORT", out.stdout)

    def test_a_settings_file_that_is_not_an_object_is_refused(self):
        out = self.run_simrec(["serve", self.settings_file([1, 2])])
        self.assertEqual(out.returncode, 2)
        self.assertIn("JSON object", out.stderr)
        missing = self.run_simrec(["serve", os.path.join(self.dir, "none.json")])
        self.assertEqual(missing.returncode, 2)
        self.assertIn("none.json", missing.stderr)

    def test_known_settings_start_and_an_unknown_one_set_later_is_refused(self):
        rec, first = self.start(["serve", self.settings_file({"accounts": [], "live": {}, "login_acks": [0]})])
        self.assertRegex(first or "", r"^PORT \d+ UDP \d+$")
        answer = rec.ask({"set": {"login_acks": [10], "catalog": {}}})
        self.assertFalse(answer["ok"])
        self.assertIn("catalog", answer["error"])
        self.assertTrue(rec.ask({"set": {"login_acks": [10]}})["ok"])

    # --- without a settings file

    def test_http_without_settings_is_an_http_api_recorder_with_the_documented_account(self):
        rec, first = self.start(["http"], START_LIMIT_S)
        self.assertRegex(first or "", r"^PORT \d+$")
        base = "http://127.0.0.1:%s" % first.split()[1]
        # The login's protocol check: both mediaport paths missing means the HTTP API.
        for path in ("/cgi-bin/mediaport.cgi", "/new-cgi-bin/mediaport.cgi"):
            with self.subTest(path=path):
                with self.assertRaises(urllib.error.HTTPError) as caught:
                    urllib.request.urlopen(base + path, timeout=10)
                self.assertEqual(caught.exception.code, 404)
        # A Digest login with admin / secret.
        login = base + "/API/Web/Login"
        with self.assertRaises(urllib.error.HTTPError) as caught:
            urllib.request.urlopen(urllib.request.Request(login, data=b"{}", method="POST"), timeout=10)
        self.assertEqual(caught.exception.code, 401)
        challenge = caught.exception.headers["WWW-Authenticate"]
        params = dict(re.findall(r'(\w+)="?([^",]*)"?', challenge))
        ha1 = hashlib.md5(("admin:%s:secret" % params["realm"]).encode()).hexdigest()
        ha2 = hashlib.md5(b"POST:/API/Web/Login").hexdigest()
        response = hashlib.md5(("%s:%s:%s" % (ha1, params["nonce"], ha2)).encode()).hexdigest()
        answer = ('Digest username="admin", realm="%s", nonce="%s", uri="/API/Web/Login", response="%s", '
                  'opaque="%s"' % (params["realm"], params["nonce"], response, params.get("opaque", "")))
        req = urllib.request.Request(login, data=b"{}", method="POST", headers={"Authorization": answer})
        with urllib.request.urlopen(req, timeout=10) as reply:
            self.assertEqual(reply.status, 200)
            self.assertTrue(reply.headers["X-csrftoken"])
            self.assertTrue(reply.headers["Set-Cookie"])

    def test_a_named_media_port_is_answered_in_the_form_the_protocol_check_reads(self):
        rec, first = self.start(["http", self.settings_file({"mediaport": 9123})])
        self.assertRegex(first or "", r"^PORT \d+$")
        url = "http://127.0.0.1:%s/cgi-bin/mediaport.cgi" % first.split()[1]
        with urllib.request.urlopen(url, timeout=10) as reply:
            self.assertEqual(reply.status, 200)
            self.assertIn("<port>9123</port>", reply.read().decode())

    def test_serve_without_settings_makes_its_media_once_and_reuses_it(self):
        rec, first = self.start(["serve"], START_LIMIT_S)
        self.assertRegex(first or "", r"^PORT \d+ UDP \d+$")
        rec.stop()
        made = sorted(os.listdir(self.env["SIMREC_MEDIA_DIR"]))
        self.assertEqual(len(made), 2, made)
        stamps = [os.stat(os.path.join(self.env["SIMREC_MEDIA_DIR"], n)).st_mtime_ns for n in made]
        _rec, again = self.start(["serve"], 20)
        self.assertRegex(again or "", r"^PORT \d+ UDP \d+$")
        self.assertEqual([os.stat(os.path.join(self.env["SIMREC_MEDIA_DIR"], n)).st_mtime_ns for n in made], stamps)


if __name__ == "__main__":
    unittest.main()
