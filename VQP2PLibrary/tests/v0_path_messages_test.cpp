// The first generation's relay, punch and device-handshake messages (iot_turn, iot_punch,
// client_device), one table per package, checked against the byte examples of the
// messages and against the test peers' codec and protoc (v0_wire_table.h); then the type
// names the runtime reports and the packed or unpacked interval list.

#include <gtest/gtest.h>

#include "v0/proto/client_device.pb.h"
#include "v0/proto/client_iot_punch.pb.h"
#include "v0/proto/client_iot_turn.pb.h"
#include "v0/proto/iot_punch.pb.h"
#include "v0/proto/iot_turn.pb.h"
#include "v0/proto_fields.h"
#include "v0_wire_table.h"

using v0wire::make_row;
using v0wire::row;

namespace {

// Test values shared with the peers' tables (peers/v0_messages.py).
const std::string kPathUuid = std::string("\x9a\x01", 2) + "punch-" + "\xff\xfe";
// The length 3 is needed because the literal starts with a NUL, which would otherwise end the
// string at once. With "stun" and the final 0x80 the value is 8 bytes. A lone 0x80 is not valid
// UTF-8, so this value fits a bytes field but not a string field.
const std::string kPathPunchData = std::string("\x00\x01\x02", 3) + "stun" + "\x80";
// Ten characters long. The "turn_req" row spells out this length (0A) and these letters in hex, so
// a change here needs the same change there.
const std::string kPathDeviceId = "ABCdev0042";
const std::string kAttemptLog = R"({"relay":[{"ip":"10.0.0.9"}]})";
const std::string kClientId = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

using strings = std::vector<std::string>;

// Copies a repeated text or bytes field into a plain vector, so that one comparison covers count,
// order and content, and a failure prints the whole list.
template <typename Repeated>
strings path_list(const Repeated& r)
{
    return strings(r.begin(), r.end());
}

// Does the same for repeated numbers. The expected side must be a vector of std::uint32_t too,
// since EXPECT_EQ compares the two vectors directly.
template <typename Repeated>
std::vector<std::uint32_t> numbers(const Repeated& r)
{
    return std::vector<std::uint32_t>(r.begin(), r.end());
}

// Each row holds a name, the expected bytes in hex or std::nullopt where no example is spelled out
// here, a function that fills the message and one that checks its fields. The checker must expect
// just what the filler sets, and zero or empty values for the rest.
TEST(V0PathMessages, IotTurnTable)
{
    using TurnReq = iot_turn::Client2Iot::TurnReq;
    using TurnInfo = iot_turn::TurnInfo;
    using ServerList = iot_turn::TurnInfo::ServerList;
    using ReportLog = iot_turn::ReportLog;
    std::vector<row> rows = {
        make_row<TurnReq>(
            "turn_req", "0A 0A 41 42 43 64 65 76 30 30 34 32", [](TurnReq& m) { m.set_iotid(kPathDeviceId); },
            [](const TurnReq& m) { EXPECT_EQ(m.iotid(), kPathDeviceId); }),
        make_row<TurnReq>(
            "turn_req_empty", "", [](TurnReq&) {}, [](const TurnReq& m) { EXPECT_EQ(m.iotid(), ""); }),
        make_row<TurnInfo>(
            "turn_info", std::nullopt,
            [](TurnInfo& m) {
                // The message owns the entry and the returned pointer only borrows it. This first
                // server sets `time` and the second does not, so one row covers both a present and
                // an absent value inside a repeated message.
                auto* a = m.add_server_list();
                a->set_ip("relay1.p2p.test");
                a->set_port(3478);
                a->set_time(2);
                auto* b = m.add_server_list();
                b->set_ip("10.0.0.9");
                b->set_port(443);
                // The uuid holds bytes that are not valid UTF-8 (FF FE at its end), so this row
                // also holds `uuid` to being a bytes field in this message.
                m.set_uuid(kPathUuid);
                m.set_create_time(1700000000);
                m.set_report_log(true);
            },
            [](const TurnInfo& m) {
                // ASSERT and not EXPECT, because the lines below index entries 0 and 1. It leaves
                // only this lambda when it fails, and an index past the end of a repeated field
                // must not be read.
                ASSERT_EQ(m.server_list_size(), 2);
                EXPECT_EQ(m.server_list(0).ip(), "relay1.p2p.test");
                EXPECT_EQ(m.server_list(0).port(), 3478u);
                EXPECT_EQ(m.server_list(0).time(), 2u);
                EXPECT_EQ(m.server_list(1).ip(), "10.0.0.9");
                EXPECT_EQ(m.server_list(1).port(), 443u);
                // Never set by the filler: a number missing from the bytes reads as 0, the same as
                // one set to 0.
                EXPECT_EQ(m.server_list(1).time(), 0u);
                EXPECT_EQ(m.uuid(), kPathUuid);
                EXPECT_EQ(m.create_time(), 1700000000u);
                EXPECT_TRUE(m.report_log());
            }),
        make_row<TurnInfo>(
            // No relay server at all still parses (the manager then ends the attempt).
            "turn_info_no_servers", "12 0A 9A 01 70 75 6E 63 68 2D FF FE", [](TurnInfo& m) { m.set_uuid(kPathUuid); },
            [](const TurnInfo& m) {
                // In the bytes, 12 is field 2 with a length (2 * 8 + 2) and 0A is the ten bytes of
                // the uuid. Nothing stands for the empty server list, as a repeated field without
                // entries writes no tag.
                EXPECT_EQ(m.server_list_size(), 0);
                EXPECT_EQ(m.uuid(), kPathUuid);
                EXPECT_FALSE(m.report_log());
            }),
        make_row<ServerList>(
            // `time` 0 leaves field 3 out.
            "server_list_time_0", "0A 01 68 10 50",
            [](ServerList& m) {
                // The bytes read: 0A 01 68 is field 1 with one byte "h", and 10 50 is field 2 as a
                // varint, 0x50 = 80. An explicit 0 in field 3 would have been 18 00, but a plain
                // proto3 number at its default is not written.
                m.set_ip("h");
                m.set_port(80);
                m.set_time(0);
            },
            [](const ServerList& m) {
                EXPECT_EQ(m.ip(), "h");
                EXPECT_EQ(m.port(), 80u);
                EXPECT_EQ(m.time(), 0u);
            }),
        make_row<ReportLog>(
            "report_log_success", std::nullopt,
            [](ReportLog& m) {
                m.set_uuid(kPathUuid);
                m.set_result(true);
                m.set_log(kAttemptLog);
                m.set_iotid(kPathDeviceId);
            },
            [](const ReportLog& m) {
                EXPECT_EQ(m.uuid(), kPathUuid);
                EXPECT_TRUE(m.result());
                EXPECT_EQ(m.log(), kAttemptLog);
                EXPECT_EQ(m.iotid(), kPathDeviceId);
            }),
        make_row<ReportLog>(
            // `result` false leaves field 2 out.
            "report_log_failed", "0A 01 75 1A 02 7B 7D 22 02 41 42",
            [](ReportLog& m) {
                // The tags go 0A, 1A, 22, which are fields 1, 3 and 4. The gap at field 2 is the
                // false result, so a receiver cannot tell "failed" from "not filled in".
                m.set_uuid("u");
                m.set_result(false);
                m.set_log("{}");
                m.set_iotid("AB");
            },
            [](const ReportLog& m) {
                EXPECT_EQ(m.uuid(), "u");
                EXPECT_FALSE(m.result());
                EXPECT_EQ(m.log(), "{}");
                EXPECT_EQ(m.iotid(), "AB");
            }),
    };
    v0wire::check_package("iot_turn", rows);

    // The kinds of the IoT frame header.
    EXPECT_EQ(iot_turn::Client2Iot::TURN_REQ, 0);
    // Both directions number their kinds from 0, so 0 is TURN_REQ one way and TURN_INFO the other.
    // A kind has a meaning only together with its direction.
    EXPECT_EQ(iot_turn::Client2Iot::TURN_LOG, 1);
    EXPECT_EQ(iot_turn::Iot2Client::TURN_INFO, 0);
    // The numbers tried are the first ones past each enum's last kind, so adding a kind to either
    // enum makes these checks fail until they are moved on.
    EXPECT_FALSE(iot_turn::Client2Iot::type_IsValid(2));
    EXPECT_FALSE(iot_turn::Iot2Client::type_IsValid(1));
}

using Endpoint = iot_punch::Candidate::Endpoint;

// The default flag of 0 means that callers who name no flag still check that it reads 0. EXPECT is
// used throughout, so one wrong part does not hide the other two.
void expect_endpoint(const Endpoint& e, const std::string& ip, std::uint32_t port, std::uint32_t flag = 0)
{
    EXPECT_EQ(e.ip(), ip);
    EXPECT_EQ(e.port(), port);
    EXPECT_EQ(e.endpoint_flag(), flag);
}

// Works like the table above, with one difference: some fillers capture the local helper by
// reference, so the rows may only be used while this function is running.
TEST(V0PathMessages, IotPunchTable)
{
    using PunchReq = iot_punch::Client2Iot::PunchReq;
    using PunchRep = iot_punch::PunchRep;
    using Stun = iot_punch::PunchRep::Stun;
    using CandRep = iot_punch::CandRep;
    using PunchState = iot_punch::PunchState;
    using Attach = iot_punch::Attach;
    // Appends one endpoint to a candidate that the caller's message owns. With the default flag
    // the setter stores 0, which leaves the flag out of the bytes, so those endpoints consist of
    // address and port alone.
    const auto add_endpoint = [](iot_punch::Candidate* c, const std::string& ip, std::uint32_t port,
                                 std::uint32_t flag = 0) {
        auto* e = c->add_endpoint();
        e->set_ip(ip);
        e->set_port(port);
        e->set_endpoint_flag(flag);
    };
    std::vector<row> rows = {
        make_row<PunchReq>(
            "punch_req", std::nullopt,
            [&](PunchReq& m) {
                m.set_iotid(kPathDeviceId);
                add_endpoint(m.mutable_cand(), "192.168.1.5", 50000);
                m.set_client_id(kClientId);
            },
            [](const PunchReq& m) {
                EXPECT_EQ(m.iotid(), kPathDeviceId);
                ASSERT_TRUE(m.has_cand());
                ASSERT_EQ(m.cand().endpoint_size(), 1);
                expect_endpoint(m.cand().endpoint(0), "192.168.1.5", 50000);
                EXPECT_EQ(m.client_id(), kClientId);
            }),
        make_row<PunchReq>(
            // Without a known local address the candidate is still there, empty.
            "punch_req_no_endpoint", "0A 02 41 42 12 00",
            [](PunchReq& m) {
                m.set_iotid("AB");
                // The call matters though its result is dropped: it creates the submessage and
                // marks it present, which gives the closing 12 00 (field 2, length 0). Without it
                // the bytes would end after "AB" and has_cand() would be false.
                m.mutable_cand();
            },
            [](const PunchReq& m) {
                EXPECT_EQ(m.iotid(), "AB");
                ASSERT_TRUE(m.has_cand());
                EXPECT_EQ(m.cand().endpoint_size(), 0);
            }),
        make_row<PunchRep>(
            "punch_rep", std::nullopt,
            [&](PunchRep& m) {
                // Each mutable_cand() call returns the same candidate, so the second call adds to
                // the first endpoint and does not replace it. The order of the calls is the order
                // checked below.
                add_endpoint(m.mutable_cand(), "203.0.113.7", 40001);
                add_endpoint(m.mutable_cand(), "dev.p2p.test", 40002, 1);
                // A readable text and not the shared binary uuid, because `uuid` is a string field
                // in this message and must be valid UTF-8. The last parse test below shows the
                // difference between the packages.
                m.set_uuid("punch-uuid-1");
                m.set_option(5);
                m.set_heartbeat(20);
                m.set_syn_interval(250);
                auto* h1 = m.mutable_stun()->add_host();
                h1->set_ip("stun1.p2p.test");
                h1->set_port(3478);
                auto* h2 = m.mutable_stun()->add_host();
                h2->set_ip("10.0.0.3");
                h2->set_port(3479);
                m.mutable_stun()->add_interval(100);
                m.mutable_stun()->add_interval(200);
                m.set_report_log(true);
                m.set_mtu(1200);
                m.set_stun_data(kPathPunchData);
            },
            [](const PunchRep& m) {
                ASSERT_EQ(m.cand().endpoint_size(), 2);
                expect_endpoint(m.cand().endpoint(0), "203.0.113.7", 40001);
                expect_endpoint(m.cand().endpoint(1), "dev.p2p.test", 40002, 1);
                EXPECT_EQ(m.uuid(), "punch-uuid-1");
                EXPECT_EQ(m.option(), 5u);
                EXPECT_EQ(m.heartbeat(), 20u);
                EXPECT_EQ(m.syn_interval(), 250u);
                ASSERT_EQ(m.stun().host_size(), 2);
                EXPECT_EQ(m.stun().host(0).ip(), "stun1.p2p.test");
                EXPECT_EQ(m.stun().host(0).port(), 3478u);
                EXPECT_EQ(m.stun().host(1).ip(), "10.0.0.3");
                EXPECT_EQ(m.stun().host(1).port(), 3479u);
                EXPECT_EQ(numbers(m.stun().interval()), (std::vector<std::uint32_t>{100, 200}));
                EXPECT_TRUE(m.report_log());
                EXPECT_EQ(m.mtu(), 1200u);
                EXPECT_EQ(m.stun_data(), kPathPunchData);
            }),
        make_row<PunchRep>(
            // Heartbeat, SYN interval and MTU at 0 are left out (the reader's defaults
            // 15 s, 500 ms and 1400 apply).
            "punch_rep_defaults", "0A 0F 0A 0D 0A 08 31 30 2E 31 2E 31 2E 31 10 A8 46 12 03 75 2D 31",
            [&](PunchRep& m) {
                // Port 9000 becomes A8 46: 9000 = 70 * 128 + 40, so the low seven bits come first
                // as 40 with the continuation bit (0xA8), then 70 (0x46). The endpoint takes 13
                // bytes (0D), and with its own tag and length the candidate takes 15 (0F).
                add_endpoint(m.mutable_cand(), "10.1.1.1", 9000);
                m.set_uuid("u-1");
            },
            [](const PunchRep& m) {
                ASSERT_EQ(m.cand().endpoint_size(), 1);
                // The getters return 0 for a missing number and not the reader's defaults, so
                // whoever reads the message has to put those in. A sent 0 and a missing field look
                // the same here.
                EXPECT_EQ(m.heartbeat(), 0u);
                EXPECT_EQ(m.syn_interval(), 0u);
                EXPECT_EQ(m.mtu(), 0u);
                // A submessage does have presence, unlike the plain numbers above, so a missing
                // `stun` can be told from an empty one.
                EXPECT_FALSE(m.has_stun());
                EXPECT_FALSE(m.report_log());
            }),
        make_row<Stun>(
            // The interval list is written packed: one field 2 holding three varints.
            "stun_interval_packed", "12 05 64 C8 01 AC 02",
            [](Stun& m) {
                // 100 fits in one byte (64). 200 = 1 * 128 + 72 gives C8 01, and 300 = 2 * 128 +
                // 44 gives AC 02. Together that is the five bytes announced after tag 12.
                for (std::uint32_t v : {100u, 200u, 300u})
                    m.add_interval(v);
            },
            [](const Stun& m) {
                EXPECT_EQ(numbers(m.interval()), (std::vector<std::uint32_t>{100, 200, 300}));
                EXPECT_EQ(m.host_size(), 0);
            }),
        make_row<Stun>(
            "stun_no_interval", "0A 05 0A 01 73 10 01",
            [](Stun& m) {
                // The one host takes five bytes: 0A 01 73 for "s" and 10 01 for port 1. An empty
                // packed list writes nothing at all, not a tag with length 0.
                auto* h = m.add_host();
                h->set_ip("s");
                h->set_port(1);
            },
            [](const Stun& m) {
                ASSERT_EQ(m.host_size(), 1);
                EXPECT_EQ(m.interval_size(), 0);
            }),
        make_row<CandRep>(
            "cand_rep", std::nullopt,
            [&](CandRep& m) {
                add_endpoint(m.mutable_cand(), "198.51.100.4", 1234);
                // The escape ends before the letter x, which is no hex digit, so this is the two
                // bytes 00 78. Without the length 2 the string would stop at the NUL and be empty.
                m.mutable_cand()->set_extra(std::string("\x00x", 2));
                m.set_uuid("u");
            },
            [](const CandRep& m) {
                ASSERT_EQ(m.cand().endpoint_size(), 1);
                expect_endpoint(m.cand().endpoint(0), "198.51.100.4", 1234);
                EXPECT_EQ(m.cand().extra(), std::string("\x00x", 2));
                EXPECT_EQ(m.uuid(), "u");
            }),
        make_row<PunchState>(
            "punch_state_success", std::nullopt,
            [](PunchState& m) {
                m.set_uuid("punch-uuid-1");
                m.set_success(true);
                m.set_log(kAttemptLog);
                m.set_product_type("sdk_type");
                m.set_iotid(kPathDeviceId);
            },
            [](const PunchState& m) {
                EXPECT_EQ(m.uuid(), "punch-uuid-1");
                EXPECT_TRUE(m.success());
                EXPECT_EQ(m.log(), kAttemptLog);
                EXPECT_EQ(m.product_type(), "sdk_type");
                // Not set by the filler, so it has to come back as an empty text.
                EXPECT_EQ(m.extern_ip_list(), "");
                EXPECT_EQ(m.iotid(), kPathDeviceId);
            }),
        make_row<PunchState>(
            // `success` false leaves field 2 out.
            "punch_state_failed", "0A 01 75 22 08 73 64 6B 5F 74 79 70 65",
            [](PunchState& m) {
                // Tag 0A is field 1 and 22 is field 4, eight bytes of "sdk_type". The log is not
                // set either, so it is missing from the bytes along with `success`.
                m.set_uuid("u");
                m.set_success(false);
                m.set_product_type("sdk_type");
            },
            [](const PunchState& m) {
                EXPECT_EQ(m.uuid(), "u");
                EXPECT_FALSE(m.success());
                EXPECT_EQ(m.product_type(), "sdk_type");
            }),
        make_row<Attach>(
            "attach", "0A 02 00 01 0A 00 12 01 75",
            [](Attach& m) {
                m.add_data(std::string("\x00\x01", 2));
                // An empty entry of a repeated field is still written, as 0A 00, while an empty
                // single field would be dropped. The entry count therefore survives the trip, and
                // the checker expects two entries.
                m.add_data("");
                m.set_uuid("u");
            },
            [](const Attach& m) {
                EXPECT_EQ(path_list(m.data()), (strings{std::string("\x00\x01", 2), ""}));
                EXPECT_EQ(m.uuid(), "u");
            }),
    };
    v0wire::check_package("iot_punch", rows);

    // The numbers are shared between the directions but, apart from STUN_HOST, not the meanings: 1
    // is PUNCH_REQ towards the IoT side and PUNCH_REP back, 2 is PUNCH_STATE and CAND_REP.
    EXPECT_EQ(iot_punch::Client2Iot::STUN_HOST, 0);
    EXPECT_EQ(iot_punch::Client2Iot::PUNCH_REQ, 1);
    EXPECT_EQ(iot_punch::Client2Iot::PUNCH_STATE, 2);
    EXPECT_EQ(iot_punch::Iot2Client::STUN_HOST, 0);
    EXPECT_EQ(iot_punch::Iot2Client::PUNCH_REP, 1);
    EXPECT_EQ(iot_punch::Iot2Client::CAND_REP, 2);
}

// A reader takes the interval list packed (above) or as single values, also mixed.
TEST(V0PathMessages, StunIntervalReadPackedAndUnpacked)
{
    // These bytes have to come from the peers, since the serializer used here only writes the list
    // packed and cannot produce the single or mixed forms itself.
    const auto theirs = v0wire::peer_messages("iot_punch_unpacked");
    const std::pair<const char*, std::vector<std::uint32_t>> cases[] = {
        {"stun_interval_unpacked", {100, 200, 300}},
        {"stun_interval_mixed", {100, 200, 300, 400}},
    };
    // Compares the counts as well as looking up each name, so a message added on the peers' side
    // without a case here is noticed.
    ASSERT_EQ(theirs.size(), std::size(cases));
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        const auto it = theirs.find(name);
        // Must stop the test before the iterator is used, as the end iterator may not be
        // dereferenced.
        ASSERT_NE(it, theirs.end());
        iot_punch::PunchRep::Stun stun;
        ASSERT_TRUE(stun.ParseFromString(it->second));
        EXPECT_EQ(numbers(stun.interval()), expected);
        // Written back, always packed.
        std::string packed;
        ASSERT_TRUE(stun.SerializeToString(&packed));
        // 0x12 is field 2 with a length (packed), while single values would start with 0x10, field
        // 2 as a varint. The check on the first byte relies on the messages having no host,
        // because field 1 would be written ahead of the list.
        EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x12);
    }
}

