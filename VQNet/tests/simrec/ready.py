"""The recorder a person gets without a settings file: one account, a live stream and two
recordings, made once with ffmpeg into a media folder ($SIMREC_MEDIA_DIR, else
"simrec-media-UID" in the temporary folder) and reused by later starts.

The tests always pass a settings file and start from the bare defaults instead, so that
each names what it relies on.
"""

import copy
import json
import os
import subprocess
import tempfile

from . import http_api

USER, PASSWORD = "admin", "secret"
SALT = "5EC0DE5A17"
KEY_ID = "key-1"
KEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
SECONDS = 4


def media_dir():
    return os.environ.get("SIMREC_MEDIA_DIR") or os.path.join(tempfile.gettempdir(), "simrec-media-%d" % os.getuid())


def _make(path, args):
    if os.path.exists(path) and os.path.getsize(path) > 0:
        return
    part = path + ".part%d" % os.getpid()
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y"] + args + [part], check=True,
                   stdin=subprocess.DEVNULL, timeout=120)
    os.replace(part, path)


def media():
    """(H.264 source, A-law source) as media.cut takes them."""
    folder = media_dir()
    os.makedirs(folder, mode=0o700, exist_ok=True)
    video = os.path.join(folder, "live-320x240.h264")
    sound = os.path.join(folder, "live-8k.alaw")
    _make(video, ["-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", str(SECONDS), "-c:v", "libx264",
                  "-g", "25", "-bf", "0", "-pix_fmt", "yuv420p", "-f", "h264"])
    _make(sound, ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-t", str(SECONDS),
                  "-ac", "1", "-c:a", "pcm_alaw", "-f", "alaw"])
    return ({"path": video, "codec": "h264", "width": 320, "height": 240, "rate": 25},
            {"path": sound, "codec": "alaw"})


# The media's frames are dated from this second on (media.BASE_TIME_US); the recordings
# start there too, so that a download by time on either road finds the frames it asks for.
RECORDED = "2023-11-14 22:13:20"


def catalogue(sources):
    return {"recordings": [
        {"channel": "CH%d" % (n + 1), "start": RECORDED, "sources": sources, "record_type": 1,
         "record_id": n + 1, "disk_event_id": n + 1} for n in range(2)]}


def settings(mode):
    """The settings object of `mode` without a settings file."""
    if mode == "lan":
        return {}
    video, sound = media()
    if mode == "serve":
        return {"accounts": [{"user": USER, "password": PASSWORD, "salt": SALT}],
                "live": {"sources": [video, sound], "repeat": 1000, "interval_ms": 20},
                "catalogue": catalogue([video, sound])}
    streams = {"key_id": KEY_ID, "key": KEY, "frames": 0, "source_path": video["path"], "auto_frames": 100000,
               "frame_interval": 0.04, "download": {"sources": [video, sound]}}
    if mode == "mptg":
        return streams
    keys = json.dumps({"id_keys": [{"id": KEY_ID, "key": KEY}]})
    # The stream side seals its streams with the key the key request hands out; the device
    # information says so, or a client would expect them in clear.
    info = copy.deepcopy(http_api.DEFAULTS["device_info"])
    info["data"]["enable_encryption"] = True
    return {"user": USER, "password": PASSWORD, "mptg": streams, "device_info": info,
            "raw_body": {"/API/Web/Get_Private_Key": keys},
            "catalogue": catalogue([video, sound])}
