"""The first-generation message families as the rendezvous, STUN and relay servers and the
devices see them, built with protowire from the field tables of the messages (numbers and
wire types), never from the library's schema files.

Each package has one table: name -> encoded message. The library's tests keep a table
with the same names, so every message is checked both ways:

    python3 v0_messages.py build PACKAGE
        prints "name:hex" per message of the package, for the library to parse;
    python3 v0_messages.py check PACKAGE FILE
        reads "name:hex" lines that the library wrote and checks each against the table:
        the same bytes, a clean parse by protowire, and the same fields through
        "protoc --decode_raw" (an outside decoder). Prints one line per message and exits
        1 when any differs, when a name is missing, or when the file has an unknown name.
"""

import hashlib
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import protowire as pw  # noqa: E402

# Byte values used throughout: uuids and tickets that are not UTF-8, since those fields
# are bytes and no side may check them.
UUID = b"\x9a\x01punch-\xff\xfe"
PUNCH_DATA = b"\x00\x01\x02stun\x80"
CIPHER = b"\x07\xee\x10sealed-reply\x00"
DEVICE_ID = "ABCdev0042"
SALT = bytes((i * 37 + 11) & 0xFF for i in range(32))
SESSION_NUMBER = 0x12345678


def sha256(text):
    return hashlib.sha256(text.encode("utf-8")).digest()


def address(a, b, c, d, port):
    """A device candidate: IPv4 in network order, then the UDP port little-endian."""
    return bytes((a, b, c, d, port & 0xFF, port >> 8))


# Package iot: header {1 index: repeated bytes, 2 to: string, 3 type: uint32,
# 4 body_len: uint32}; Heartbeat {1 value: uint32}.
IOT = {
    "header_heartbeat": pw.encode({2: "iot"}),
    "header_config": pw.encode({2: "iot", 3: 3}),
    "header_online_query": pw.encode({1: [pw.u32le(7)], 2: "iot", 3: 1, 4: 26}),
    "header_turn_request": pw.encode({1: [pw.u32le(0xFFFFFFFF)], 2: "turn", 4: 300}),
    "header_punch_state": pw.encode({2: "punch", 3: 2, 4: 16777215}),
    "heartbeat_value": pw.encode({1: 9}),
}

# Package client_iot. Client2Iot.Hello {1 sid: uint32}; Client2Iot.DevOnlineList
# {1 iotid, 2 notify_iotid: repeated string}; Client2Iot.DevInfo and
# CancleDevOnlineNotify {1 iotid: repeated string}; Iot2Client.Hello {1 sid: uint32};
# Iot2Client.DevOnlineList {1 online, 2 offline, 3 no_iotid: repeated string};
# Iot2Client.Config {1 connection: Connection, 2 punch_time: uint32};
# Config.Connection {1..5 param1..param5: uint32}.
CLIENT_IOT = {
    "c2i_hello_5": pw.encode({1: 5}),
    "c2i_hello_0": pw.encode({}),
    "c2i_hello_max": pw.encode({1: 2**32 - 1}),
    "c2i_dev_online_list_ab": pw.encode({1: ["ab"], 2: ["ab"]}),
    "c2i_dev_info": pw.encode({1: ["ab", DEVICE_ID]}),
    "c2i_cancel_notify": pw.encode({1: [DEVICE_ID]}),
    "i2c_hello": pw.encode({1: 300}),
    "i2c_dev_online_list": pw.encode({1: ["a1", "a1"], 2: ["a1", "b2"], 3: ["zz"]}),
    "i2c_config": pw.encode({1: {1: 1, 2: 2, 3: 3, 4: 4, 5: 2**32 - 1}, 2: 1500}),
    "i2c_config_connection_only": pw.encode({1: {3: 7}}),
    "i2c_config_empty_connection": pw.encode({1: {}}),
}

