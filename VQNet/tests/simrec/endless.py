"""Answers that never end, as a hostile recorder sends them: the answer starts as a real
one and then one part of it grows until the client closes the connection.

Kinds:
  "chunk_extension"  chunked, a first chunk line "1;x=" whose extension never ends;
  "trailer"          chunked, one chunk and the last chunk, then trailer fields that never end;
  "header_line"      the status line, then a header field whose value never ends.

stream() writes the answer in pieces until a write fails (the client closed: a client
that refuses the answer closes its connection) or `cap` bytes are out, and says how many
bytes it wrote and whether the client closed. A write that blocks for `stall` seconds (a
client that neither reads nor closes) ends it as not closed.
"""

import socket
import ssl

KINDS = ("chunk_extension", "trailer", "header_line")
PIECE = 64 * 1024
DEFAULT_CAP = 256 * 1024 * 1024

_CHUNKED = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"


def _parts(kind):
    """The opening bytes and the piece repeated after them."""
    if kind == "chunk_extension":
        return _CHUNKED + b"1;x=", b"a" * PIECE
    if kind == "trailer":
        field = b"X-Fill: " + b"a" * 54 + b"\r\n"
        return _CHUNKED + b"1\r\n{\r\n0\r\n", field * (PIECE // len(field))
    if kind == "header_line":
        return b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Fill: ", b"a" * PIECE
    raise ValueError("unknown endless kind: %s" % kind)


def stream(sock, kind, cap=DEFAULT_CAP, stall=20.0):
    """Writes the endless answer of `kind` on `sock`: (bytes written, client closed)."""
    head, piece = _parts(kind)
    sent = 0
    # A small send buffer: what is counted as sent is close to what the client took.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, PIECE)
    sock.settimeout(stall)
    try:
        sock.sendall(head)
        sent += len(head)
        while sent < cap:
            sock.sendall(piece)
            sent += len(piece)
    except socket.timeout:
        return sent, False
    except (OSError, ssl.SSLError):
        return sent, True
    # The cap reached: the client still reads.
    return sent, False
