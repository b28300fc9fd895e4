"""Reads Authorization values back the way Python's standard library does, and recomputes
each Digest response from RFC 7616 alone.

Input: a file of JSON lines {"header", "user", "pwd", "method", "uri"}.
Output: one JSON line per input: {"scheme", "fields", "expected"} where "fields" are the
pairs read by urllib.request.parse_http_list / parse_keqv_list and "expected" is the
response the RFC gives for them ("" for Basic, "?" for an algorithm it does not know).
"""
import base64
import hashlib
import json
import sys
import urllib.request


def digest_expected(f, user, pwd, method, uri):
    algorithm = f.get("algorithm", "MD5")
    base = algorithm.upper()
    session = base.endswith("-SESS")
    if session:
        base = base[: -len("-SESS")]
    if base == "MD5":
        h = lambda s: hashlib.md5(s.encode("utf-8")).hexdigest()
    elif base == "SHA-256":
        h = lambda s: hashlib.sha256(s.encode("utf-8")).hexdigest()
    else:
        return "?"
    realm = f.get("realm", "")
    nonce = f.get("nonce", "")
    cnonce = f.get("cnonce", "")
    if f.get("userhash", "false") == "true":
        if f.get("username") != h(user + ":" + realm):
            return "bad userhash"
    elif f.get("username") != user:
        return "bad username"
    ha1 = h(user + ":" + realm + ":" + pwd)
    if session:
        ha1 = h(ha1 + ":" + nonce + ":" + cnonce)
    ha2 = h(method + ":" + uri)
    return h(":".join([ha1, nonce, f.get("nc", ""), cnonce, f.get("qop", ""), ha2]))


def main():
    with open(sys.argv[1], encoding="utf-8") as src:
        for line in src:
            item = json.loads(line)
            header = item["header"]
            scheme, _, rest = header.partition(" ")
            if scheme == "Basic":
                decoded = base64.b64decode(rest, validate=True).decode("utf-8")
                out = {"scheme": scheme, "fields": {"credentials": decoded}, "expected": ""}
            else:
                fields = urllib.request.parse_keqv_list(urllib.request.parse_http_list(rest))
                out = {"scheme": scheme, "fields": fields,
                       "expected": digest_expected(fields, item["user"], item["pwd"], item["method"], item["uri"])}
            print(json.dumps(out, sort_keys=True))


if __name__ == "__main__":
    main()
