// The LAN search and provisioning datagrams byte by byte, the reading of replies, the
// provisioning settings and the addresses a range search leaves out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lan_fixture.h"
#include "vq_lan/lan_datagrams.h"

namespace {

using namespace vqnet;
using vqnettest::ScopedTz;

// Joins four bytes with the lowest first, so the result depends neither on the host's byte order
// nor on the alignment of p. The top byte is widened to unsigned before its shift: as a promoted
// int, a value of 0x80 or more would be shifted into the sign bit.
std::uint32_t U32(const std::uint8_t* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t U16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// One time zone with the local clock reading expected there for the same instant. Tokyo is already
// on the next day and New York is behind UTC, so the day field and a negative offset are both
// covered.
struct ZoneCase {
    const char* zone;
    int hours;       // whole hours east of UTC at the epoch's start
    int year, month, day, hour, minute, second;
};

class LanSearchRequestZones : public ::testing::TestWithParam<ZoneCase> {};

// 1700000000 is 2023-11-14 22:13:20 UTC.
TEST_P(LanSearchRequestZones, HeadAndTimeFields)
{
    const ZoneCase& c = GetParam();
    // Must stand before the request is built, because the expected fields are local time in this
    // zone.
    ScopedTz tz(c.zone);
    const search_request_bytes req = build_search_request(631, 1700000000);
    // The size is the 16-byte head plus a body of 744. It is an ASSERT because the reads below run
    // up to byte 759.
    ASSERT_EQ(req.size(), 760u);
    // Numbers lie lowest byte first: 0x77, 0x02 at byte 4 is 0x0277 = 631, the code passed in, and
    // 0xE8, 0x02 at byte 8 is 0x02E8 = 744, the body's length without the head.
    const std::uint8_t head[16] = {0, 0, 0, 0, 0x77, 0x02, 0, 0, 0xE8, 0x02, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(req.data(), head, 16), 0);
    const std::uint8_t* body = req.data() + 16;
    // The offset is signed: New York's -5 is stored as 0xFFFFFFFB and equals c.hours only after
    // the cast.
    EXPECT_EQ(static_cast<std::int32_t>(U32(body + 228)), c.hours);
    EXPECT_EQ(U16(body + 232), c.year);
    EXPECT_EQ(body[234], c.month);
    EXPECT_EQ(body[235], c.day);
    EXPECT_EQ(body[236], c.hour);
    EXPECT_EQ(body[237], c.minute);
    EXPECT_EQ(body[238], c.second);
    // The time fields fill body bytes 228 to 238: four for the offset, two for the year and one
    // for each of the other five. Everything around them must stay zero.
    for (std::size_t i = 0; i < 744; ++i)
        if (i < 228 || i > 238)
            ASSERT_EQ(body[i], 0) << "body byte " << i;
}

INSTANTIATE_TEST_SUITE_P(Zones, LanSearchRequestZones,
                         ::testing::Values(ZoneCase{"UTC", 0, 2023, 11, 14, 22, 13, 20},
                                           ZoneCase{"Asia/Tokyo", 9, 2023, 11, 15, 7, 13, 20},
                                           ZoneCase{"America/New_York", -5, 2023, 11, 14, 17, 13, 20}),
                         [](const ::testing::TestParamInfo<ZoneCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "Asia/Tokyo" becomes "Asia_Tokyo".
                             std::string name = info.param.zone;
                             for (char& ch : name)
                                 if (ch == '/')
                                     ch = '_';
                             return name;
                         });

// The search code of every type byte: the table's entries, 11 for all others.
TEST(LanDatagrams, SearchCodeOfEveryTypeByte)
{
    const std::pair<int, int> table[] = {{255, 631}, {1, 618},  {3, 620},  {4, 623},  {6, 625},
                                         {7, 628},   {8, 630},  {11, 636}, {12, 639}, {13, 640},
                                         {14, 643},  {15, 644}, {16, 646}};
    // The counter is an int because an 8-bit one would wrap from 255 to 0 and the loop would not
    // end.
    for (int t = 0; t < 256; ++t) {
        int expected = 11;
        for (const auto& row : table)
            if (row.first == t)
                expected = row.second;
        EXPECT_EQ(search_code(static_cast<std::uint8_t>(t)), expected) << "type " << t;
    }
}

// Lengths of the two texts and whether each should arrive in the request. The two flags are
// separate because a text that is left out does not stop the other: name_only and
// password_too_long still carry the name.
struct WifiCase {
    const char* name;
    std::size_t ssid_length;
    std::size_t password_length;
    bool ssid_copied;
    bool password_copied;
};

class LanProvisionRequest : public ::testing::TestWithParam<WifiCase> {};

TEST_P(LanProvisionRequest, NameAndPasswordOf1To36BytesAreCopied)
{
    const WifiCase& c = GetParam();
    // Different letters for name and password, so that swapped fields would show.
    const std::string ssid(c.ssid_length, 'n');
    const std::string password(c.password_length, 'p');
    provision_request_bytes req = build_provision_request(ssid, password);
    ASSERT_EQ(req.size(), 92u);
    // The length at byte 8 is 76, which is the 92 bytes less the head of 16.
    const std::uint8_t head[16] = {0, 0, 0, 0, 0x01, 0xC0, 0, 0, 76, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(req.data(), head, 16), 0);
    // The body opens with its own size: 4 bytes for this number and 36 for each text make 76.
    EXPECT_EQ(U32(req.data() + 16), 76u);
    // The name has bytes 20 to 55 and the password 56 to 91. A text of 36 fills its field with no
    // terminating zero; one of 37 is not shortened but leaves the field all zero.
    for (std::size_t i = 0; i < 36; ++i) {
        EXPECT_EQ(req[20 + i], c.ssid_copied && i < c.ssid_length ? 'n' : 0) << i;
        EXPECT_EQ(req[56 + i], c.password_copied && i < c.password_length ? 'p' : 0) << i;
    }
    // The same buffer is numbered again each time, as for a repeated send. 0xFFFFFFFE after 2
    // shows that all four bytes are rewritten.
    for (std::uint32_t seq : {1u, 2u, 0xFFFFFFFEu}) {
        set_request_sequence(req.data(), seq);
        EXPECT_EQ(U32(req.data() + 12), seq);
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, LanProvisionRequest,
                         ::testing::Values(WifiCase{"both_1", 1, 1, true, true}, WifiCase{"both_36", 36, 36, true, true},
                                           WifiCase{"empty", 0, 0, false, false},
                                           WifiCase{"both_37", 37, 37, false, false},
                                           WifiCase{"name_only", 12, 0, true, false},
                                           WifiCase{"password_too_long", 8, 40, true, false}),
                         [](const ::testing::TestParamInfo<WifiCase>& info) { return std::string(info.param.name); });

struct SettingsCase {
    const char* json;
    const char* ssid;
    const char* password;
    int interval;
};

// A missing, zero or negative interval is one second: zero would send back to back.
TEST(LanDatagrams, ProvisionSettingsTable)
{
    // A value of the wrong type counts as missing: the text "200" gives 1000 and the number 7
    // gives an empty name, while a valid interval beside it is still taken. Text that is not JSON
    // gives all the defaults.
    const SettingsCase cases[] = {
        {R"({"ssid":"net","ssid_password":"pw","send_interval_millisecond":200})", "net", "pw", 200},
        {R"({"ssid":"net","ssid_password":"pw"})", "net", "pw", 1000},
        {R"({"send_interval_millisecond":0})", "", "", 1000},
        {R"({"send_interval_millisecond":-5})", "", "", 1000},
        {R"({"send_interval_millisecond":"200"})", "", "", 1000},
        {R"({"ssid":7,"ssid_password":["x"],"send_interval_millisecond":2000})", "", "", 2000},
        {"not json", "", "", 1000},
        {"", "", "", 1000},
    };
    for (const SettingsCase& c : cases) {
        const provision_settings s = read_provision_settings(c.json);
        EXPECT_EQ(s.ssid, c.ssid) << c.json;
        EXPECT_EQ(s.password, c.password) << c.json;
        EXPECT_EQ(s.interval_ms, c.interval) << c.json;
    }
}

// Builds a reply datagram. The announced length is separate from the real body size so that a case
// can make them disagree.
std::vector<std::uint8_t> Reply(std::uint16_t main, std::uint16_t sub, std::uint32_t announced, std::size_t body)
{
    // The vector starts zeroed, so bytes 0 to 3 and 12 to 15 stay 0 here; Answer fills in the
    // result and sequence there.
    std::vector<std::uint8_t> d(16 + body);
    d[4] = static_cast<std::uint8_t>(main);
    d[5] = static_cast<std::uint8_t>(main >> 8);
    d[6] = static_cast<std::uint8_t>(sub);
    d[7] = static_cast<std::uint8_t>(sub >> 8);
    for (int i = 0; i < 4; ++i)
        d[8 + i] = static_cast<std::uint8_t>(announced >> (8 * i));
    // The pattern repeats only after 256 bytes, so a body read from a slightly wrong offset would
    // not match.
    for (std::size_t i = 0; i < body; ++i)
        d[16 + i] = static_cast<std::uint8_t>(i * 7 + 1);
    return d;
}

struct DatagramReplyCase {
    const char* name;
    std::vector<std::uint8_t> datagram;
    bool matches;
    // The smaller of the announced and the received length: 5000 announced with 100 received gives
    // 100, and 10 announced with 100 received gives 10.
    std::size_t body_length;
};

TEST(LanDatagrams, ReplyReadingTable)
{
    const DatagramReplyCase cases[] = {
        {"plain", Reply(618, 0, 300, 300), true, 300},
        {"sub_code_1", Reply(618, 1, 300, 300), false, 0},
        {"other_main", Reply(619, 0, 300, 300), false, 0},
        {"head_only", Reply(618, 0, 0, 0), true, 0},
        {"announces_more", Reply(618, 0, 5000, 100), true, 100},
        {"announces_less", Reply(618, 0, 10, 100), true, 10},
        {"full_datagram", Reply(618, 0, 1484, 1484), true, 1484},
        {"fifteen_bytes",
         [] {
             // One byte short of the 16-byte head, the longest datagram that must be refused for
             // its size alone.
             std::vector<std::uint8_t> d = Reply(618, 0, 0, 0);
             d.resize(15);
             return d;
         }(),
         false, 0},
    };
    for (const DatagramReplyCase& c : cases) {
        const std::optional<lan_reply> r = read_lan_reply(c.datagram.data(), c.datagram.size(), 618);
        ASSERT_EQ(r.has_value(), c.matches) << c.name;
        if (!r)
            continue;
        EXPECT_EQ(r->length, c.body_length) << c.name;
        // The reply points into the datagram instead of holding a copy, so the datagram must
        // outlive it.
        EXPECT_EQ(r->body, c.datagram.data() + 16) << c.name;
        // The record has a fixed size: a shorter body is filled up with zeros and a longer one is
        // cut.
        const search_record rec = make_search_record(*r);
        for (std::size_t i = 0; i < rec.size(); ++i)
            ASSERT_EQ(rec[i], i < c.body_length ? c.datagram[16 + i] : 0) << c.name << " byte " << i;
    }
    EXPECT_FALSE(read_lan_reply(nullptr, 0, 618));
}

// A reply with its sequence number, result and the text at the body's start.
std::vector<std::uint8_t> Answer(std::uint16_t main, std::uint32_t sequence, std::uint16_t result, const std::string& text,
                                 std::size_t body)
{
    std::vector<std::uint8_t> d = Reply(main, 0, static_cast<std::uint32_t>(body), body);
    d[2] = static_cast<std::uint8_t>(result);
    d[3] = static_cast<std::uint8_t>(result >> 8);
    for (int i = 0; i < 4; ++i)
        d[12 + i] = static_cast<std::uint8_t>(sequence >> (8 * i));
    // The min keeps the copy inside the body: "KEY-1" with a body of 4 leaves "KEY-". Bytes after
    // the text keep Reply's pattern, so the text is not followed by a zero.
    std::memcpy(d.data() + 16, text.data(), std::min(text.size(), body));
    return d;
}

TEST(LanDatagrams, SettingsChangeAnswerTable)
{
    struct Case {
        const char* name;
        std::vector<std::uint8_t> datagram;
        // 0 is acceptance, -1 a refusal by the right device, and nullopt a datagram that does not
        // answer this request.
        std::optional<int> outcome;
    };
    // In the case "KEY-", the fifth body byte is 4 * 7 + 1 = 29 and not '1', so the key differs at
    // its last character.
    const Case cases[] = {
        {"the device's answer, result 0", Answer(13, 77, 0, "KEY-1", 20), 0},
        {"its answer with another result", Answer(13, 77, 1, "KEY-1", 20), -1},
        {"the short form's answer", Answer(12, 77, 0, "KEY-1", 20), std::nullopt},
        {"another sequence", Answer(13, 78, 0, "KEY-1", 20), std::nullopt},
        {"another device's key", Answer(13, 77, 0, "KEY-2", 20), std::nullopt},
        {"a body shorter than the key", Answer(13, 77, 0, "KEY-1", 4), std::nullopt},
        {"a key that only starts the same", Answer(13, 77, 0, "KEY-", 20), std::nullopt},
        {"the head alone", Answer(13, 77, 0, "", 0), std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read_modify_answer(c.datagram.data(), c.datagram.size(), 13, 77, "KEY-1"), c.outcome) << c.name;
    std::vector<std::uint8_t> cut = Answer(13, 77, 0, "KEY-1", 20);
    cut.resize(15);
    EXPECT_FALSE(read_modify_answer(cut.data(), cut.size(), 13, 77, "KEY-1"));
}

TEST(LanDatagrams, SearchAnswerAndIdentity)
{
    std::vector<std::uint8_t> d = Answer(618, 5, 0, "", 452);
    // Clears the identity field, body bytes 240 to 451, of Reply's pattern; the five characters
    // copied next then end at a zero.
    std::memset(d.data() + 16 + 240, 0, 212);
    std::memcpy(d.data() + 16 + 240, "DEV-1", 5);
    const std::optional<search_record> r = read_search_answer(d.data(), d.size(), 618, 5);
    ASSERT_TRUE(r);
    EXPECT_EQ(search_record_identity(r->data()), "DEV-1");
    EXPECT_FALSE(read_search_answer(d.data(), d.size(), 618, 6));
    EXPECT_FALSE(read_search_answer(d.data(), d.size(), 11, 5));
    // An identity without a NUL before the record's end ends with the record.
    std::memset(d.data() + 16 + 240, 'x', 212);
    // The head still announces 452, so the added 'y' bytes lie behind the record and would show up
    // in the identity if the read ran on. Growing the vector may move it, so data() is taken
    // afresh below.
    d.resize(16 + 1000, 'y');
    const std::optional<search_record> full = read_search_answer(d.data(), d.size(), 618, 5);
    ASSERT_TRUE(full);
    EXPECT_EQ(search_record_identity(full->data()), std::string(212, 'x'));
}

TEST(LanDatagrams, RangeSkipsByLastOctet)
{
    // The last octet is the lowest byte of the number, and 0, 1 and 255 are skipped. 0xFF000005
    // and 0x01000005 have such values in the top byte only and would be skipped if the octets were
    // taken in reverse order.
    const std::pair<std::uint32_t, bool> cases[] = {
        {0xC0A80100, true},  {0xC0A80101, true},  {0xC0A801FF, true},  {0xC0A80102, false},
        {0xC0A801FE, false}, {0x0A000005, false}, {0xFF000005, false}, {0x01000005, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lan_range_skips(c.first), c.second) << std::hex << c.first;
}

} // namespace
