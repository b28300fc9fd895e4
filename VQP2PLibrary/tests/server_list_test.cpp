// Server list replies and cache contents: which texts give which endpoints.
#include <gtest/gtest.h>

#include "v1/net/server_list.h"

namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

// The two expectations are independent: a text can be well-formed JSON, so parsed is true, and
// still give no endpoints, as with port 0.
struct Case {
    const char* text;
    bool parsed;
    std::vector<std::string> endpoints; // "address port"
};

// Flattens the endpoints to strings in list order, so comparing the vectors also checks that the
// reply's order is kept and a failure prints readable addresses.
std::vector<std::string> Texts(const std::vector<tcp::endpoint>& list)
{
    std::vector<std::string> out;
    for (const tcp::endpoint& e : list)
        out.push_back(e.address().to_string() + " " + std::to_string(e.port()));
    return out;
}

TEST(ServerList, Replies)
{
    const Case cases[] = {
        {R"({"ip_list":["10.0.0.1","10.0.0.2"],"port":8443})", true, {"10.0.0.1 8443", "10.0.0.2 8443"}},
        {R"({"ip_list":["2001:db8::1","10.0.0.1"],"port":1})", true, {"2001:db8::1 1", "10.0.0.1 1"}},
        // The port must be 1 to 65535 as a whole: no wrap to its low bits.
        {R"({"ip_list":["10.0.0.1"],"port":0})", true, {}},
        {R"({"ip_list":["10.0.0.1"],"port":65536})", true, {}},
        {R"({"ip_list":["10.0.0.1"],"port":70000})", true, {}},
        {R"({"ip_list":["10.0.0.1"],"port":-1})", true, {}},
        {R"({"ip_list":["10.0.0.1"],"port":"443"})", true, {}},
        {R"({"ip_list":["10.0.0.1"],"port":443.5})", true, {}},
        {R"({"ip_list":["10.0.0.1"]})", true, {}},
        // Entries that are not IP addresses are skipped; none left means no list.
        {R"({"ip_list":["router.example","10.0.0.3","",7,null,"10.0.0.256"],"port":443})", true, {"10.0.0.3 443"}},
        {R"({"ip_list":["router.example"],"port":443})", true, {}},
        {R"({"ip_list":[],"port":443})", true, {}},
        {R"({"ip_list":"10.0.0.1","port":443})", true, {}},
        {R"(["10.0.0.1"])", true, {}},
        {R"({"ip_list":["10.0.0.1"],"port":443)", false, {}},
        {"", false, {}},
        {"not json", false, {}},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected value, so a parser that leaves the flag unwritten
        // fails the row.
        bool parsed = !c.parsed;
        EXPECT_EQ(Texts(vq_p2p_v1::parse_server_list(c.text, &parsed)), c.endpoints) << c.text;
        EXPECT_EQ(parsed, c.parsed) << c.text;
    }
}

TEST(ServerList, ScopedIpv6KeepsItsScope)
{
    const auto list = vq_p2p_v1::parse_server_list(R"({"ip_list":["fe80::1%1"],"port":65535})");
    // Asserted, because the lines below index the first element.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].address().to_v6().scope_id(), 1u);
    EXPECT_EQ(list[0].port(), 65535);
}

TEST(ServerList, DeepNestingIsRefusedNotRecursed)
{
    // The brackets balance, so the text is well-formed JSON and its depth of 100000 is the only
    // ground for refusing it.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // Starts true, so the refusal has to be written by the parser.
    bool parsed = true;
    EXPECT_TRUE(vq_p2p_v1::parse_server_list(deep, &parsed).empty());
    EXPECT_FALSE(parsed);
}

TEST(ServerList, CacheFileName)
{
    // The name is the Base64 of the whole text plus ".txt". These 23 bytes are seven groups of
    // three and two left over, hence 32 characters with one padding sign.
    EXPECT_EQ(vq_p2p_v1::domain_cache_file_name("lists.p2p.test/list?x=1"), "bGlzdHMucDJwLnRlc3QvbGlzdD94PTE=.txt");
    // A single byte gives two characters and two padding signs.
    EXPECT_EQ(vq_p2p_v1::domain_cache_file_name("a"), "YQ==.txt");
}

} // namespace