# Package client_stun. Header {1 index: repeated bytes, 2 body_len: uint32};
# Client2Stun {oneof body: 1 candidate, 2 ack}; Client2Stun.Candidate and Client2Stun.Ack
# {1 uuid, 2 punch_data: bytes}; Stun2Client {oneof body: 1 candidate, 2 ack};
# Stun2Client.Candidate {1 uuid: bytes, 2 address: repeated bytes};
# Stun2Client.Ack {1 uuid: bytes, 2 success: bool}.
CLIENT_STUN = {
    "header_body_len_7": pw.encode({2: 7}),
    "header_empty": pw.encode({}),
    "header_two_indexes": pw.encode({1: [pw.u32le(1), pw.u32le(5)], 2: 40}),
    "header_short_index": pw.encode({1: [b"\x07"]}),
    "c2s_candidate": pw.encode({1: {1: UUID, 2: PUNCH_DATA}}),
    "c2s_ack": pw.encode({2: {1: UUID, 2: PUNCH_DATA}}),
    "s2c_candidate": pw.encode({1: {1: UUID, 2: [address(192, 168, 1, 10, 8080),
                                                  address(192, 168, 1, 10, 36895), b""]}}),
    "s2c_ack_empty": pw.encode({2: {}}),
    "s2c_ack_success": pw.encode({2: {1: UUID, 2: True}}),
    "s2c_no_body": pw.encode({}),
}

# Package client_turn. Client2Turn {1 header: Header, oneof body: 2 pair, 3 syn, 4 ack};
# Client2Turn.Header {1 index: repeated bytes}; Client2Turn.Pair {1 p2pid: string,
# 2 ticket: bytes}; Client2Turn.Syn {}; Client2Turn.Ack {1 protocol: string};
# Turn2Client {1 header: Header, oneof body: 2 pair, 3 syn_ack};
# Turn2Client.Header {1 index: repeated bytes}; Turn2Client.Pair {};
# Turn2Client.SynAck {1 support_protocol: repeated string}.
CLIENT_TURN = {
    "c2t_syn": pw.encode({3: {}}),
    "c2t_ack_http": pw.encode({4: {1: "http"}}),
    "c2t_pair": pw.encode({2: {1: "AB"}}),
    "c2t_pair_ticket": pw.encode({2: {1: "AB", 2: b"\x01\x02"}}),
    "c2t_pair_device": pw.encode({2: {1: DEVICE_ID, 2: UUID}}),
    "c2t_header_and_ack": pw.encode({1: {1: [b"\x01\x00\x00\x00"]}, 4: {1: "media"}}),
    "t2c_pair": pw.encode({2: {}}),
    "t2c_syn_ack": pw.encode({3: {1: ["http", "media"]}}),
    "t2c_header_only": pw.encode({1: {}}),
    "t2c_header_and_syn_ack": pw.encode({1: {1: [b"\xff"]}, 3: {1: ["https", "", "http"]}}),
}

# Package multicast_iot. MulticastIot {1 head: repeated bytes, oneof msg: 2 request
# (Request), 3 reply (bytes)}; MulticastIot.Request {1 salt, 2 hash_iot: bytes};
# DecReply {1 device: repeated DeviceP2PRes}; DecReply.DeviceP2PRes {1 ip: string,
# 2 protocol_port: repeated DecProtocolPort}; DecReply.DecProtocolPort {1 protocol:
# string, 2 port: uint32}.
MULTICAST_IOT = {
    "request_one_id": pw.encode({1: [pw.u32le(SESSION_NUMBER), sha256(DEVICE_ID)],
                                 2: {1: SALT, 2: sha256(DEVICE_ID)}}),
    "request_keep_alive": pw.encode({1: [b"\xff\xff\xff\xff", sha256("keep_alive")],
                                     2: {1: SALT, 2: sha256("keep_alive")}}),
    "reply": pw.encode({1: [pw.u32le(SESSION_NUMBER), sha256(DEVICE_ID)], 3: CIPHER}),
    "reply_empty_cipher": pw.encode({1: [pw.u32le(SESSION_NUMBER), sha256(DEVICE_ID)],
                                     3: b""}),
    "dec_reply": pw.encode({1: [
        {1: "192.168.1.20", 2: [{1: "http", 2: 80}, {1: "media", 2: 65534},
                                {1: "https", 2: 65535}, {2: 81}, {1: "ssh"}]},
        {2: [{1: "https", 2: 443}]},
    ]}),
}