TEST(V0PathMessages, ClientDeviceTable)
{
    using Header = client_device::Header;
    using D2C = client_device::Device2Client;
    using C2D = client_device::Client2Device;
    // Builds a checker for bodies where only the chosen case matters. The inner lambda copies
    // `body`, because the parameter is gone once the outer one has returned and the checker runs
    // later.
    const auto c2d_is = [](C2D::BodyCase body) {
        return [body](const C2D& m) { EXPECT_EQ(m.body_case(), body); };
    };
    std::vector<row> rows = {
        make_row<Header>(
            "header_client", "12 0A 9A 01 70 75 6E 63 68 2D FF FE 18 09",
            [](Header& h) {
                // No candidate ids are added, so field 1 is missing and the bytes start with the
                // uuid at 12. They end with 18 09, field 3 as a varint holding the body size 9.
                h.set_uuid(kPathUuid);
                h.set_body_size(9);
            },
            [](const Header& h) {
                EXPECT_EQ(h.candidate_ids_size(), 0);
                EXPECT_EQ(h.uuid(), kPathUuid);
                EXPECT_EQ(h.body_size(), 9u);
            }),
        make_row<Header>(
            "header_device", std::nullopt,
            [](Header& h) {
                // The ids are stored in the element form of this helper and not as plain numbers,
                // so they must be read back with its counterpart, as the checker does. The order
                // counts too, since the last entry has a meaning of its own.
                h.add_candidate_ids(vq_p2p::u32_to_le_element(3));
                h.add_candidate_ids(vq_p2p::u32_to_le_element(7));
                h.set_uuid(kPathUuid);
                h.set_body_size(40);
            },
            [](const Header& h) {
                ASSERT_EQ(h.candidate_ids_size(), 2);
                // The key of the answered candidate is the last entry's.
                EXPECT_EQ(vq_p2p::u32_from_le_element(h.candidate_ids(1)), 7u);
                EXPECT_EQ(h.uuid(), kPathUuid);
                EXPECT_EQ(h.body_size(), 40u);
            }),
        make_row<Header>(
            "header_empty", "", [](Header&) {},
            [](const Header& h) {
                EXPECT_EQ(h.candidate_ids_size(), 0);
                EXPECT_EQ(h.uuid(), "");
                EXPECT_EQ(h.body_size(), 0u);
            }),
        make_row<client_device::Heartbeat>("heartbeat", "", [](client_device::Heartbeat&) {},
                                           [](const client_device::Heartbeat&) {}),
        make_row<D2C>(
            "d2c_null", "0A 0A 0A 08 31 30 2E 30 2E 30 2E 32", [](D2C& m) { m.mutable_null()->set_ip("10.0.0.2"); },
            [](const D2C& m) {
                // The case is checked before the body, because reading a body that is not the
                // chosen one yields an empty default message and would only show up as a wrong
                // address.
                ASSERT_EQ(m.body_case(), D2C::kNull);
                EXPECT_EQ(m.null().ip(), "10.0.0.2");
            }),
        make_row<D2C>(
            "d2c_syn_ack", "12 0D 0A 04 68 74 74 70 0A 05 68 74 74 70 73",
            [](D2C& m) {
                // The first call selects the body and the second returns the same one, so both
                // names end up in one list. Its length 0D is 13: "http" takes 4 + 2 bytes and
                // "https" 5 + 2, each with a tag and a length.
                m.mutable_syn_ack()->add_support_protocol("http");
                m.mutable_syn_ack()->add_support_protocol("https");
            },
            [](const D2C& m) {
                ASSERT_EQ(m.body_case(), D2C::kSynAck);
                EXPECT_EQ(path_list(m.syn_ack().support_protocol()), (strings{"http", "https"}));
            }),
        make_row<D2C>(
            "d2c_heartbeat", "1A 00", [](D2C& m) { m.mutable_heartbeat(); },
            [](const D2C& m) { EXPECT_EQ(m.body_case(), D2C::kHeartbeat); }),
        make_row<C2D>(
            "c2d_syn", "0A 0E 0A 0C 31 39 32 2E 31 36 38 2E 31 2E 31 30",
            [](C2D& m) { m.mutable_syn()->set_ip("192.168.1.10"); },
            [](const C2D& m) {
                ASSERT_EQ(m.body_case(), C2D::kSyn);
                EXPECT_EQ(m.syn().ip(), "192.168.1.10");
            }),
        make_row<C2D>(
            "c2d_syn_ipv6", std::nullopt, [](C2D& m) { m.mutable_syn()->set_ip("fe80::1"); },
            [](const C2D& m) {
                // The address is a text, so an IPv6 address travels in the same field as an IPv4
                // one and needs no case of its own.
                ASSERT_EQ(m.body_case(), C2D::kSyn);
                EXPECT_EQ(m.syn().ip(), "fe80::1");
            }),
        make_row<C2D>("c2d_ack", "12 00", [](C2D& m) { m.mutable_ack(); }, c2d_is(C2D::kAck)),
        make_row<C2D>("c2d_heartbeat", "1A 00", [](C2D& m) { m.mutable_heartbeat(); }, c2d_is(C2D::kHeartbeat)),
        make_row<C2D>(
            "c2d_protocol", "22 07 0A 05 68 74 74 70 73", [](C2D& m) { m.mutable_protocol()->set_protocol("https"); },
            [](const C2D& m) {
                // The body is field 4 (tag 22) with seven bytes inside: tag, length 5 and "https".
                ASSERT_EQ(m.body_case(), C2D::kProtocol);
                EXPECT_EQ(m.protocol().protocol(), "https");
            }),
        // No body set: no bytes at all.
        make_row<C2D>("c2d_empty", "", [](C2D&) {}, c2d_is(C2D::BODY_NOT_SET)),
        make_row<C2D::PtcpSyn>(
            "ptcp_syn", "0A 0A 9A 01 70 75 6E 63 68 2D FF FE", [](C2D::PtcpSyn& m) { m.set_uuid(kPathUuid); },
            [](const C2D::PtcpSyn& m) { EXPECT_EQ(m.uuid(), kPathUuid); }),
    };
    v0wire::check_package("client_device", rows);
}

