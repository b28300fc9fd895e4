"""Talk on the recorder's stream side. The talk request is msg_type 11 with body "check_id",
"seq" and, for talk with one channel, "channel" and one of "analogy_channel" or
"speaker_channel"; for talk with the device as a whole no channel at all. It is answered
by one message of type 11 that accepts the talk and gives the sealing at once
({"result": 200, "encrypt_length": 1 or 0}), or, with "talk_split_ms" set, by two: type 11
{"result": 200} first and, that many milliseconds later, type 11 {"encrypt_length": ...}.
The caller's audio then comes as data messages (type 8) whose body gives "encrypt_length" n:
the first n payload bytes are the sealed form of the first n - 28 plain bytes.

Every block the recorder receives is opened and kept, per connection, in arrival order;
{"talk_blocks": true} on the control channel answers with them (hex) and the blocks whose
seal did not open. With "talk_audio" (a source as media.cut takes it, A-law) the recorder
sends the device's audio frames after accepting the talk; with "talk_echo" every block
that opened goes back to the client as a frame (frames sealed as "frame_seal" says), and
"talk_greeting" n sends one sound frame of n silent bytes, numbered 0, right after the
acceptance (a client that waits for the device's first frame before it talks needs one).
"""

import struct
import threading
import time

from . import media

_lock = threading.Lock()
_blocks = {}
_failed = {}


def record(stream, plain, opened):
    """Keeps one received block of a connection."""
    with _lock:
        if opened:
            _blocks.setdefault(stream.id, []).append(plain.hex())
        else:
            _failed[stream.id] = _failed.get(stream.id, 0) + 1
    if opened and stream.cfg("talk_echo"):
        stream.send_frame(plain)


def blocks():
    with _lock:
        return {"blocks": {str(k): list(v) for k, v in _blocks.items()},
                "failed": {str(k): v for k, v in _failed.items()}}


def on_request(stream):
    """Accepts a talk request (the refusal of a configured "open_result" went before)."""
    split = stream.cfg("talk_split_ms")
    with stream.wlock:
        stream.open = True
        if split is None:
            stream.sock.sendall(stream.build({"msg_type": 11}, {"result": 200,
                                                                "encrypt_length": stream.cfg("stream_encrypt")}))
        else:
            stream.sock.sendall(stream.build({"msg_type": 11}, {"result": 200}))
    if split is not None:
        time.sleep(split / 1000.0)
        stream.send_msg(11, {"encrypt_length": stream.cfg("stream_encrypt")})
    greeting = stream.cfg("talk_greeting")
    if greeting:
        head = b"ZKFm" + b"A" + bytes(3) + struct.pack("<II", 0, greeting) + bytes(24)
        stream.send_frame(head + b"\xd5" * greeting)
    threading.Thread(target=send_audio, args=(stream,), daemon=True).start()


def send_audio(stream):
    source = stream.cfg("talk_audio")
    if not source:
        return
    for _t, frame in media.cut(source):
        if stream.closed:
            return
        stream.send_frame(frame)
