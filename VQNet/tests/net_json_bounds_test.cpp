// Bounds on peers' JSON texts: size, element count and nesting are checked before any
// tree is built; strings (with escaped quotes) hide their commas and brackets.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "net_test_util.h"
#include "vq_common/json_bounds.h"
#include "vq_alarm/alarm_poll_answer.h"
#include "vq_search/record_search_reply.h"
#include "vq_http/stream_key_reply.h"

namespace {

std::string Repeat(const std::string& part, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += part;
    return out;
}

} // namespace

TEST(NetJsonBounds, SizeElementsAndNestingAreCheckedBeforeParsing)
{
    const vqnet::json_bounds bounds{1024, 16, 4};
    struct Case {
        const char* name;
        std::string text;
        const char* problem; // empty: parsed
    };
    const Case cases[] = {
        {"small object", R"({"a":1,"b":[1,2,3],"c":{"d":"x"}})", ""},
        {"exactly the size", "\"" + std::string(1022, 'x') + "\"", ""},
        {"one byte over", "\"" + std::string(1023, 'x') + "\"", "1025 bytes over 1024"},
        {"flat array within", "[" + Repeat("0,", 14) + "0]", ""},
        {"flat array over", "[" + Repeat("0,", 15) + "0]", "elements over 16"},
        {"nesting within", "[[[[1]]]]", ""},
        {"nesting over", "[[[[[1]]]]]", "nesting over 4"},
        {"commas in a string", "[\"" + Repeat(",", 100) + "\"]", ""},
        {"brackets in a string", "[\"" + Repeat("[{", 50) + "\"]", ""},
        {"escaped quote keeps the string open", R"(["\",,,,,,,,,,,,,,,,,,,,"])", ""},
        {"not json", "{\"a\":", "not JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string problem;
        const std::optional<Json::Value> value = vqnet::parse_bounded_json(c.text, bounds, &problem);
        EXPECT_EQ(value.has_value(), *c.problem == 0);
        EXPECT_EQ(problem, c.problem);
    }
}

// Each reader of a device's JSON answer refuses an 8 MiB flat array (the HTTP client's
// body limit) before it becomes a tree of millions of values: the process's peak memory
// stays near where it was, and nothing reaches the caller.
TEST(NetJsonBounds, DeviceAnswersOfEveryKindAreRefusedBeforeTheyBecomeATree)
{
    const std::string flat = "[" + Repeat("0,", 4 * 1024 * 1024 - 1) + "0]";
    struct Case {
        const char* name;
        std::string body;
        std::function<bool(const std::string&)> read; // true: something was delivered
    };
    const Case cases[] = {
        {"alarm long-poll answer", "{\"data\":" + flat + "}",
         [](const std::string& body) {
             std::string text;
             unsigned kind = 0;
             return vqnet::read_alarm_poll_answer(body, text, kind);
         }},
        {"stream key answer", "{\"id_keys\":" + flat + "}",
         [](const std::string& body) {
             std::string id, key;
             return vqnet::read_stream_key_answer(body, id, key);
         }},
        {"month search answer", "{\"result\":" + flat + "}",
         [](const std::string& body) {
             VQNetQueryRecordFileByMonthParam r;
             std::memset(&r, 0, sizeof r);
             vqnet::month_search_reply(r, true, 200, body);
             return false;
         }},
        {"day search answer", "{\"result\":" + flat + "}",
         [](const std::string& body) {
             VQNetQueryRecordFileByDayParam r;
             std::memset(&r, 0, sizeof r);
             vqnet::day_search_reply(r, true, 200, body);
             return false;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(vqnettest::ResetPeakResident());
        const long start_kib = vqnettest::PeakResidentKib();
        EXPECT_FALSE(c.read(c.body));
        EXPECT_LT(vqnettest::PeakResidentKib() - start_kib, 64 * 1024);
    }
}