def packed(values):
    """A packed repeated varint field's payload (wire type 2), for pw.Raw."""
    body = b"".join(pw.encode_varint(v) for v in values)
    return pw.Raw(pw.LEN, pw.encode_varint(len(body)) + body)


# The relay and punch reports' JSON logs: bytes fields, compared as given.
ATTEMPT_LOG = b'{"relay":[{"ip":"10.0.0.9"}]}'
CLIENT_ID = "0123456789ABCDEF" * 4

# Package iot_turn. Client2Iot.TurnReq {1 iotid: string}; TurnInfo {1 server_list:
# repeated ServerList, 2 uuid: bytes, 3 create_time: uint32, 4 report_log: bool};
# TurnInfo.ServerList {1 ip: string, 2 port: uint32, 3 time: uint32}; ReportLog {1 uuid:
# bytes, 2 result: bool, 3 log: bytes, 4 iotid: string}.
IOT_TURN = {
    "turn_req": pw.encode({1: DEVICE_ID}),
    "turn_req_empty": pw.encode({}),
    "turn_info": pw.encode({1: [{1: "relay1.p2p.test", 2: 3478, 3: 2}, {1: "10.0.0.9", 2: 443}],
                            2: UUID, 3: 1700000000, 4: True}),
    "turn_info_no_servers": pw.encode({2: UUID}),
    "server_list_time_0": pw.encode({1: "h", 2: 80}),
    "report_log_success": pw.encode({1: UUID, 2: True, 3: ATTEMPT_LOG, 4: DEVICE_ID}),
    "report_log_failed": pw.encode({1: b"u", 3: b"{}", 4: "AB"}),
}

# Package iot_punch. Candidate {1 endpoint: repeated Endpoint, 2 extra: bytes};
# Candidate.Endpoint {1 ip: string, 2 port: uint32, 3 endpoint_flag: uint32};
# Client2Iot.PunchReq {1 iotid: string, 2 cand: Candidate, 3 client_id: string};
# PunchRep {1 cand: Candidate, 2 uuid: string, 3 option, 4 heartbeat, 5 syn_interval:
# uint32, 6 stun: Stun, 7 report_log: bool, 8 mtu: uint32, 9 stun_data: bytes};
# PunchRep.Stun {1 host: repeated Host, 2 interval: repeated uint32, packed};
# PunchRep.Stun.Host {1 ip: string, 2 port: uint32}; CandRep {1 cand: Candidate, 2 uuid:
# string}; PunchState {1 uuid: string, 2 success: bool, 3 log: bytes, 4 product_type,
# 5 extern_ip_list, 6 iotid: string}; Attach {1 data: repeated bytes, 2 uuid: string}.
IOT_PUNCH = {
    "punch_req": pw.encode({1: DEVICE_ID, 2: {1: [{1: "192.168.1.5", 2: 50000}]}, 3: CLIENT_ID}),
    "punch_req_no_endpoint": pw.encode({1: "AB", 2: {}}),
    "punch_rep": pw.encode({
        1: {1: [{1: "203.0.113.7", 2: 40001}, {1: "dev.p2p.test", 2: 40002, 3: 1}]},
        2: "punch-uuid-1", 3: 5, 4: 20, 5: 250,
        6: {1: [{1: "stun1.p2p.test", 2: 3478}, {1: "10.0.0.3", 2: 3479}], 2: packed([100, 200])},
        7: True, 8: 1200, 9: PUNCH_DATA}),
    "punch_rep_defaults": pw.encode({1: {1: [{1: "10.1.1.1", 2: 9000}]}, 2: "u-1"}),
    "stun_interval_packed": pw.encode({2: packed([100, 200, 300])}),
    "stun_no_interval": pw.encode({1: [{1: "s", 2: 1}]}),
    "cand_rep": pw.encode({1: {1: [{1: "198.51.100.4", 2: 1234}], 2: b"\x00x"}, 2: "u"}),
    "punch_state_success": pw.encode({1: "punch-uuid-1", 2: True, 3: ATTEMPT_LOG, 4: "sdk_type",
                                      6: DEVICE_ID}),
    "punch_state_failed": pw.encode({1: "u", 4: "sdk_type"}),
    "attach": pw.encode({1: [b"\x00\x01", b""], 2: "u"}),
}

