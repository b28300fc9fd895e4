// Server JSON read within limits: the reader's own table (bytes, nesting, elements, and the
// strict forms a comment or a trailing comma would slip past), and the readers of the
// servers' lists that use it: the first generation's region list and the second's router
// lookup, each with its real form accepted and a hostile one refused.
#include <gtest/gtest.h>

#include <string>

#include "core/common/limited_json.h"
#include "v0/server/region_reply.h"
#include "v1/net/server_list.h"

namespace {

using vq_p2p::json_limits;

std::string Repeat(const std::string& unit, std::size_t count)
{
    std::string out;
    out.reserve(unit.size() * count);
    for (std::size_t i = 0; i < count; ++i)
        out += unit;
    return out;
}

struct LimitRow {
    const char* name;
    std::string text;
    bool accepted;
    const char* problem; // a part of the reason given (refusals)
};

TEST(LimitedJson, TextsWithinAndPastTheirLimits)
{
    const json_limits limits{256, 16, 3};
    const LimitRow rows[] = {
        {"object", R"({"a":[1,2],"b":"x"})", true, ""},
        {"brackets and commas inside strings count for nothing", R"({"a":"[[[[,,,,,,,,,,,,,,,,,,,,]]]]"})", true, ""},
        {"an escaped quote keeps the string open", R"({"a":"\",,,,,,,,,,,,,,,,,,,,"})", true, ""},
        {"a scalar", "7", true, ""},
        {"bytes", "[" + Repeat("0", 300) + "]", false, "bytes, over 256"},
        {"nesting", "[[[[0]]]]", false, "nesting over 3"},
        {"elements", "[" + Repeat("0,", 16) + "0]", false, "elements over 16"},
        {"members count as elements", "{" + Repeat(R"("k":0,)", 8) + R"("k":0})", false, "elements over 16"},
        {"a comment hiding a quote", R"([/*"*/0,0/*"*/])", false, "comment"},
        {"a line comment", "[0]//x", false, "comment"},
        {"a trailing comma", "[0,1,]", false, "not strict JSON"},
        {"something after the value", "[0] [1]", false, "not strict JSON"},
        {"not JSON", "{x}", false, "not strict JSON"},
    };
    for (const LimitRow& row : rows) {
        SCOPED_TRACE(row.name);
        Json::Value root(17);
        std::string problem;
        EXPECT_EQ(vq_p2p::parse_limited_json(row.text, limits, root, &problem), row.accepted);
        if (row.accepted) {
            EXPECT_TRUE(problem.empty());
        } else {
            EXPECT_NE(problem.find(row.problem), std::string::npos) << problem;
            EXPECT_TRUE(root.isNull());
        }
    }
}

// The lists the servers answer: the real forms are read, 1 MiB of zeros or a comment that
// hides elements is refused (the fetch caps a body at 1 MiB).
TEST(LimitedJson, ServerListsAreReadWithinTheirLimits)
{
    const std::string zeros = "[" + Repeat("0,", 500000) + "0]";
    vq_p2p::region_reply region;
    EXPECT_TRUE(vq_p2p::parse_region_reply(R"({"id":7,"VQ":"iot.example.test:443","XX":"10.0.0.1:443"})", region));
    EXPECT_EQ(region.servers.size(), 2u);
    EXPECT_FALSE(vq_p2p::parse_region_reply(R"({"id":7,"VQ":)" + zeros + "}", region));
    EXPECT_FALSE(vq_p2p::parse_region_reply(R"({"id":7,/*"*/"VQ":"a"/*"*/})", region));

    bool parsed = false;
    EXPECT_EQ(vq_p2p_v1::parse_server_list(R"({"ip_list":["10.0.0.1","10.0.0.2"],"port":4433})", &parsed).size(), 2u);
    EXPECT_TRUE(parsed);
    EXPECT_TRUE(vq_p2p_v1::parse_server_list(R"({"ip_list":)" + zeros + R"(,"port":4433})", &parsed).empty());
    EXPECT_FALSE(parsed);
}

} // namespace
