"""The recorder's JSON configuration, with defaults for what a test leaves out."""

import json

DEFAULTS = {
    "address": "127.0.0.1",
    "accounts": [],            # [{"user": ..., "password": ..., "salt": hex}]
    "srp": True,               # answer the blank probe with ack 10000 and run SRP-6
    "announced_mode": 4,       # the protection mode announced in the ack-10000 reply
    "login_acks": [0],         # ack of each login attempt in turn; the last one repeats
    "wrong_credentials_ack": 10,
    "unknown_identity_ack": 10001,
    "login_value": 0x5A5A0001, # the u32 at offset 160 of the login reply
    "srp_b": None,             # fixed SRP secret b as hex (known-answer runs)
    "wire_log": None,          # path of the JSON-lines wire log
    "faults": {},              # faults switched on from the start
    "frames_file": None,       # frame records sent by the frame sources (tcp main 851, udp 852)
}

LOGIN_REPLY_SIZE = 1232


def load(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    cfg = dict(DEFAULTS)
    cfg.update(data)
    return cfg
