"""The settings each mode knows, and the check of a settings file against them.

Every mode reads one JSON object; a name it does not know stops it at start with an error
that names the setting (a misspelt feature would otherwise be ignored and the recorder
refuse the request later, without a word). The same check covers the {"set": {...}} control
lines while it runs.
"""

import json

from . import config, http_api, lan, mptg


class SettingError(Exception):
    pass


# Binary-protocol settings that have no default: each switches a feature on when present
# (its module describes the object it takes).
SERVE_FEATURES = {
    "live": "live streams: {\"sources\": [{\"path\", \"codec\", \"width\", \"height\", \"rate\"}], "
            "\"interval_ms\", \"repeat\", \"seal\", ...} (live.py)",
    "catalogue": "dated recordings for searches, downloads and thumbnails: {\"recordings\": [...]} "
                 "(catalogue.py)",
    "record_download": "record-download behaviour: results, close_after, hold_after, interval_ms "
                       "(record_download.py)",
    "playback": "remote playback behaviour (playback.py)",
    "talk": "two-way talk (talk_bin.py)",
    "alarm": "alarm stream: results, frames, close (alarm.py)",
    "alarm_param": "alarm-parameter channel (alarm_param.py)",
    "upgrade": "remote upgrade (upgrade.py)",
    "thumbnails": "thumbnail answers (thumbs.py)",
    "device_pictures": "device picture answers (pictures.py)",
    "answers": "fixed answers per main code (answers.py)",
    "handlers": "scripted handlers per main code or main/sub (handlers.py)",
    "acks_across_connections": "login_acks are counted across connections",
    "blank_probe_ack": "ack of the blank login probe (a device without SRP-6)",
    "probe_body_len": "the SRP-6 probe answer is cut to this many bytes",
    "login_reply_size": "the login reply body is cut or padded to this size",
    "login_reply_untagged": "the login reply lacks its tag bytes",
    "reply_plain": "replies before the login go out unscrambled",
}

HTTP_FEATURES = {}

MODES = {
    "serve": ("binary-protocol recorder: SRP-6 and plain logins, requests, live\n"
              "         preview, record search and download, talk, alarms, upgrade;\n"
              "         prints \"PORT p UDP u\"",
              config.DEFAULTS, SERVE_FEATURES),
    "http": ("HTTP-API recorder: Digest/Basic login, device information, event\n"
             "         checks, stream keys, record search; its stream side (\"mptg\")\n"
             "         on the same port; prints \"PORT p\"",
             http_api.DEFAULTS, HTTP_FEATURES),
    "mptg": ("stream side of an HTTP-API recorder alone (live, playback,\n"
             "         download, talk over \"MPTg\" messages); prints \"PORT p\"",
             mptg.DEFAULTS, {}),
    "lan": ("LAN responder on UDP: device search and Wi-Fi provisioning\n"
            "         answers; prints \"PORT p\"",
            lan.DEFAULTS, {}),
}

# Set by the recorder itself, never by a settings file.
INTERNAL = {"_shared"}


def known(mode):
    _about, defaults, features = MODES[mode]
    return set(defaults) | set(features)


def unknown_names(mode, data):
    """The names in `data` (one object) that `mode` does not know, nested stream settings
    of the HTTP mode included ("mptg.name")."""
    names = sorted(k for k in data if k not in known(mode) and k not in INTERNAL)
    if mode == "http" and isinstance(data.get("mptg"), dict):
        names += sorted("mptg." + k for k in data["mptg"] if k not in known("mptg"))
    return names


def check(mode, data):
    """Raises SettingError naming every setting of `data` that `mode` does not know."""
    if not isinstance(data, dict):
        raise SettingError("the settings of simrec %s must be one JSON object" % mode)
    bad = unknown_names(mode, data)
    if bad:
        raise SettingError("unknown setting%s for simrec %s: %s (see python3 -m simrec %s --help)"
                           % ("s" if len(bad) > 1 else "", mode, ", ".join(bad), mode))


def read(mode, path):
    """The checked settings object of the file at `path`."""
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except OSError as exc:
        raise SettingError("cannot read the settings file %s: %s" % (path, exc.strerror or exc))
    except ValueError as exc:
        raise SettingError("the settings file %s is not JSON: %s" % (path, exc))
    check(mode, data)
    return data


def describe(mode):
    """The help text of one mode: every setting with its default, then the features."""
    about, defaults, features = MODES[mode]
    lines = ["simrec %s: %s" % (mode, " ".join(about.split())), "", "settings (name: default):"]
    for name in sorted(defaults):
        lines.append("  %-24s %s" % (name, json.dumps(defaults[name])))
    if features:
        lines += ["", "settings without a default (absent: the feature is off):"]
        for name in sorted(features):
            lines.append("  %-24s %s" % (name, features[name]))
    return "\n".join(lines)
