// Bounds on peers' JSON texts: size, element count and nesting are checked before any
// tree is built; strings (with escaped quotes) hide their commas and brackets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "net_test_util.h"
#include "vq_common/dev_login_info.h"
#include "vq_common/json_bounds.h"
#include "vq_common/peer_json.h"
#include "vq_alarm/alarm_poll_answer.h"
#include "vq_conn/http_login_reply.h"
#include "vq_lan/lan_datagrams.h"
#include "vq_picture/capture_reply.h"
#include "vq_resolve/probe_answers.h"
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

// A flat array of `zeros` zeros between two comments that each hold a quote: a count
// that took the first quote for the start of a string would see two elements.
std::string CommentedZeros(std::size_t zeros)
{
    return "[/*\"*/" + Repeat("0,", zeros - 1) + "0/*\"*/]";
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
        // JSON has no comments: the parser would skip what the count took for a string.
        {"comments hiding elements", CommentedZeros(40), "comment at byte 1"},
        {"comments after items", "[0/*\"*/," + Repeat("0,", 30) + "0/*\"*/]", "comment at byte 2"},
        {"line comment", "{\"a\":1}\n// x", "comment at byte 8"},
        {"slashes in a string", R"({"url":"http://a/b","c":"*/"})", ""},
        {"single quotes", R"(['"',0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,'"'])", "not JSON"},
        {"a value left out", "[0,,0]", "not JSON"},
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
    // The array plain, and between two comments that hold a quote each, a little shorter
    // so that the alarm and search answers lie within their byte bound: there only the
    // comments can refuse them.
    for (const bool commented : {false, true}) {
        SCOPED_TRACE(commented ? "commented" : "plain");
        const std::string flat = commented ? CommentedZeros(4 * 1024 * 1024 - 16)
                                           : "[" + Repeat("0,", 4 * 1024 * 1024 - 1) + "0]";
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
}

// Every reader of a peer's JSON, fed an answer it would take but for a member holding
// an array between two comments (each with a quote), as large as the reader's byte
// bound allows and far over its element bound: the answer is refused (reads as missing)
// and no tree of it is built.
TEST(NetJsonBounds, EveryReaderRefusesACommentedAnswer)
{
    struct Case {
        const char* name;
        vqnet::json_bounds bounds;
        std::string before, after; // the answer around the commented array
        std::function<bool(const std::string&)> read; // true: something was taken
    };
    static int month_days = 0, day_items = 0; // what the search callbacks were given
    const std::string item = R"({"start_date":"01/02/2024","start_time":"03:04:05","end_date":"01/02/2024",)"
                             R"("end_time":"03:14:05","record_type":2,"size":1000,"record_id":7,"disk_event_id":9})";
    const Case cases[] = {
        {"alarm answer", vqnet::kAlarmPollJsonBounds, R"({"data":)", "}",
         [](const std::string& body) {
             std::string text;
             unsigned kind = 0;
             return vqnet::read_alarm_poll_answer(body, text, kind);
         }},
        {"alarm data", vqnet::kAlarmPollJsonBounds, R"({"FaceInfo":{},"pad":)", "}",
         [](const std::string& body) { return vqnet::alarm_data_kind(body) == 1; }},
        {"stream key answer", vqnet::kStreamKeyJsonBounds, R"({"id_keys":[{"id":"k1","key":"00ff"}],"pad":)", "}",
         [](const std::string& body) {
             std::string id, key;
             return vqnet::read_stream_key_answer(body, id, key);
         }},
        {"month search answer", vqnet::kRecordSearchJsonBounds,
         R"({"data":{"is_has_rec":[1,1],"record_type":[2,2]},"pad":)", "}",
         [](const std::string& body) {
             VQNetQueryRecordFileByMonthParam r{};
             r.date[0] = 0xE8;
             r.date[1] = 0x07;
             r.date[2] = 2;
             r.day_callback = reinterpret_cast<void*>(+[](const VQNetRecordMonthDay* day, void*) {
                 if (day)
                     ++month_days;
             });
             month_days = 0;
             vqnet::month_search_reply(r, true, 200, body);
             return month_days > 0;
         }},
        {"day search answer", vqnet::kRecordSearchJsonBounds, R"({"data":{"record":[[)" + item + R"(]]},"pad":)",
         "}",
         [](const std::string& body) {
             VQNetQueryRecordFileByDayParam r{};
             r.search_type = 1;
             r.result_callback = reinterpret_cast<void*>(+[](const void* found, void*) {
                 if (found)
                     ++day_items;
             });
             day_items = 0;
             vqnet::day_search_reply(r, true, 200, body);
             return day_items > 0;
         }},
        {"picture answer", {16 * 1024 * 1024, 1024, 16}, R"({"data":{"img_data":"QUJD"},"pad":)", "}",
         [](const std::string& body) { return vqnet::capture_reply_picture(body).has_value(); }},
        {"login range answer", vqnet::kLoginRangeJsonBounds, R"({"data":{"http_api_version":"1"},"pad":)", "}",
         [](const std::string& body) {
             vqnet::dev_login_info info;
             return vqnet::read_login_range_reply(body, info) != vqnet::login_range_verdict::unparsable;
         }},
        {"device information", vqnet::kDeviceInfoJsonBounds, R"({"data":{"channel_num":4},"pad":)", "}",
         [](const std::string& body) {
             std::vector<char> record(1232, 0);
             vqnet::dev_login_info info;
             bool switch_device = false;
             return vqnet::read_device_info(body, record.data(), info, switch_device);
         }},
        {"channel list", vqnet::kChannelListJsonBounds,
         R"({"data":{"channel_param":{"items":[{"channel":"CH1"}]}},"pad":)", "}",
         [](const std::string& body) { return vqnet::read_channel_names(body, 256).has_value(); }},
        {"event check answer", vqnet::kEventCheckJsonBounds, R"({"data":{"a":1},"pad":)", "}",
         [](const std::string& body) { return !vqnet::next_event_check_body(body, "check").empty(); }},
        {"probe's login range answer", vqnet::kPeerJsonDefaultBounds, R"({"data":{"http_api_version":"1"},"pad":)",
         "}",
         [](const std::string& body) {
             return vqnet::read_login_range(body) != vqnet::login_range_answer::undecided;
         }},
        {"agent start answer", vqnet::kPeerJsonDefaultBounds, R"({"port":8000,"protocol":"http","pad":)", "}",
         [](const std::string& body) { return vqnet::read_agent_start(body).has_value(); }},
        {"agent status answer", vqnet::kPeerJsonDefaultBounds, R"({"local_tcp_port":8000,"pad":)", "}",
         [](const std::string& body) { return vqnet::read_agent_status(body).has_value(); }},
        {"provisioning settings", vqnet::kPeerJsonDefaultBounds, R"({"ssid":"net","pad":)", "}",
         [](const std::string& body) { return !vqnet::read_provision_settings(body).ssid.empty(); }},
        {"one text member", vqnet::kPeerJsonDefaultBounds, R"({"a":"b","pad":)", "}",
         [](const std::string& body) { return vqnet::json_string_member(body, "a").has_value(); }},
        {"a bounded text", vqnet::kPeerJsonDefaultBounds, R"({"a":"b","pad":)", "}",
         [](const std::string& body) { return vqnet::parse_bounded_json(body, vqnet::kPeerJsonDefaultBounds).has_value(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // As many zeros as the byte bound leaves room for (at most about 4 million).
        const std::size_t room = c.bounds.max_bytes - c.before.size() - c.after.size() - 12;
        const std::size_t zeros = std::min<std::size_t>(room / 2, 4 * 1024 * 1024);
        ASSERT_GT(zeros, c.bounds.max_elements);
        const std::string body = c.before + CommentedZeros(zeros) + c.after;
        ASSERT_LE(body.size(), c.bounds.max_bytes);
        // The same answer without the comments is taken.
        EXPECT_TRUE(c.read(c.before + "[0]" + c.after));
        ASSERT_TRUE(vqnettest::ResetPeakResident());
        const long start_kib = vqnettest::PeakResidentKib();
        EXPECT_FALSE(c.read(body));
        EXPECT_LT(vqnettest::PeakResidentKib() - start_kib, 64 * 1024);
    }
}
