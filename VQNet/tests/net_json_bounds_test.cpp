// Bounds on peers' JSON texts: size, element count and nesting are checked before any
// tree is built; strings (with escaped quotes) hide their commas and brackets.
#include <gtest/gtest.h>

#include <string>

#include "vq_common/json_bounds.h"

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
