"""Answers a client must refuse, as a hostile recorder sends them: the answer starts as a
real one and then one part of it grows until the client closes the connection, or its
framing is broken.

Kinds that never end:
  "chunk_extension"  chunked, a first chunk line "1;x=" whose extension never ends;
  "extension_chunks" chunked, chunks of one payload byte each behind a chunk extension of
                     60,000 bytes, without end and as fast as the client takes them: every
                     line ends, so no bound on one line or on the payload is ever passed;
  "trailer"          chunked, one chunk and the last chunk, then trailer fields that never end;
  "header_line"      the status line, then a header field whose value never ends;
  "header_fields"    the status line, then short header fields without end, dripped: each
                     write ends one byte into the next field, a few milliseconds apart, so
                     that every read of the client sees one field and the start of another.
Kinds with a broken framing, sent whole (the recorder then waits for the client's close):
  "bad_length"       a Content-Length that is not a number;
  "bad_chunk"        chunked, a chunk line that is not a hexadecimal size.

stream() writes the answer in pieces until a write fails (the client closed: a client
that refuses the answer closes its connection) or `cap` bytes are out, and says how many
bytes it wrote and whether the client closed. A write that blocks for `stall` seconds (a
client that neither reads nor closes) ends it as not closed.
"""

import socket
import ssl
import time

KINDS = ("chunk_extension", "extension_chunks", "trailer", "header_line", "header_fields", "bad_length", "bad_chunk")
PIECE = 64 * 1024
EXTENSION = 60000
DEFAULT_CAP = 256 * 1024 * 1024

_CHUNKED = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"


def _parts(kind):
    """The opening bytes and the piece repeated after them."""
    if kind == "chunk_extension":
        return _CHUNKED + b"1;x=", b"a" * PIECE
    if kind == "extension_chunks":
        chunk = b"1;x=" + b"e" * EXTENSION + b"\r\na\r\n"
        return _CHUNKED, chunk * max(1, PIECE // len(chunk))
    if kind == "trailer":
        field = b"X-Fill: " + b"a" * 54 + b"\r\n"
        return _CHUNKED + b"1\r\n{\r\n0\r\n", field * (PIECE // len(field))
    if kind == "header_line":
        return b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Fill: ", b"a" * PIECE
    raise ValueError("unknown endless kind: %s" % kind)


_BROKEN = {
    "bad_length": b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2x\r\n\r\n{}",
    "bad_chunk": _CHUNKED + b"zz\r\n{}\r\n0\r\n\r\n",
}
DRIP_PAUSE = 0.002


def _drip_fields(sock, cap, stall):
    """Short fields without end, each write one byte into the next field."""
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.settimeout(stall)
    sent = 0
    pending = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
    number = 0
    try:
        while sent < cap:
            field = b"X-Drip-%d: %s\r\n" % (number, b"d" * 40)
            number += 1
            piece, pending = pending + field[:1], field[1:]
            sock.sendall(piece)
            sent += len(piece)
            time.sleep(DRIP_PAUSE)
    except socket.timeout:
        return sent, False
    except (OSError, ssl.SSLError):
        return sent, True
    return sent, False


def _broken(sock, data, stall):
    """The whole answer, then the wait for the client to close."""
    sock.settimeout(stall)
    try:
        sock.sendall(data)
        while sock.recv(4096):
            pass
    except socket.timeout:
        return len(data), False
    except (OSError, ssl.SSLError):
        pass
    return len(data), True


def stream(sock, kind, cap=DEFAULT_CAP, stall=20.0):
    """Writes the answer of `kind` on `sock`: (bytes written, client closed)."""
    if kind == "header_fields":
        return _drip_fields(sock, cap, stall)
    if kind in _BROKEN:
        return _broken(sock, _BROKEN[kind], stall)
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
