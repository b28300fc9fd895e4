"""python3 -m simrec serve CONFIG.json | python3 -m simrec http CONFIG.json |
python3 -m simrec lan CONFIG.json | python3 -m simrec mptg CONFIG.json |
python3 -m simrec tool (request on stdin)."""

import sys

from . import http_api, lan, mptg, server, tool


def main(argv):
    if len(argv) >= 2 and argv[0] == "serve":
        return server.serve(argv[1])
    if len(argv) >= 2 and argv[0] == "http":
        return http_api.serve(argv[1])
    if len(argv) >= 2 and argv[0] == "lan":
        return lan.serve(argv[1])
    if len(argv) >= 2 and argv[0] == "mptg":
        return mptg.serve(argv[1])
    if argv and argv[0] == "tool":
        return tool.main()
    print("usage: python3 -m simrec serve|http|lan|mptg CONFIG.json | python3 -m simrec tool", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
