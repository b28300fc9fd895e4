"""python3 -m simrec MODE [SETTINGS.json]: the simulated recorder (run with VQNet/tests on
the module path). `python3 -m simrec --help` lists the modes, `python3 -m simrec MODE --help`
the settings of one."""

import json
import os
import sys

from . import http_api, lan, mptg, ready, server, settings, tool

SERVERS = {"serve": server.serve, "http": http_api.serve, "lan": lan.serve, "mptg": mptg.serve}

USAGE = """usage: python3 -m simrec MODE [SETTINGS.json]
       python3 -m simrec MODE --help      the settings of MODE with their defaults
       python3 -m simrec tool             one codec operation: a JSON request on stdin

Run it from VQNet/tests (or with that folder in PYTHONPATH). Modes:
%s

Each mode binds 127.0.0.1 on a port the system chooses and prints it on its first line;
it then reads control lines (JSON) on stdin and ends when stdin closes (Ctrl-D).

SETTINGS.json is one JSON object; a setting the mode does not know is an error.
Without a settings file the recorder is ready to use: account admin / secret, a live
stream on every channel and a recording on channels CH1 and CH2 (2023-11-14 22:13:20
UTC), the HTTP API's stream side on the same port, media made once with ffmpeg into
$SIMREC_MEDIA_DIR (default: simrec-media-UID in the temporary folder). With a settings
file every setting left out takes the default --help shows (no account, no live stream,
no recordings): the tests name what they rely on."""


def usage():
    modes = "\n".join("  %-6s %s" % (name, settings.MODES[name][0]) for name in SERVERS)
    return USAGE % modes


def ready_file(mode):
    """A path from which the ready-to-use settings of `mode` read once: a pipe's read end
    (the settings fit its buffer), so that no file is left behind."""
    text = json.dumps(ready.settings(mode)).encode()
    read_fd, write_fd = os.pipe()
    os.write(write_fd, text)
    os.close(write_fd)
    return "/dev/fd/%d" % read_fd


def main(argv):
    if not argv:
        print(usage(), file=sys.stderr)
        return 2
    if argv[0] in ("-h", "--help", "help"):
        print(usage())
        return 0
    mode, rest = argv[0], argv[1:]
    if mode == "tool":
        return tool.main()
    if mode not in SERVERS:
        print("simrec: unknown mode %r\n\n%s" % (mode, usage()), file=sys.stderr)
        return 2
    if rest and rest[0] in ("-h", "--help"):
        print(settings.describe(mode))
        return 0
    if len(rest) > 1:
        print("simrec: one settings file only\n\n%s" % usage(), file=sys.stderr)
        return 2
    try:
        if rest:
            settings.read(mode, rest[0])
            path = rest[0]
        else:
            path = ready_file(mode)
    except settings.SettingError as exc:
        print("simrec: %s" % exc, file=sys.stderr)
        return 2
    return SERVERS[mode](path)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