# Read by the library only: the interval list written as single values, as an older
# writer does.
IOT_PUNCH_UNPACKED = {
    "stun_interval_unpacked": pw.encode({2: [100, 200, 300]}),
    "stun_interval_mixed": pw.encode([(2, 100), (2, packed([200, 300])), (2, 400)]),
}

# Package client_device. Header {1 candidate_ids: repeated bytes, 2 uuid: bytes,
# 3 body_size: uint32}; Heartbeat {}; Device2Client {oneof body: 1 null (Null),
# 2 syn_ack (SynAck), 3 heartbeat}; Device2Client.Null {1 ip: string};
# Device2Client.SynAck {1 support_protocol: repeated string}; Client2Device {oneof body:
# 1 syn (Syn), 2 ack (Ack), 3 heartbeat, 4 protocol (Protocol)}; Client2Device.PtcpSyn
# {1 uuid: bytes}; Client2Device.Syn {1 ip: string}; Client2Device.Ack {};
# Client2Device.Protocol {1 protocol: string}.
CLIENT_DEVICE = {
    "header_client": pw.encode({2: UUID, 3: 9}),
    "header_device": pw.encode({1: [pw.u32le(3), pw.u32le(7)], 2: UUID, 3: 40}),
    "header_empty": pw.encode({}),
    "heartbeat": pw.encode({}),
    "d2c_null": pw.encode({1: {1: "10.0.0.2"}}),
    "d2c_syn_ack": pw.encode({2: {1: ["http", "https"]}}),
    "d2c_heartbeat": pw.encode({3: {}}),
    "c2d_syn": pw.encode({1: {1: "192.168.1.10"}}),
    "c2d_syn_ipv6": pw.encode({1: {1: "fe80::1"}}),
    "c2d_ack": pw.encode({2: {}}),
    "c2d_heartbeat": pw.encode({3: {}}),
    "c2d_protocol": pw.encode({4: {1: "https"}}),
    "c2d_empty": pw.encode({}),
    "ptcp_syn": pw.encode({1: UUID}),
}

PACKAGES = {
    "iot": IOT,
    "client_iot": CLIENT_IOT,
    "client_stun": CLIENT_STUN,
    "client_turn": CLIENT_TURN,
    "multicast_iot": MULTICAST_IOT,
    "iot_turn": IOT_TURN,
    "iot_punch": IOT_PUNCH,
    "iot_punch_unpacked": IOT_PUNCH_UNPACKED,
    "client_device": CLIENT_DEVICE,
}


def _unescape_c(text):
    """The bytes of a string as protoc prints it (C escapes, octal for the rest)."""
    out = bytearray()
    i = 0
    simple = {"n": 10, "r": 13, "t": 9, '"': 34, "'": 39, "\\": 92}
    while i < len(text):
        ch = text[i]
        if ch != "\\":
            out += ch.encode("utf-8")
            i += 1
            continue
        nxt = text[i + 1]
        if nxt in simple:
            out.append(simple[nxt])
            i += 2
        elif nxt in "01234567":
            j = i + 1
            while j < len(text) and j < i + 4 and text[j] in "01234567":
                j += 1
            out.append(int(text[i + 1:j], 8) & 0xFF)
            i = j
        elif nxt == "x":
            j = i + 2
            while j < len(text) and text[j] in "0123456789abcdefABCDEF":
                j += 1
            out.append(int(text[i + 2:j], 16) & 0xFF)
            i = j
        else:
            raise ValueError("unknown escape in %r" % text)
    return bytes(out)