// Texts must be UTF-8 on both ends; bytes fields carry anything.
TEST(V0PathMessages, StringFieldsRefuseBytesThatAreNotUtf8)
{
    // 0A 03 opens the Null body with three bytes, and 0A 01 FF is its `ip` with the single byte
    // FF, which never occurs in valid UTF-8. The bad text sits one level down, and the parse of
    // the outer message must fail all the same.
    const std::string bad_text = v0wire::from_hex("0A 03 0A 01 FF");  // Null.ip = FF
    client_device::Device2Client d2c;
    EXPECT_FALSE(d2c.ParseFromString(bad_text));
    iot_punch::PunchRep rep;
    EXPECT_FALSE(rep.ParseFromString(v0wire::from_hex("12 01 FF")));  // uuid is a text here
    iot_turn::TurnInfo info;
    // The same three bytes that PunchRep refuses, so the result depends only on how field 2 is
    // declared. Changing a uuid between string and bytes leaves the encoding of plain text alone
    // but changes which input is accepted.
    EXPECT_TRUE(info.ParseFromString(v0wire::from_hex("12 01 FF")));  // and bytes there
    EXPECT_EQ(info.uuid(), std::string(1, '\xff'));
    client_device::Header header;
    EXPECT_TRUE(header.ParseFromString(v0wire::from_hex("12 01 FF")));
}

