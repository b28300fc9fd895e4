// The proto3 rules the servers and devices rely on, as our message classes apply them.

#include <google/protobuf/stubs/logging.h>

#include <gtest/gtest.h>

#include "v0/proto/client_iot.pb.h"
#include "v0/proto/client_stun.pb.h"
#include "v0/proto/client_turn.pb.h"
#include "v0/proto/iot.pb.h"
#include "v0/proto/multicast_iot.pb.h"
#include "v0_wire_table.h"

using v0wire::from_hex;
using v0wire::ToHex;

namespace {

// EXPECT, not ASSERT, because ASSERT needs a function returning void. A failed parse is reported
// with its hex, and the caller still gets the message and goes on.
template <typename M>
M parsed(const std::string& hex)
{
    M m;
    EXPECT_TRUE(m.ParseFromString(from_hex(hex))) << hex;
    return m;
}

TEST(V0Proto3Rules, OneofTakesTheMemberThatCameLast)
{
    using S2C = client_stun::Stun2Client;
    // A tag byte is the field number times eight plus the wire type, so 0A is field 1 and 12 is
    // field 2, both length-delimited. Length 00 is an empty submessage, which is still enough to
    // select the member.
    EXPECT_EQ(parsed<S2C>("0A 00 12 00").body_case(), S2C::kAck);
    EXPECT_EQ(parsed<S2C>("12 00 0A 00").body_case(), S2C::kCandidate);
    // Field 1 arrives with a four-byte uuid, then field 2 with success = 1. Switching members
    // discards the candidate, so its uuid must not show up in the ack.
    const auto ack_after_candidate = parsed<S2C>("0A 06 0A 04 75 75 69 64 12 02 10 01");
    ASSERT_EQ(ack_after_candidate.body_case(), S2C::kAck);
    EXPECT_TRUE(ack_after_candidate.ack().success());
    EXPECT_EQ(ack_after_candidate.ack().uuid(), "");

    using T2C = client_turn::Turn2Client;
    const auto syn_ack = parsed<T2C>("12 00 1A 06 0A 04 68 74 74 70");
    ASSERT_EQ(syn_ack.body_case(), T2C::kSynAck);
    ASSERT_EQ(syn_ack.syn_ack().support_protocol_size(), 1);
    EXPECT_EQ(syn_ack.syn_ack().support_protocol(0), "http");
    EXPECT_EQ(parsed<T2C>("1A 06 0A 04 68 74 74 70 12 00").body_case(), T2C::kPair);

    // A second occurrence of the same member merges into the first.
    const auto merged = parsed<T2C>("1A 06 0A 04 68 74 74 70 1A 07 0A 05 6D 65 64 69 61");
    ASSERT_EQ(merged.body_case(), T2C::kSynAck);
    // Merging appends repeated fields: one protocol from each occurrence makes two.
    EXPECT_EQ(merged.syn_ack().support_protocol_size(), 2);

    using Mc = multicast_iot::MulticastIot;
    EXPECT_EQ(parsed<Mc>("12 00 1A 01 41").msg_case(), Mc::kReply);
    EXPECT_EQ(parsed<Mc>("1A 01 41 12 00").msg_case(), Mc::kRequest);

    // Setting one member clears the other.
    S2C m;
    m.mutable_candidate()->set_uuid("u");
    m.mutable_ack();
    EXPECT_FALSE(m.has_candidate());
    // Calling mutable_ack() selects the member though nothing in it is set; it is written as its
    // tag and a zero length.
    EXPECT_EQ(ToHex(m.SerializeAsString()), "1200");
}

TEST(V0Proto3Rules, RelayHeaderIsAFieldBesideTheOneof)
{
    using C2T = client_turn::Client2Turn;
    C2T m;
    // Mutable access alone makes the submessage present, so an empty header still goes out as
    // 0a00.
    m.mutable_header();
    m.mutable_pair()->set_p2pid("AB");
    m.mutable_syn();  // replaces `pair`, leaves `header`
    EXPECT_TRUE(m.has_header());
    EXPECT_FALSE(m.has_pair());
    EXPECT_EQ(ToHex(m.SerializeAsString()), "0a001a00");
    m.clear_body();
    EXPECT_TRUE(m.has_header());
    EXPECT_EQ(ToHex(m.SerializeAsString()), "0a00");

    // Received in any order, both are kept; written back with `header` first.
    const auto both = parsed<client_turn::Turn2Client>("1A 00 0A 00");
    EXPECT_TRUE(both.has_header());
    EXPECT_EQ(both.body_case(), client_turn::Turn2Client::kSynAck);
    EXPECT_EQ(ToHex(both.SerializeAsString()), "0a001a00");
}

TEST(V0Proto3Rules, UnknownFieldsAreKeptAndWrittenBack)
{
    // `in` is parsed and written again, and `out` is the order expected back. The std::function
    // hides the message type, so one table can hold rows for different classes.
    struct Case {
        const char* what;
        std::string in;
        std::string out;
        std::function<std::string(const std::string&)> round_trip;
    };
    // The argument only supplies the type: the lambda keeps its own copy and must be mutable to
    // parse into it. ParseFromString clears that copy first.
    const auto through = [](auto message) {
        return [message](const std::string& bytes) mutable {
            EXPECT_TRUE(message.ParseFromString(bytes));
            return message.SerializeAsString();
        };
    };
    // Known fields are written first, then the unknown ones in the order they arrived. In the
    // first row 48 (field 9) comes before 12 (field 2) and is written after it, still ahead of 7A.
    // Each submessage keeps its own unknown fields, so the nested rows come back unchanged.
    const std::vector<Case> cases = {
        {"unknown numbers after the known fields", "48 05 12 03 69 6F 74 7A 02 AB CD",
         "12 03 69 6F 74 48 05 7A 02 AB CD", through(iot::header{})},
        {"known number with another wire type", "1A 01 41 18 03", "18 03 1A 01 41",
         through(iot::header{})},
        {"unknown fixed fields", "0D 01 02 03 04 08 05 11 01 00 00 00 00 00 00 00",
         "08 05 0D 01 02 03 04 11 01 00 00 00 00 00 00 00", through(client_iot::Client2Iot::Hello{})},
        {"inside a oneof member", "1A 05 0A 01 61 10 01", "1A 05 0A 01 61 10 01",
         through(client_turn::Turn2Client{})},
        {"inside a repeated message", "0A 06 0A 01 61 18 E8 07", "0A 06 0A 01 61 18 E8 07",
         through(multicast_iot::DecReply{})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The expected text also goes through from_hex and ToHex, so spacing and letter case don't
        // affect the comparison.
        EXPECT_EQ(ToHex(c.round_trip(from_hex(c.in))), ToHex(from_hex(c.out)));
    }
    // The known field keeps its value when a wrong-typed occurrence follows it.
    const auto header = parsed<iot::header>("18 03 1A 01 41");
    EXPECT_EQ(header.type(), 3u);
}

TEST(V0Proto3Rules, InvalidUtf8FailsStringsButNotBytes)
{
    struct Case {
        const char* what;
        std::string hex;
        bool parses;
        std::function<bool(const std::string&)> parse;
    };
    const auto with = [](auto message) {
        return [message](const std::string& bytes) mutable { return message.ParseFromString(bytes); };
    };
    // C3 announces a two-byte character, but 28 is no continuation byte, so a string field holding
    // them fails the parse. One bad element is enough: "online id" has a valid first entry and
    // still fails. An error in a submessage fails the outer message too.
    const std::vector<Case> cases = {
        {"iot.header to", "12 02 C3 28 18 03", false, with(iot::header{})},
        {"iot.header index (bytes)", "0A 02 FF FE 12 03 69 6F 74", true, with(iot::header{})},
        {"online id", "0A 02 61 62 0A 01 FF", false, with(client_iot::Iot2Client::DevOnlineList{})},
        {"unknown id", "1A 01 80", false, with(client_iot::Iot2Client::DevOnlineList{})},
        {"relay support_protocol", "1A 03 0A 01 C0", false, with(client_turn::Turn2Client{})},
        {"relay p2pid", "12 03 0A 01 FF", false, with(client_turn::Client2Turn{})},
        {"relay ticket (bytes)", "12 03 12 01 FF", true, with(client_turn::Client2Turn{})},
        {"relay header index (bytes)", "0A 03 0A 01 FF", true, with(client_turn::Turn2Client{})},
        {"stun uuid and address (bytes)", "0A 06 0A 01 FF 12 01 FE", true,
         with(client_stun::Stun2Client{})},
        {"device ip", "0A 03 0A 01 FF", false, with(multicast_iot::DecReply{})},
        {"device protocol", "0A 05 12 03 0A 01 FF", false, with(multicast_iot::DecReply{})},
        {"multicast head and reply (bytes)", "0A 01 FF 1A 01 FE", true,
         with(multicast_iot::MulticastIot{})},
        // Overlong encodings and lone surrogates are not UTF-8 either.
        {"overlong slash", "12 02 C0 AF", false, with(iot::header{})},
        {"surrogate", "12 03 ED A0 80", false, with(iot::header{})},
        {"four-byte character", "12 04 F0 9F 98 80", true, with(iot::header{})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.parse(from_hex(c.hex)), c.parses);
    }
}

TEST(V0Proto3Rules, InvalidUtf8IsWrittenWithAnErrorNamingTheField)
{
    // The log handler is a plain function pointer, so the lambda can't capture; a static can be
    // used without capturing. It outlives the test, hence the clear() for repeated runs.
    static std::vector<std::string> logged;
    logged.clear();
    // The handler is process-wide. The previous one is put back before the checks, so an ASSERT
    // that returns early can't leave this one installed.
    auto* previous = google::protobuf::SetLogHandler(
        [](google::protobuf::LogLevel, const char*, int, const std::string& message) {
            logged.push_back(message);
        });
    client_turn::Client2Turn m;
    m.mutable_pair()->set_p2pid(std::string("\xC3\x28", 2));
    std::string out;
    // Unlike parsing, serializing bad UTF-8 only logs an error: the call succeeds and c328 is
    // written unchanged.
    EXPECT_TRUE(m.SerializeToString(&out));
    google::protobuf::SetLogHandler(previous);
    EXPECT_EQ(ToHex(out), "12040a02c328");
    // ASSERT, because front() on an empty vector is undefined.
    ASSERT_FALSE(logged.empty());
    EXPECT_NE(logged.front().find("client_turn.Client2Turn.Pair.p2pid"), std::string::npos)
        << logged.front();
}

TEST(V0Proto3Rules, SingularFieldsTakeTheLastOccurrence)
{
    EXPECT_EQ(parsed<client_iot::Client2Iot::Hello>("08 01 08 02").sid(), 2u);
    EXPECT_EQ(parsed<iot::header>("12 01 61 12 01 62").to(), "b");
    // An explicit zero on the wire counts as an occurrence and replaces the earlier 5.
    EXPECT_EQ(parsed<client_iot::Iot2Client::Config>("10 05 10 00").punch_time(), 0u);
}

}  // namespace