def _decode_raw(data):
    """Runs protoc --decode_raw and turns its text back into (number, wire type, value)
    entries: value an int, bytes, or a nested list for a printed message."""
    run = subprocess.run(["protoc", "--decode_raw"], input=data, capture_output=True,
                         timeout=30)
    if run.returncode != 0:
        raise ValueError("protoc --decode_raw failed: %s" % run.stderr.decode(errors="replace"))
    stack = [[]]
    for line in run.stdout.decode("utf-8").splitlines():
        line = line.strip()
        if not line:
            continue
        if line == "}":
            nested = stack.pop()
            stack[-1][-1] = (stack[-1][-1][0], pw.LEN, nested)
        elif line.endswith(" {"):
            entry = (int(line[:-2]), pw.LEN, None)
            stack[-1].append(entry)
            stack.append([])
        else:
            number, value = line.split(": ", 1)
            number = int(number)
            if value.startswith('"'):
                stack[-1].append((number, pw.LEN, _unescape_c(value[1:-1])))
            elif value.startswith("0x"):
                wire = pw.I32 if len(value) == 10 else pw.I64
                stack[-1].append((number, wire, int(value, 16)))
            else:
                stack[-1].append((number, pw.VARINT, int(value)))
    return stack[0]


def _reencode(entries):
    """The bytes of protoc's reading, written back: equal to the input only when protoc
    saw the same fields, wire types and values."""
    pairs = []
    for number, wire, value in entries:
        if isinstance(value, list):
            value = _reencode(value)
        elif wire == pw.I32:
            value = pw.Fixed32(value)
        elif wire == pw.I64:
            value = pw.Fixed64(value)
        pairs.append((number, value))
    return pw.encode(pairs)


def check_one(expected, actual):
    """An empty text when the library's bytes carry the table's message, else why not."""
    try:
        fields = pw.decode(actual)
    except pw.WireError as error:
        return "does not parse: %s" % error
    wanted = pw.decode(expected)
    if actual != expected:
        return "bytes differ:\n  ours   %s\n  wanted %s\n%s\n  --- wanted\n%s" % (
            actual.hex(" "), expected.hex(" "), pw.dump(actual), pw.dump(expected))
    if [(f.number, f.wire_type) for f in fields] != [(f.number, f.wire_type) for f in wanted]:
        return "fields differ"
    try:
        raw = _decode_raw(actual)
    except ValueError as error:
        return str(error)
    if [(n, w) for n, w, _ in raw] != [(f.number, f.wire_type) for f in wanted]:
        return "protoc sees fields %r" % [(n, w) for n, w, _ in raw]
    if _reencode(raw) != actual:
        return "protoc's reading re-encodes to %s" % _reencode(raw).hex(" ")
    return ""


def main(argv):
    if len(argv) >= 3 and argv[1] == "build" and argv[2] in PACKAGES:
        for name, data in PACKAGES[argv[2]].items():
            print("%s:%s" % (name, data.hex()))
        return 0
    if len(argv) == 4 and argv[1] == "check" and argv[2] in PACKAGES:
        table = PACKAGES[argv[2]]
        ours = {}
        with open(argv[3], encoding="ascii") as lines:
            for line in lines:
                line = line.strip()
                if line:
                    name, hexdata = line.split(":", 1)
                    ours[name] = bytes.fromhex(hexdata)
        failed = 0
        for name in sorted(set(table) | set(ours)):
            if name not in ours:
                why = "missing from the library's table"
            elif name not in table:
                why = "not a message of the package"
            else:
                why = check_one(table[name], ours[name])
            print(("FAIL %s: %s" % (name, why)) if why else ("ok %s" % name))
            failed += bool(why)
        return 1 if failed else 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