// The names come from the package and nesting in the .proto files, joined with dots where C++ uses
// "::". Renaming or moving a message fails here even when its bytes stay the same, which the
// tables above would not show.
TEST(V0PathMessages, RuntimeTypeNames)
{
    // The pairs hold std::string, so each name is kept after the temporary message that reported
    // it has been destroyed.
    const std::pair<std::string, std::string> names[] = {
        {iot_turn::Client2Iot().GetTypeName(), "iot_turn.Client2Iot"},
        {iot_turn::Client2Iot::TurnReq().GetTypeName(), "iot_turn.Client2Iot.TurnReq"},
        {iot_turn::Iot2Client().GetTypeName(), "iot_turn.Iot2Client"},
        {iot_turn::TurnInfo().GetTypeName(), "iot_turn.TurnInfo"},
        {iot_turn::TurnInfo::ServerList().GetTypeName(), "iot_turn.TurnInfo.ServerList"},
        {iot_turn::ReportLog().GetTypeName(), "iot_turn.ReportLog"},
        {iot_punch::Client2Iot().GetTypeName(), "iot_punch.Client2Iot"},
        {iot_punch::Client2Iot::PunchReq().GetTypeName(), "iot_punch.Client2Iot.PunchReq"},
        {iot_punch::Iot2Client().GetTypeName(), "iot_punch.Iot2Client"},
        {iot_punch::Candidate().GetTypeName(), "iot_punch.Candidate"},
        {iot_punch::Candidate::Endpoint().GetTypeName(), "iot_punch.Candidate.Endpoint"},
        {iot_punch::PunchRep().GetTypeName(), "iot_punch.PunchRep"},
        {iot_punch::PunchRep::Stun().GetTypeName(), "iot_punch.PunchRep.Stun"},
        {iot_punch::PunchRep::Stun::Host().GetTypeName(), "iot_punch.PunchRep.Stun.Host"},
        {iot_punch::CandRep().GetTypeName(), "iot_punch.CandRep"},
        {iot_punch::PunchState().GetTypeName(), "iot_punch.PunchState"},
        {iot_punch::Attach().GetTypeName(), "iot_punch.Attach"},
        {client_device::Header().GetTypeName(), "client_device.Header"},
        {client_device::Heartbeat().GetTypeName(), "client_device.Heartbeat"},
        {client_device::Device2Client().GetTypeName(), "client_device.Device2Client"},
        {client_device::Device2Client::Null().GetTypeName(), "client_device.Device2Client.Null"},
        {client_device::Device2Client::SynAck().GetTypeName(), "client_device.Device2Client.SynAck"},
        {client_device::Client2Device().GetTypeName(), "client_device.Client2Device"},
        {client_device::Client2Device::PtcpSyn().GetTypeName(), "client_device.Client2Device.PtcpSyn"},
        {client_device::Client2Device::Syn().GetTypeName(), "client_device.Client2Device.Syn"},
        {client_device::Client2Device::Ack().GetTypeName(), "client_device.Client2Device.Ack"},
        {client_device::Client2Device::Protocol().GetTypeName(), "client_device.Client2Device.Protocol"},
    };
    // EXPECT lets the loop run on, so a renamed package shows every affected type in one run.
    for (const auto& [actual, expected] : names)
        EXPECT_EQ(actual, expected);
}

}  // namespace
