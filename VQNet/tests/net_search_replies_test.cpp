// The record search's request bodies and the reading of its replies into result records,
// without a device: the month and day cases as one table each, and a table of malformed
// replies that must each end in exactly one terminal report.
#include <gtest/gtest.h>

#include <json/json.h>

#include <cstring>
#include <string>
#include <vector>

#include "VQNet.h"
#include "search_calls.h"
#include "vq_search/record_search_v1.h"

namespace {

using vqnettest::SearchCalls;

// Checks the search code at both ends of an exchange, with no connection in between. The body
// tests fill a request record, build the JSON text from it and compare it whole or parse it back.
// The reply tests attach a fresh SearchCalls recorder to a request, pass a status and a body
// straight to the reply reader, then compare the recorder's summary of the callbacks that ran. The
// request matters on the reply side too: it carries the attached callbacks, and for days the
// search type, which pick the form of the report. The tests share no state beyond constant texts.
std::array<std::string, 256> Names()
{
    std::array<std::string, 256> names;
    // Indexes 0 to 39 become CH1 to CH40 and the other 216 names stay empty. A test can therefore
    // select channel 33, but selecting one above 39 by itself would meet the missing-name failure.
    for (int i = 0; i < 40; ++i)
        names[i] = "CH" + std::to_string(i + 1);
    return names;
}

VQNetQueryRecordFileByMonthParam Month(unsigned year, unsigned month, unsigned day)
{
    // Zeroing the record leaves the stream type at 0, which the body writes as Mainstream.
    VQNetQueryRecordFileByMonthParam r{};
    // Every bit set means all channels. The body then carries an empty channel array, and the
    // names are not demanded even though most of them are empty.
    for (std::uint32_t& w : r.channel_mask)
        w = 0xFFFFFFFFu;
    // The year is split low byte first: 2024 is 0x07E8, so date[0] is 0xE8 and date[1] is 0x07.
    r.date[0] = static_cast<std::uint8_t>(year & 0xFF);
    r.date[1] = static_cast<std::uint8_t>(year >> 8);
    r.date[2] = static_cast<std::uint8_t>(month);
    r.date[3] = static_cast<std::uint8_t>(day);
    return r;
}

TEST(NetSearchBodies, MonthBodyKeepsItsBytesAndEscapesNames)
{
    std::string body;
    VQNetQueryRecordFileByMonthParam r = Month(2024, 1, 2);
    ASSERT_TRUE(vqnet::month_search_body(r, Names(), body));
    // The whole text is compared, so member order and the absence of white space count as well as
    // the values. The date comes out as month/day/year with two-digit padding: January 2 is
    // 01/02/2024.
    EXPECT_EQ(body, R"({"version":"1.0","data":{"channel":[],"start_date":"01/02/2024","stream_type":"Mainstream",)"
                    R"("search_type":"Record"}})");
    // Channels 0 and 33, in that order; the sub stream.
    std::memset(r.channel_mask, 0, sizeof r.channel_mask);
    r.channel_mask[0] = 1u;
    // Each mask word covers 32 channels, so bit 1 of word 1 is channel 32 + 1 = 33, whose name is
    // CH34.
    r.channel_mask[1] = 2u;
    r.stream_type = 1;
    ASSERT_TRUE(vqnet::month_search_body(r, Names(), body));
    EXPECT_EQ(body, R"({"version":"1.0","data":{"channel":["CH1","CH34"],"start_date":"01/02/2024",)"
                    R"("stream_type":"Substream","search_type":"Record"}})");
    // A name holding a quote and a backslash stays one JSON text.
    std::array<std::string, 256> names = Names();
    // Only names[0] changes, and the mask still selects channels 0 and 33, so the odd name lands
    // at index 0 of the channel array. Parsing the body back shows that the escaping restores the
    // same characters.
    names[0] = "a\"b\\c";
    ASSERT_TRUE(vqnet::month_search_body(r, names, body));
    Json::Value parsed;
    ASSERT_TRUE(Json::Reader().parse(body, parsed)) << body;
    EXPECT_EQ(parsed["data"]["channel"][0].asString(), "a\"b\\c");
    // A selected channel without a name, and a stream type other than 0 and 1, fail.
    names[33].clear();
    // The stream type is still the valid 1 here, so the emptied name of channel 33 is what causes
    // the failure.
    EXPECT_FALSE(vqnet::month_search_body(r, names, body));
    r.stream_type = 2;
    // A fresh set of names is passed so that stream type 2 is the only thing left to refuse.
    EXPECT_FALSE(vqnet::month_search_body(r, Names(), body));
}

TEST(NetSearchBodies, DayBodyMembers)
{
    struct Case {
        std::uint32_t ex[4];
        const char* expected; // the extended types as compact JSON, or "" when left out
    };
    // Trailing zeros are dropped and zeros before the last nonzero entry are kept: 0,5,0,0 gives
    // [0,5], while 0,0,0,7 keeps all four. With four zeros the member is left out altogether.
    for (const Case& c : {Case{{0, 5, 0, 0}, "[0,5]"}, Case{{5, 6, 0, 0}, "[5,6]"}, Case{{0, 0, 0, 0}, ""},
                          Case{{0, 0, 0, 7}, "[0,0,0,7]"}}) {
        VQNetQueryRecordFileByDayParam r{};
        std::memcpy(r.extended_types, c.ex, sizeof c.ex);
        const DateTime start{2024, 1, 2, 3, 4, 5, 0};
        const DateTime end{2024, 1, 2, 23, 59, 59, 0};
        // The first eight bytes of DateTime are copied raw, so the request's time fields share
        // that type's memory layout. Reordering or resizing its members would break this copy.
        std::memcpy(r.start_time, &start, 8);
        std::memcpy(r.end_time, &end, 8);
        // The largest 32-bit value shows that the type is written unsigned; written as -1 it would
        // not read back equal below.
        r.record_type = 0xFFFFFFFFu;
        r.smart_region_flag = 1;
        for (int i = 0; i < 18; ++i)
            r.smart_region[i] = static_cast<std::uint32_t>(i * 3);
        // This text is valid JSON and must arrive as a real array, so element 1 reads back as the
        // number 2. The next field is deliberately broken JSON: its member is dropped and the body
        // still succeeds.
        r.record_type_array = "[1, 2]";
        r.position_detail = "{not json";
        std::string body;
        ASSERT_TRUE(vqnet::day_search_body(r, "CH\"1", body));
        // The default writer's form: one member a line, a tab per level.
        EXPECT_EQ(body.substr(0, 12), "{\n\t\"data\" : ");
        Json::Value v;
        ASSERT_TRUE(Json::Reader().parse(body, v)) << body;
        const Json::Value& d = v["data"];
        EXPECT_EQ(v["version"].asString(), "1.0");
        EXPECT_EQ(d["channel"][0].asString(), "CH\"1");
        EXPECT_EQ(d["start_date"].asString(), "01/02/2024");
        EXPECT_EQ(d["end_date"].asString(), "01/02/2024");
        EXPECT_EQ(d["start_time"].asString(), "03:04:05");
        EXPECT_EQ(d["end_time"].asString(), "23:59:59");
        EXPECT_EQ(d["record_type"].asUInt(), 0xFFFFFFFFu);
        EXPECT_EQ(d["stream_mode"].asString(), "Mainstream");
        EXPECT_EQ(d["smart_region"].size(), 18u);
        // The last of the 18 entries is 17 * 3 = 51, so a shifted or shortened copy would show
        // here.
        EXPECT_EQ(d["smart_region"][17].asUInt(), 51u);
        EXPECT_EQ(d["record_type_arr"][1].asInt(), 2);
        EXPECT_FALSE(d.isMember("pos_search_detail"));
        Json::StreamWriterBuilder compact;
        // An empty indentation puts the array on one line, so it can be compared with the short
        // expected text.
        compact["indentation"] = "";
        EXPECT_EQ(d.isMember("record_type_ex") ? Json::writeString(compact, d["record_type_ex"]) : "", c.expected);
    }
    VQNetQueryRecordFileByDayParam r{};
    r.stream_type = 3;
    std::string body;
    EXPECT_FALSE(vqnet::day_search_body(r, "CH1", body));
}

TEST(NetSearchBodies, DateAndTimeTexts)
{
    DateTime t{};
    ASSERT_TRUE(vqnet::parse_date_time("01/02/2024", "03:04:05", t));
    EXPECT_EQ(t.year, 2024);
    EXPECT_EQ(t.month, 1);
    EXPECT_EQ(t.day, 2);
    EXPECT_EQ(t.hour, 3);
    EXPECT_EQ(t.minute, 4);
    EXPECT_EQ(t.second, 5);
    DateTime u{};
    ASSERT_TRUE(vqnet::parse_date_time("12/31", "xx", u));
    // A date without a year and a time without digits are still accepted, and the parts that were
    // not found read as 0. Only the null date below makes the call fail.
    EXPECT_EQ(u.month, 12);
    EXPECT_EQ(u.day, 31);
    EXPECT_EQ(u.year, 0);
    EXPECT_EQ(u.hour, 0);
    EXPECT_FALSE(vqnet::parse_date_time(nullptr, "03:04:05", u));
}

// ---- month replies ----

struct MonthCase {
    const char* name;
    unsigned status;
    const char* body;
    // Which callbacks the request gets. With both per_day and list set, the days are reported one
    // by one and the list callback stays silent.
    bool per_day, list, refusal;
    const char* expected; // SearchCalls::Summary()
};

TEST(NetSearchReplies, MonthTable)
{
    // The position in the arrays gives the day: indexes 1 and 3 are set, so days 2 and 4 are
    // reported with types 2 and 5. A type whose flag is 0 is ignored.
    const char* kTwoDays = R"({"data":{"is_has_rec":[0,1,0,1],"record_type":[0,2,0,5]}})";
    // Type 258 is 0x102 and its low byte 2 is reported. In the row with 31 flags and 30 types, the
    // flag for day 31 has no type beside it, so that day is not reported. A refusal needs status
    // 400, the no_permission code and an attached refusal callback; otherwise the search ends as
    // if nothing was found.
    const std::vector<MonthCase> table = {
        {"two days, per day", 200, kTwoDays, true, true, true, "day 2024-01-02 t2|day 2024-01-04 t5|day end"},
        {"two days, list", 200, kTwoDays, false, true, true, "list 2: 2024-01-02 t2, 2024-01-04 t5"},
        {"no day, list", 200, R"({"data":{"is_has_rec":[0,0,0],"record_type":[1,1,1]}})", false, true, false,
         "list null 0"},
        {"no day, per day", 200, R"({"data":{"is_has_rec":[0,0],"record_type":[0,0]}})", true, false, false,
         "day end"},
        {"type low byte", 200, R"({"data":{"is_has_rec":[true],"record_type":[258]}})", true, false, false,
         "day 2024-01-01 t2|day end"},
        {"31 and 30", 200,
         R"({"data":{"is_has_rec":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1],)"
         R"("record_type":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}})",
         true, true, false, "day end"},
        {"refused", 400, R"({"result":"failed","error_code":"no_permission"})", true, true, true, "refusal"},
        {"other 400, refusal set", 400, R"({"result":"failed","error_code":"busy"})", true, true, true, "day end"},
        {"400 without refusal", 400, R"({"result":"failed","error_code":"no_permission"})", false, true, false,
         "list null 0"},
        {"neither callback", 200, kTwoDays, false, false, false, ""},
    };
    for (const MonthCase& c : table) {
        SearchCalls calls;
        // The reply holds no dates, so the year and month in the expected texts come from this
        // request.
        VQNetQueryRecordFileByMonthParam r = Month(2024, 1, 1);
        calls.Attach(r, c.per_day, c.list, c.refusal);
        vqnet::month_search_reply(r, true, c.status, c.body);
        EXPECT_EQ(calls.Summary(), c.expected) << c.name;
    }
}

TEST(NetSearchReplies, MalformedMonthRepliesEndOnce)
{
    const std::vector<std::pair<unsigned, const char*>> replies = {
        {200, "not json"},
        {200, ""},
        {200, "[1,2]"},
        {200, R"({"result":"success"})"},
        {200, R"({"data":null})"},
        {200, R"({"data":"x"})"},
        {200, R"({"data":{"is_has_rec":[],"record_type":[]}})"},
        {200, R"({"data":{"is_has_rec":{"a":1},"record_type":{"b":2}}})"},
        {200, R"({"data":{"is_has_rec":"1","record_type":"2"}})"},
        {200, R"({"data":{"is_has_rec":["1"],"record_type":[2]}})"},
        {200, R"({"data":{"is_has_rec":[1],"record_type":[-3]}})"},
        {200, R"({"data":{"is_has_rec":[{}],"record_type":[1]}})"},
        {200, R"({"data":{"is_has_rec":[1],"record_type":[[1]]}})"},
        {400, R"({"error_code":7})"},
        {400, "[]"},
        {500, R"({"data":{"is_has_rec":[1],"record_type":[1]}})"},
        {0, ""},
    };
    // Form 0 reports per day, form 1 as a list, and form 2 as a list with the refusal callback
    // attached. Form 2 shows that a 400 with a numeric error code or an array body is not taken
    // for a refusal.
    for (int form = 0; form < 3; ++form)
        for (const auto& reply : replies) {
            SearchCalls calls;
            VQNetQueryRecordFileByMonthParam r = Month(2024, 2, 1);
            calls.Attach(r, form == 0, true, form == 2);
            // Status 0 stands for a request that got no answer, so the success argument is false
            // for it.
            vqnet::month_search_reply(r, reply.first != 0, reply.first, reply.second);
            EXPECT_EQ(calls.Terminal(), 1) << form << " " << reply.second;
            // The summary must hold the terminal report alone. No day may be reported before a bad
            // element is noticed, and a status of 500 discards even a well-formed body.
            EXPECT_EQ(calls.Summary(), form == 0 ? "day end" : "list null 0") << form << " " << reply.second;
        }
}

// ---- day replies ----

const char kItemA[] = R"({"start_date":"01/02/2024","start_time":"03:04:05","end_date":"01/02/2024",)"
                      R"("end_time":"03:14:05","record_type":2,"size":1000,"record_id":7,"disk_event_id":9,)"
                      R"("record_type_ex":[1,2,3,4,5,6],"lock":true,"new_record_type":"0123456789",)"
                      R"("dst_flag":true,"record_type_arr":[4,5]})";
const char kItemB[] = R"({"start_date":"01/02/2024","start_time":"10:00:00","end_date":"01/03/2024",)"
                      R"("end_time":"00:00:01","record_type":1,"record_id":8,"disk_event_id":10})";

std::string DayReply(const std::string& record)
{
    // The record member is a list of lists, so callers pass both levels of brackets.
    return R"({"result":"success","data":{"record":)" + record + "}}";
}

struct DayCase {
    const char* name;
    int type;
    std::string body;
    std::string expected;
};

TEST(NetSearchReplies, DayTable)
{
    const std::string a = kItemA, b = kItemB;
    const char* kA56 = "56 2024-01-02 03:04:05..2024-01-02 03:14:05 t2 s1000 ex1,2,3,4 lock new01234567";
    const char* kB56 = "56 2024-01-02 10:00:00..2024-01-03 00:00:01 t1 s0 ex0,0,0,0 new";
    // Types 1 and 2 report item by item and then an end; types 3 to 5 deliver one list. The first
    // non-empty inner list is used and later ones are ignored. The same item with a true dst_flag
    // gives dst1 for type 4 but dst0 for types 2 and 5, and type 6 reports nothing, not even an
    // end.
    const std::vector<DayCase> table = {
        {"type 1, first list skipped", 1, DayReply("[[],[" + a + "," + b + "]]"),
         std::string(kA56) + "|" + kB56 + "|item end"},
        {"type 1, later lists ignored", 1, DayReply("[[" + a + "],[" + b + "]]"), std::string(kA56) + "|item end"},
        {"type 2 keeps the DST flag 0", 2, DayReply("[[" + a + "]]"),
         "76 2024-01-02 03:04:05..2024-01-02 03:14:05 t2 s1000 id7 ev9 dst0 ex1,2,3,4 lock new01234567|item end"},
        {"type 3", 3, DayReply("[[" + a + "," + b + "]]"), "list 2: " + std::string(kA56) + ", " + kB56},
        {"type 4 with the DST flag", 4, DayReply("[[" + b + "," + a + "]]"),
         "list 2: 76 2024-01-02 10:00:00..2024-01-03 00:00:01 t1 s0 id8 ev10 dst0 ex0,0,0,0 new, "
         "76 2024-01-02 03:04:05..2024-01-02 03:14:05 t2 s1000 id7 ev9 dst1 ex1,2,3,4 lock new01234567"},
        {"type 5 with the record-type array", 5, DayReply("[[" + a + "," + b + "]]"),
         "list 2: 84 2024-01-02 03:04:05..2024-01-02 03:14:05 t2 s1000 id7 ev9 dst0 ex1,2,3,4 lock new01234567 "
         "arr{\"record_type_arr\":[4,5]}, 84 2024-01-02 10:00:00..2024-01-03 00:00:01 t1 s0 id8 ev10 dst0 "
         "ex0,0,0,0 new arr-"},
        {"type 6: nothing", 6, DayReply("[[" + a + "]]"), ""},
        {"refused", 3, R"({"result":"failed","error_code":"no_permission"})", "refusal"},
    };
    for (const DayCase& c : table) {
        SearchCalls calls;
        VQNetQueryRecordFileByDayParam r{};
        r.search_type = c.type;
        calls.Attach(r, true);
        // The status is chosen by the row's name, so renaming the "refused" row would send it with
        // 200 and change what it tests.
        vqnet::day_search_reply(r, true, std::string(c.name) == "refused" ? 400 : 200, c.body);
        EXPECT_EQ(calls.Summary(), c.expected) << c.name;
    }
}

TEST(NetSearchReplies, MalformedDayRepliesEndOnce)
{
    const std::string a = kItemA;
    // One row puts a good item before one whose size is a string. Nothing from the good item may
    // be reported, so the whole list has to be checked before the first callback runs.
    const std::vector<std::pair<unsigned, std::string>> replies = {
        {200, "not json"},
        {200, ""},
        {200, R"({"result":"success"})"},
        {200, R"({"data":null})"},
        {200, R"({"data":[1]})"},
        {200, DayReply("[]")},
        {200, DayReply("[[]]")},
        {200, DayReply("[[],[]]")},
        {200, DayReply(R"({"a":[1]})")},
        {200, DayReply(R"([{"a":1}])")},
        {200, DayReply("[[5]]")},
        {200, DayReply(R"([[{"start_date":20240102,"start_time":"00:00:00","end_date":"01/02/2024","end_time":"1"}]])")},
        {200, DayReply(R"([[{"start_date":"01/02/2024","start_time":"00:00:00","end_date":"01/02/2024"}]])")},
        {200, DayReply("[[" + a + R"(,{"start_date":"01/02/2024","start_time":"00:00:00","end_date":"01/02/2024",)"
                       R"("end_time":"01:00:00","size":"12"}]])")},
        {200, DayReply(R"([[{"start_date":"1/2/2024","start_time":"0:0:0","end_date":"1/2/2024","end_time":"1:0:0",)"
                       R"("lock":"yes"}]])")},
        {200, DayReply(R"([[{"start_date":"1/2/2024","start_time":"0:0:0","end_date":"1/2/2024","end_time":"1:0:0",)"
                       R"("record_type_ex":{"a":1}}]])")},
        {200, DayReply(R"([[{"start_date":"1/2/2024","start_time":"0:0:0","end_date":"1/2/2024","end_time":"1:0:0",)"
                       R"("new_record_type":5}]])")},
        {200, DayReply(R"([[{"start_date":"1/2/2024","start_time":"0:0:0","end_date":"1/2/2024","end_time":"1:0:0",)"
                       R"("size":-1}]])")},
        {404, DayReply("[[" + a + "]]")},
        {400, R"({"error_code":"busy"})"},
        {0, ""},
    };
    // Type 6 is left out because it makes no terminal report at all.
    for (int type = 1; type <= 5; ++type)
        for (const auto& reply : replies) {
            SearchCalls calls;
            VQNetQueryRecordFileByDayParam r{};
            r.search_type = type;
            // Type 3 runs without the refusal callback and the other types with it, so the 400
            // "busy" reply is seen both ways.
            calls.Attach(r, type != 3);
            vqnet::day_search_reply(r, reply.first != 0, reply.first, reply.second);
            EXPECT_EQ(calls.Terminal(), 1) << type << " " << reply.second;
            // A failed list search reports a null list with count 0, the item types just their
            // end.
            EXPECT_EQ(calls.Summary(), type <= 2 ? "item end" : "list null 0") << type << " " << reply.second;
        }
}

} // namespace
