// The first-generation message families, one table per package, checked against the
// messages' byte examples and against the test peers' codec and protoc (v0_wire_table.h).

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "v0/multicast_request.h"
#include "v0/proto/client_iot.pb.h"
#include "v0/proto/client_stun.pb.h"
#include "v0/proto/client_turn.pb.h"
#include "v0/proto/iot.pb.h"
#include "v0/proto/multicast_iot.pb.h"
#include "v0/proto_fields.h"
#include "v0_wire_table.h"

using v0wire::make_row;
using v0wire::row;

namespace {

// Test values shared with the peers' tables: byte fields that are not UTF-8.
const std::string kUuid = std::string("\x9a\x01", 2) + "punch-" + "\xff\xfe";
// The explicit length keeps the leading zero byte: without it the literal would end at once and
// leave only "stun" and 0x80. With it the value has 3 + 4 + 1 = 8 bytes, and the lone 0x80 is not
// valid UTF-8.
const std::string kPunchData = std::string("\x00\x01\x02", 3) + "stun" + "\x80";
// 16 bytes: 3 + 12 + 1. The final zero byte is appended as a counted string, because a zero
// written at the end of a plain literal would be lost in the conversion to std::string.
const std::string kCipher = std::string("\x07\xee\x10", 3) + "sealed-reply" + std::string(1, '\0');
const std::string kDeviceId = "ABCdev0042";
// Four different bytes, so a wrong byte order shows: as a little-endian head element it is 78 56
// 34 12.
const std::uint32_t kSessionNumber = 0x12345678;

// Gives the 32 raw digest bytes, not their hex text; the multicast messages carry the hash in this
// form.
std::string sha256(const std::string& text)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // The size is passed because a digest may contain zero bytes, at which a conversion from a C
    // string would stop.
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// A fixed 32-byte salt computed from the index: 0B, 30, 55 and so on, wrapping at 256 (i = 7 gives
// 270, stored as 0E). Each call gives the same bytes, so the expected hex, the builder and the
// check can each call it and still agree. A random salt would break the fixed byte examples.
std::string salt()
{
    std::string s;
    for (int i = 0; i < 32; ++i)
        s.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
    return s;
}

// Copies a repeated string or bytes field into a vector, so that one EXPECT_EQ compares count,
// order and content together.
template <typename Repeated>
std::vector<std::string> list(const Repeated& r)
{
    return std::vector<std::string>(r.begin(), r.end());
}

using strings = std::vector<std::string>;

// The header's fields as the examples show them: 0A is an index element, 12 the `to` text, 18 the
// type and 20 the body length. Scalars left at zero take no bytes, so the heartbeat header is
// nothing but its `to` field.
TEST(V0Messages, IotHeaderTable)
{
    // A row holds a name, the expected bytes as hex, a function that fills the message and one
    // that checks it. std::nullopt means the row states no byte example; that differs from "",
    // which states that the message encodes to zero bytes.
    std::vector<row> rows = {
        make_row<iot::header>(
            "header_heartbeat", "12 03 69 6F 74", [](iot::header& h) { h.set_to("iot"); },
            [](const iot::header& h) {
                EXPECT_EQ(h.index_size(), 0);
                EXPECT_EQ(h.to(), "iot");
                // The type was not set and is absent from the bytes, so it reads as the default 0.
                EXPECT_EQ(h.type(), 0u);
                EXPECT_EQ(h.body_len(), 0u);
            }),
        make_row<iot::header>(
            "header_config", "12 03 69 6F 74 18 03",
            [](iot::header& h) {
                h.set_to("iot");
                h.set_type(client_iot::CONFIG);
            },
            [](const iot::header& h) {
                EXPECT_EQ(h.to(), "iot");
                EXPECT_EQ(h.type(), 3u);
                EXPECT_EQ(h.body_len(), 0u);
            }),
        make_row<iot::header>(
            "header_online_query", "0A 04 07 00 00 00 12 03 69 6F 74 18 01 20 1A",
            [](iot::header& h) {
                // An index is a bytes element with the number in four little-endian bytes, not a
                // varint: 7 becomes 07 00 00 00 behind the tag and length 0A 04.
                h.add_index(vq_p2p::u32_to_le_element(7));
                h.set_to("iot");
                h.set_type(client_iot::DEV_ONLINE_LIST);
                h.set_body_len(26);
            },
            [](const iot::header& h) {
                // ASSERT rather than EXPECT: index(0) on an empty list would be out of range, so
                // the check has to end here if the count is wrong.
                ASSERT_EQ(h.index_size(), 1);
                EXPECT_EQ(vq_p2p::u32_from_le_element(h.index(0)), 7u);
                EXPECT_EQ(h.type(), 1u);
                EXPECT_EQ(h.body_len(), 26u);
            }),
        make_row<iot::header>(
            "header_turn_request", std::nullopt,
            [](iot::header& h) {
                h.add_index(vq_p2p::u32_to_le_element(0xFFFFFFFF));
                h.set_to("turn");
                // 300 is above 127, so the length no longer fits one varint byte and is written as
                // AC 02.
                h.set_body_len(300);
            },
            [](const iot::header& h) {
                ASSERT_EQ(h.index_size(), 1);
                EXPECT_EQ(vq_p2p::u32_from_le_element(h.index(0)), 0xFFFFFFFFu);
                EXPECT_EQ(h.to(), "turn");
                EXPECT_EQ(h.type(), 0u);
                EXPECT_EQ(h.body_len(), 300u);
            }),
        make_row<iot::header>(
            "header_punch_state", std::nullopt,
            [](iot::header& h) {
                h.set_to("punch");
                // A bare number is accepted because the header's type is an integer field, not one
                // of enum type; the other rows pass client_iot constants, which convert to it.
                h.set_type(2);
                // The largest 24-bit value. Its varint takes four bytes, FF FF FF 07: three groups
                // of seven bits and the three bits left over.
                h.set_body_len(0xFFFFFF);
            },
            [](const iot::header& h) {
                EXPECT_EQ(h.index_size(), 0);
                EXPECT_EQ(h.to(), "punch");
                EXPECT_EQ(h.type(), 2u);
                EXPECT_EQ(h.body_len(), 0xFFFFFFu);
            }),
        make_row<iot::Heartbeat>(
            "heartbeat_value", "08 09", [](iot::Heartbeat& m) { m.set_value(9); },
            [](const iot::Heartbeat& m) { EXPECT_EQ(m.value(), 9u); }),
    };
    v0wire::check_package("iot", rows);
}

// Covers both directions of the IoT exchange, then the enum whose values go into the header's
// type. The two Hello types are separate messages with the same kind of sid field, so each has its
// own rows.
TEST(V0Messages, ClientIotTable)
{
    using Hello = client_iot::Client2Iot::Hello;
    using Query = client_iot::Client2Iot::DevOnlineList;
    using DevInfo = client_iot::Client2Iot::DevInfo;
    using Cancel = client_iot::Client2Iot::CancleDevOnlineNotify;
    using ServerHello = client_iot::Iot2Client::Hello;
    using Online = client_iot::Iot2Client::DevOnlineList;
    using Config = client_iot::Iot2Client::Config;
    // Builds the check for one sid. The inner function must copy sid: it is called after sid_is
    // has returned, when a reference to the parameter would dangle.
    const auto sid_is = [](std::uint32_t sid) {
        return [sid](const Hello& m) { EXPECT_EQ(m.sid(), sid); };
    };
    // The Hello rows take sid through its range: 5 is one byte after the tag, 0 is omitted so the
    // message is empty, and 0xFFFFFFFF needs five varint bytes, four with seven bits each and 0F
    // for the last four bits.
    std::vector<row> rows = {
        make_row<Hello>("c2i_hello_5", "08 05", [](Hello& m) { m.set_sid(5); }, sid_is(5)),
        make_row<Hello>("c2i_hello_0", "", [](Hello& m) { m.set_sid(0); }, sid_is(0)),
        make_row<Hello>("c2i_hello_max", "08 FF FF FF FF 0F", [](Hello& m) { m.set_sid(0xFFFFFFFF); },
                        sid_is(0xFFFFFFFF)),
        make_row<Query>(
            "c2i_dev_online_list_ab", "0A 02 61 62 12 02 61 62",
            [](Query& m) {
                // The same id goes into both lists, so only the tags 0A and 12 tell the two fields
                // apart in the bytes.
                m.add_iotid("ab");
                m.add_notify_iotid("ab");
            },
            [](const Query& m) {
                EXPECT_EQ(list(m.iotid()), strings{"ab"});
                EXPECT_EQ(list(m.notify_iotid()), strings{"ab"});
            }),
        make_row<DevInfo>(
            "c2i_dev_info", std::nullopt,
            [](DevInfo& m) {
                m.add_iotid("ab");
                m.add_iotid(kDeviceId);
            },
            [](const DevInfo& m) { EXPECT_EQ(list(m.iotid()), (strings{"ab", kDeviceId})); }),
        make_row<Cancel>(
            "c2i_cancel_notify", std::nullopt, [](Cancel& m) { m.add_iotid(kDeviceId); },
            [](const Cancel& m) { EXPECT_EQ(list(m.iotid()), strings{kDeviceId}); }),
        make_row<ServerHello>(
            "i2c_hello", "08 AC 02", [](ServerHello& m) { m.set_sid(300); },
            [](const ServerHello& m) { EXPECT_EQ(m.sid(), 300u); }),
        make_row<Online>(
            "i2c_dev_online_list", std::nullopt,
            [](Online& m) {
                m.add_online("a1");
                m.add_online("a1");
                m.add_offline("a1");
                m.add_offline("b2");
                m.add_no_iotid("zz");
            },
            [](const Online& m) {
                // Duplicates and an id in both lists keep every element, in order.
                EXPECT_EQ(list(m.online()), (strings{"a1", "a1"}));
                // The extra parentheses are needed: the preprocessor does not treat braces as
                // grouping, so the comma inside strings{...} would otherwise split the macro's
                // argument.
                EXPECT_EQ(list(m.offline()), (strings{"a1", "b2"}));
                EXPECT_EQ(list(m.no_iotid()), strings{"zz"});
            }),
        make_row<Config>(
            "i2c_config", std::nullopt,
            [](Config& m) {
                // mutable_connection creates the submessage, marks it present and returns a
                // pointer that `m` keeps owning.
                auto* c = m.mutable_connection();
                c->set_param1(1);
                c->set_param2(2);
                c->set_param3(3);
                c->set_param4(4);
                c->set_param5(0xFFFFFFFF);
                m.set_punch_time(1500);
            },
            [](const Config& m) {
                // Presence comes first, because connection() on a message without one returns a
                // default instance and the following checks would only report misleading zeros.
                ASSERT_TRUE(m.has_connection());
                EXPECT_EQ(m.connection().param1(), 1u);
                EXPECT_EQ(m.connection().param2(), 2u);
                EXPECT_EQ(m.connection().param3(), 3u);
                EXPECT_EQ(m.connection().param4(), 4u);
                EXPECT_EQ(m.connection().param5(), 0xFFFFFFFFu);
                EXPECT_EQ(m.punch_time(), 1500u);
            }),
        make_row<Config>(
            "i2c_config_connection_only", "0A 02 18 07",
            [](Config& m) { m.mutable_connection()->set_param3(7); },
            [](const Config& m) {
                ASSERT_TRUE(m.has_connection());
                // In 0A 02 18 07 the outer field holds two bytes, 18 07, which are param3 = 7. The
                // parameters left at zero take no space.
                EXPECT_EQ(m.connection().param3(), 7u);
                EXPECT_EQ(m.punch_time(), 0u);
            }),
        make_row<Config>(
            "i2c_config_empty_connection", "0A 00", [](Config& m) { m.mutable_connection(); },
            [](const Config& m) {
                // A submessage keeps its presence even when it is empty: 0A 00 is a connection of
                // length zero. punch_time has no such trace, so its 0 may equally mean that it was
                // never set.
                EXPECT_TRUE(m.has_connection());
                EXPECT_EQ(m.punch_time(), 0u);
            }),
    };
    v0wire::check_package("client_iot", rows);

    // The enum of the header's message kinds.
    for (int v = 0; v <= 4; ++v)
        EXPECT_TRUE(client_iot::type_IsValid(v)) << v;
    // The values run from 0 to 4 without a gap; 5 and -1 are the nearest numbers outside. A new
    // enum value 5 would have to change this check and the type_Name(5) check below.
    EXPECT_FALSE(client_iot::type_IsValid(5));
    EXPECT_FALSE(client_iot::type_IsValid(-1));
    EXPECT_EQ(client_iot::type_Name(client_iot::CANCLE_DEV_ONLINE_NOTIFY), "CANCLE_DEV_ONLINE_NOTIFY");
    EXPECT_EQ(client_iot::type_Name(4), "HELLO");
    // A number outside the enum gives an empty name rather than an error, so a caller that prints
    // names has to allow for "".
    EXPECT_EQ(client_iot::type_Name(5), "");
    EXPECT_EQ(client_iot::type_Name(-1), "");
    // Starts at a value other than the expected one, so a parse that returned true without storing
    // its result would be noticed.
    client_iot::type parsed = client_iot::HEARTBEAT;
    EXPECT_TRUE(client_iot::type_Parse("DEV_ONLINE_LIST", &parsed));
    EXPECT_EQ(parsed, client_iot::DEV_ONLINE_LIST);
    // Names are matched with their exact case.
    EXPECT_FALSE(client_iot::type_Parse("dev_online_list", &parsed));
}

// Besides the message bytes, these rows check the two small binary forms carried inside bytes
// fields: the little-endian index and the six-byte candidate address. The client's and the
// server's messages each choose their body through a oneof.
TEST(V0Messages, ClientStunTable)
{
    using Header = client_stun::Header;
    using C2S = client_stun::Client2Stun;
    using S2C = client_stun::Stun2Client;
    const std::string addr_8080("\xC0\xA8\x01\x0A\x90\x1F", 6);
    // The same address with the port bytes exchanged: 1F 90 is 0x901F = 36895. A reader using the
    // other byte order would swap the results of these two addresses.
    const std::string addr_36895("\xC0\xA8\x01\x0A\x1F\x90", 6);
    std::vector<row> rows = {
        make_row<Header>(
            "header_body_len_7", "10 07", [](Header& h) { h.set_body_len(7); },
            [](const Header& h) {
                EXPECT_EQ(h.index_size(), 0);
                EXPECT_EQ(h.body_len(), 7u);
            }),
        make_row<Header>(
            "header_empty", "", [](Header& h) { h.set_body_len(0); },
            [](const Header& h) {
                EXPECT_EQ(h.index_size(), 0);
                EXPECT_EQ(h.body_len(), 0u);
            }),
        make_row<Header>(
            "header_two_indexes", "0A 04 01 00 00 00 0A 04 05 00 00 00 10 28",
            [](Header& h) {
                h.add_index(vq_p2p::u32_to_le_element(1));
                // Adding an index appends and does not replace, so both elements are written in
                // the order added, each with its own 0A 04 prefix.
                h.add_index(vq_p2p::u32_to_le_element(5));
                h.set_body_len(40);
            },
            [](const Header& h) {
                ASSERT_EQ(h.index_size(), 2);  // the receiver takes the last one
                EXPECT_EQ(vq_p2p::u32_from_le_element(h.index(1)), 5u);
                EXPECT_EQ(h.body_len(), 40u);
            }),
        make_row<Header>(
            "header_short_index", "0A 01 07", [](Header& h) { h.add_index(std::string(1, '\x07')); },
            [](const Header& h) {
                ASSERT_EQ(h.index_size(), 1);
                // An element shorter than four bytes is still read, the missing high bytes
                // counting as zero: the single byte 07 gives 7.
                EXPECT_EQ(vq_p2p::u32_from_le_element(h.index(0)), 7u);
            }),
        make_row<C2S>(
            "c2s_candidate", std::nullopt,
            [](C2S& m) {
                // Both calls return the same submessage, so the second adds to the first. Calling
                // mutable_ack on this message instead would drop the candidate, since a oneof
                // holds one member at a time.
                m.mutable_candidate()->set_uuid(kUuid);
                m.mutable_candidate()->set_punch_data(kPunchData);
            },
            [](const C2S& m) {
                // The case has to be checked before the fields: the getter of a member that is not
                // selected returns an empty default instance instead of failing.
                ASSERT_EQ(m.body_case(), C2S::kCandidate);
                EXPECT_EQ(m.candidate().uuid(), kUuid);
                EXPECT_EQ(m.candidate().punch_data(), kPunchData);
            }),
        make_row<C2S>(
            "c2s_ack", std::nullopt,
            [](C2S& m) {
                m.mutable_ack()->set_uuid(kUuid);
                m.mutable_ack()->set_punch_data(kPunchData);
            },
            [](const C2S& m) {
                ASSERT_EQ(m.body_case(), C2S::kAck);
                EXPECT_EQ(m.ack().uuid(), kUuid);
                EXPECT_EQ(m.ack().punch_data(), kPunchData);
            }),
        make_row<S2C>(
            "s2c_candidate", std::nullopt,
            [&](S2C& m) {
                // The rows that use the address strings capture them by reference, so the strings
                // have to be declared before the rows and live until check_package has returned.
                auto* c = m.mutable_candidate();
                c->set_uuid(kUuid);
                c->add_address(addr_8080);
                c->add_address(addr_36895);
                // An empty element of a repeated field is still written, as a tag with length 0,
                // so the receiver counts three addresses. A single bytes field left empty outside
                // a oneof would vanish.
                c->add_address("");
            },
            [&](const S2C& m) {
                ASSERT_EQ(m.body_case(), S2C::kCandidate);
                EXPECT_EQ(m.candidate().uuid(), kUuid);
                ASSERT_EQ(m.candidate().address_size(), 3);
                EXPECT_EQ(m.candidate().address(0), addr_8080);
                vq_p2p::candidate_address a;
                ASSERT_TRUE(vq_p2p::read_candidate_address(m.candidate().address(0), a));
                EXPECT_EQ(a.ip_text(), "192.168.1.10");
                EXPECT_EQ(a.port, 8080);
                ASSERT_TRUE(vq_p2p::read_candidate_address(m.candidate().address(1), a));
                EXPECT_EQ(a.ip_text(), "192.168.1.10");
                EXPECT_EQ(a.port, 36895);
                // An empty address is refused through the return value; the message that carries
                // it stays valid and its other addresses can still be used.
                EXPECT_FALSE(vq_p2p::read_candidate_address(m.candidate().address(2), a));
            }),
        make_row<S2C>(
            "s2c_ack_empty", "12 00", [](S2C& m) { m.mutable_ack(); },
            [](const S2C& m) {
                // An acknowledgement with nothing in it still selects the oneof member: 12 00
                // carries that choice, while uuid and success fall back to their defaults.
                ASSERT_EQ(m.body_case(), S2C::kAck);
                EXPECT_EQ(m.ack().uuid(), "");
                EXPECT_FALSE(m.ack().success());
            }),
        make_row<S2C>(
            // The client's own acknowledgement of a STUN reply.
            "s2c_ack_success", "12 0E 0A 0A 9A 01 70 75 6E 63 68 2D FF FE 10 01",
            [](S2C& m) {
                // The length 0E is 14: 2 + 10 for the uuid with its tag and length, and 2 for
                // success (10 01).
                m.mutable_ack()->set_uuid(kUuid);
                m.mutable_ack()->set_success(true);
            },
            [](const S2C& m) {
                ASSERT_EQ(m.body_case(), S2C::kAck);
                EXPECT_EQ(m.ack().uuid(), kUuid);
                EXPECT_TRUE(m.ack().success());
            }),
        make_row<S2C>(
            "s2c_no_body", "", [](S2C&) {},
            [](const S2C& m) { EXPECT_EQ(m.body_case(), S2C::BODY_NOT_SET); }),
    };
    v0wire::check_package("client_stun", rows);

    // The client's acknowledgement read as the announcement message shows `ack` with the
    // uuid: the peers may read it either way.
    C2S as_c2s;
    // `ack` has the same field number in both messages, and so does the uuid inside it. The
    // trailing 10 01, success in the message that was written, does not make this parse fail; only
    // the case and the uuid are compared afterwards.
    ASSERT_TRUE(as_c2s.ParseFromString(v0wire::from_hex("12 0E 0A 0A 9A 01 70 75 6E 63 68 2D FF FE 10 01")));
    ASSERT_EQ(as_c2s.body_case(), C2S::kAck);
    EXPECT_EQ(as_c2s.ack().uuid(), kUuid);
}

// In both directions `header` is independent of the oneof body: a message may carry either one,
// both or neither. The rows therefore check has_header and body_case separately.
TEST(V0Messages, ClientTurnTable)
{
    using C2T = client_turn::Client2Turn;
    using T2C = client_turn::Turn2Client;
    std::vector<row> rows = {
        make_row<C2T>(
            "c2t_syn", "1A 00", [](C2T& m) { m.mutable_syn(); },
            [](const C2T& m) {
                // syn has no content here, so the choice of the oneof member is the whole message:
                // 1A 00.
                EXPECT_EQ(m.body_case(), C2T::kSyn);
                EXPECT_FALSE(m.has_header());
            }),
        make_row<C2T>(
            "c2t_ack_http", "22 06 0A 04 68 74 74 70",
            [](C2T& m) { m.mutable_ack()->set_protocol("http"); },
            [](const C2T& m) {
                ASSERT_EQ(m.body_case(), C2T::kAck);
                EXPECT_EQ(m.ack().protocol(), "http");
            }),
        make_row<C2T>(
            "c2t_pair", "12 04 0A 02 41 42",
            [](C2T& m) {
                m.mutable_pair()->set_p2pid("AB");
                // Setting an empty ticket writes nothing: the pair's length 04 covers only 0A 02
                // 41 42. The receiver cannot tell an empty ticket from one that was not set.
                m.mutable_pair()->set_ticket("");
            },
            [](const C2T& m) {
                ASSERT_EQ(m.body_case(), C2T::kPair);
                EXPECT_EQ(m.pair().p2pid(), "AB");
                EXPECT_EQ(m.pair().ticket(), "");
            }),
        make_row<C2T>(
            "c2t_pair_ticket", "12 08 0A 02 41 42 12 02 01 02",
            [](C2T& m) {
                m.mutable_pair()->set_p2pid("AB");
                // With a ticket the inner length grows from 4 to 8: two bytes of tag and length
                // and the two ticket bytes.
                m.mutable_pair()->set_ticket(std::string("\x01\x02", 2));
            },
            [](const C2T& m) {
                ASSERT_EQ(m.body_case(), C2T::kPair);
                EXPECT_EQ(m.pair().p2pid(), "AB");
                EXPECT_EQ(m.pair().ticket(), std::string("\x01\x02", 2));
            }),
        make_row<C2T>(
            "c2t_pair_device", std::nullopt,
            [](C2T& m) {
                m.mutable_pair()->set_p2pid(kDeviceId);
                // The ticket is a bytes field and has to carry values such as FF FE, which are not
                // valid UTF-8, unchanged.
                m.mutable_pair()->set_ticket(kUuid);
            },
            [](const C2T& m) {
                ASSERT_EQ(m.body_case(), C2T::kPair);
                EXPECT_EQ(m.pair().p2pid(), kDeviceId);
                EXPECT_EQ(m.pair().ticket(), kUuid);
            }),
        make_row<C2T>(
            // `header` is a field of its own beside the oneof, written first.
            "c2t_header_and_ack", "0A 06 0A 04 01 00 00 00 22 07 0A 05 6D 65 64 69 61",
            [](C2T& m) {
                // The header nests one level deeper than the index itself: 0A 06 opens the header,
                // and its six bytes are the element's 0A 04 and the four bytes of the number 1.
                m.mutable_header()->add_index(vq_p2p::u32_to_le_element(1));
                m.mutable_ack()->set_protocol("media");
            },
            [](const C2T& m) {
                ASSERT_TRUE(m.has_header());
                ASSERT_EQ(m.header().index_size(), 1);
                EXPECT_EQ(vq_p2p::u32_from_le_element(m.header().index(0)), 1u);
                ASSERT_EQ(m.body_case(), C2T::kAck);
                EXPECT_EQ(m.ack().protocol(), "media");
            }),
        make_row<T2C>(
            "t2c_pair", "12 00", [](T2C& m) { m.mutable_pair(); },
            [](const T2C& m) {
                EXPECT_EQ(m.body_case(), T2C::kPair);
                EXPECT_FALSE(m.has_header());
            }),
        make_row<T2C>(
            "t2c_syn_ack", "1A 0D 0A 04 68 74 74 70 0A 05 6D 65 64 69 61",
            [](T2C& m) {
                // Each protocol is an element of its own inside syn_ack: (2 + 4) + (2 + 5) = 13,
                // the length 0D.
                m.mutable_syn_ack()->add_support_protocol("http");
                m.mutable_syn_ack()->add_support_protocol("media");
            },
            [](const T2C& m) {
                ASSERT_EQ(m.body_case(), T2C::kSynAck);
                EXPECT_EQ(list(m.syn_ack().support_protocol()), (strings{"http", "media"}));
            }),
        make_row<T2C>(
            "t2c_header_only", "0A 00", [](T2C& m) { m.mutable_header(); },
            [](const T2C& m) {
                EXPECT_TRUE(m.has_header());
                // Creating the header does not select a body, so a receiver has to handle a
                // message whose case is BODY_NOT_SET.
                EXPECT_EQ(m.body_case(), T2C::BODY_NOT_SET);
            }),
        make_row<T2C>(
            "t2c_header_and_syn_ack", std::nullopt,
            [](T2C& m) {
                m.mutable_header()->add_index(std::string(1, '\xff'));
                // Each pass gets the same syn_ack and appends to it. The empty name in the middle
                // has to keep its place, so that "http" stays the third element.
                for (const char* p : {"https", "", "http"})
                    m.mutable_syn_ack()->add_support_protocol(p);
            },
            [](const T2C& m) {
                ASSERT_TRUE(m.has_header());
                EXPECT_EQ(list(m.header().index()), strings{std::string(1, '\xff')});
                ASSERT_EQ(m.body_case(), T2C::kSynAck);
                EXPECT_EQ(list(m.syn_ack().support_protocol()), (strings{"https", "", "http"}));
            }),
    };
    v0wire::check_package("client_turn", rows);
}

// Requests and replies share a two-element head, the session number and then the device digest,
// and differ in the oneof that follows. DecReply is a message of its own, with a list of devices
// and their ports.
TEST(V0Messages, MulticastIotTable)
{
    using Msg = multicast_iot::MulticastIot;
    using Reply = multicast_iot::DecReply;
    const std::string digest = sha256(kDeviceId);
    // The keep-alive request has the layout of a request for a device; the hash of a fixed text
    // stands where the device id's hash would be.
    const std::string keep_alive = sha256(vq_p2p::multicast_keep_alive_text);
    // Layout of a request for one id: head element 0 (0A 04 + session number), head
    // element 1 (0A 20 + digest), then 12 44 with 0A 20 + salt and 12 20 + digest.
    const auto request_hex = [&](const std::string& session, const std::string& d) {
        // The length 44 is 68: 2 + 32 for the salt and 2 + 32 for the digest. `session` must not
        // contain a zero byte when it is passed as a literal: 01 00 00 00 would arrive as one byte
        // while the length before it still said 4.
        return v0wire::ToHex(std::string("\x0A\x04", 2) + session + "\x0A\x20" + d + "\x12\x44" +
                              "\x0A\x20" + salt() + "\x12\x20" + d);
    };
    const auto request_check = [&](std::uint32_t session, const std::string& d) {
        // Both values are copied into the returned check, which runs after request_check has
        // returned.
        return [session, d](const Msg& m) {
            ASSERT_EQ(m.head_size(), 2);
            EXPECT_EQ(vq_p2p::u32_from_le_element(m.head(0)), session);
            EXPECT_EQ(m.head(1), d);
            ASSERT_EQ(m.msg_case(), Msg::kRequest);
            EXPECT_EQ(m.request().salt(), salt());
            // The digest stands twice in a request, as the second head element and as hash_iot in
            // the body, and the two have to be equal.
            EXPECT_EQ(m.request().hash_iot(), d);
        };
    };
    const auto reply_check = [&](const std::string& cipher) {
        // `cipher` has to be copied: for reply_check("") the parameter is bound to a temporary
        // string that is gone once the row has been built.
        return [cipher, digest](const Msg& m) {
            ASSERT_EQ(m.head_size(), 2);
            EXPECT_EQ(vq_p2p::u32_from_le_element(m.head(0)), kSessionNumber);
            EXPECT_EQ(m.head(1), digest);
            ASSERT_EQ(m.msg_case(), Msg::kReply);
            EXPECT_EQ(m.reply(), cipher);
        };
    };
    std::vector<row> rows = {
        make_row<Msg>(
            "request_one_id", request_hex("\x78\x56\x34\x12", digest),
            [&](Msg& m) { vq_p2p::fill_multicast_request(m, kSessionNumber, digest, salt()); },
            request_check(kSessionNumber, digest)),
        make_row<Msg>(
            "request_keep_alive", request_hex("\xFF\xFF\xFF\xFF", keep_alive),
            [&](Msg& m) {
                // The keep-alive session number is the largest 32-bit value, so its head element
                // is FF FF FF FF.
                vq_p2p::fill_multicast_request(m, vq_p2p::multicast_keep_alive_session, keep_alive,
                                               salt());
            },
            request_check(0xFFFFFFFF, keep_alive)),
        make_row<Msg>(
            "reply", std::nullopt,
            [&](Msg& m) {
                m.add_head(vq_p2p::u32_to_le_element(kSessionNumber));
                m.add_head(digest);
                m.set_reply(kCipher);
            },
            reply_check(kCipher)),
        make_row<Msg>(
            "reply_empty_cipher", std::nullopt,
            [&](Msg& m) {
                m.add_head(vq_p2p::u32_to_le_element(kSessionNumber));
                m.add_head(digest);
                // An empty reply still selects its member, because a field inside a oneof keeps
                // its presence even at its default value. Outside a oneof it could not be told
                // from no reply.
                m.set_reply("");
            },
            reply_check("")),
        make_row<Reply>(
            "dec_reply", std::nullopt,
            [](Reply& m) {
                auto* d = m.add_device();
                d->set_ip("192.168.1.20");
                // Ordinary ports stand beside the edges: 65534 and 65535 at the top of the 16-bit
                // range, an entry with no protocol name, and port 0, which is the field's default.
                const std::pair<const char*, std::uint32_t> ports[] = {
                    {"http", 80}, {"media", 65534}, {"https", 65535}, {"", 81}, {"ssh", 0}};
                for (const auto& [protocol, port] : ports) {
                    auto* p = d->add_protocol_port();
                    p->set_protocol(protocol);
                    p->set_port(port);
                }
                // The second device is built without an ip. The chain leaves no pointer to its
                // port entry, so the next statement reaches it again by index, device 1 and entry
                // 0.
                m.add_device()->add_protocol_port()->set_protocol("https");
                m.mutable_device(1)->mutable_protocol_port(0)->set_port(443);
            },
            [](const Reply& m) {
                ASSERT_EQ(m.device_size(), 2);
                EXPECT_EQ(m.device(0).ip(), "192.168.1.20");
                ASSERT_EQ(m.device(0).protocol_port_size(), 5);
                EXPECT_EQ(m.device(0).protocol_port(1).protocol(), "media");
                EXPECT_EQ(m.device(0).protocol_port(1).port(), 65534u);
                EXPECT_EQ(m.device(0).protocol_port(2).port(), 65535u);
                EXPECT_EQ(m.device(0).protocol_port(3).protocol(), "");
                // Port 0 is not written, but its entry still counts: the list keeps five elements
                // and the port reads back as 0.
                EXPECT_EQ(m.device(0).protocol_port(4).port(), 0u);
                EXPECT_EQ(m.device(1).ip(), "");
                ASSERT_EQ(m.device(1).protocol_port_size(), 1);
                EXPECT_EQ(m.device(1).protocol_port(0).protocol(), "https");
                EXPECT_EQ(m.device(1).protocol_port(0).port(), 443u);
            }),
    };
    v0wire::check_package("multicast_iot", rows);

    Msg one;
    vq_p2p::fill_multicast_request(one, kSessionNumber, digest, salt());
    // 6 for the session element, 34 for the digest element and 2 + 68 for the request body make
    // 110 bytes. The size does not depend on the id's length, since only its hash is sent.
    EXPECT_EQ(one.ByteSizeLong(), 110u);
}

}  // namespace
