// Interpretation of directory, DDNS, mediaport, login-range and agent answers, including
// the values that must decide nothing.
#include <gtest/gtest.h>

#include "vq_resolve/probe_answers.h"

using namespace vqnet;

// Each row holds raw answer text and what read_ddns_location must make of it. Rows with found
// false compare nothing but the missing result, so their host and port are placeholders.
TEST(ProbeAnswers, DdnsLocationTable)
{
    struct Case {
        const char* text;
        bool found;
        const char* host;
        unsigned port;
    };
    const Case cases[] = {
        {"location: http://10.0.0.5:8080/index.html\r\n\r\nbody", true, "10.0.0.5", 8080},
        {"Location: http://10.0.0.5/x\r\n", true, "10.0.0.5", 0},
        {"location: http://rec.example\r\n\r\n", true, "rec.example", 0},
        {"location: http://10.0.0.5:8080\r\n\r\n", true, "10.0.0.5", 0}, // no "/" after the port
        {"location: https://10.0.0.5:8443/\r\n\r\n", false, "", 0},
        {"location: http://10.0.0.5:0/\r\n\r\n", false, "", 0},
        {"location: http://10.0.0.5:99999/\r\n\r\n", false, "", 0},
        {"location: http://10.0.0.5:80a/\r\n\r\n", false, "", 0},
        {"location: http://bad host/\r\n\r\n", false, "", 0},
        {"location: http://:80/\r\n\r\n", false, "", 0},
        {"no field", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto target = read_ddns_location(c.text);
        // An ASSERT, because the lines below dereference the optional; a wrong result ends the
        // test here.
        ASSERT_EQ(target.has_value(), c.found);
        if (c.found) {
            EXPECT_EQ(target->host, c.host);
            EXPECT_EQ(target->port, c.port);
        }
    }
}

TEST(ProbeAnswers, DirectoryTextsTable)
{
    // The same answer goes through two calls, so that the second shows which fields a later text
    // leaves alone and which it overwrites.
    directory_answer a;
    read_directory_http("<LocalIP>10.0.0.2</LocalIP><HttpPort>80</HttpPort><MediaPort>9000</MediaPort>"
                        "<RemoteIP>::1</RemoteIP>",
                        a);
    EXPECT_EQ(a.local_ip, "10.0.0.2");
    EXPECT_EQ(a.remote_ip, "::1");
    EXPECT_EQ(a.http_port, 80u);
    EXPECT_EQ(a.media_port, 9000u);
    // Missing tags keep the fields; bad values decide nothing.
    read_directory_http("<LocalIP>host.example</LocalIP><HttpPort>65536</HttpPort>", a);
    EXPECT_EQ(a.local_ip, "");
    EXPECT_EQ(a.remote_ip, "::1");
    EXPECT_EQ(a.http_port, 0u);
    EXPECT_EQ(a.media_port, 9000u);
    directory_answer t;
    read_directory_tcp("BMSP/0.3 200 OK\r\nIP: 10.0.0.3\r\nWEB_PORT: 81\r\nSTREAM_PORT: 9001\r\n\r\n", t);
    EXPECT_EQ(t.local_ip, "10.0.0.3");
    EXPECT_EQ(t.http_port, 81u);
    EXPECT_EQ(t.media_port, 9001u);
    // A fresh answer, since t already holds an address that would hide what this call does.
    directory_answer u;
    read_directory_tcp("IP: 10.0.0.3", u); // no line end: no value
    EXPECT_EQ(u.local_ip, "");
}

TEST(ProbeAnswers, MediaportTable)
{
    EXPECT_EQ(read_mediaport_port("<port>9000</port>"), 9000u);
    EXPECT_FALSE(read_mediaport_port("<port>x</port>"));
    // Both tags are there but in the wrong order, so finding each of them is not enough.
    EXPECT_FALSE(read_mediaport_port("</port>9000<port>"));
    EXPECT_FALSE(read_mediaport_port("<port>0</port>"));

    auto r = read_mediaport_redirect("location: http://10.0.0.2:8088/x\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->protocol, "http");
    EXPECT_EQ(r->port, 8088u);
    // Without a port in the address, https gives 443.
    r = read_mediaport_redirect("location: https://10.0.0.2/x\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->protocol, "https");
    EXPECT_EQ(r->port, 443u);
    // A scheme other than http comes back as "https", not as a failure.
    r = read_mediaport_redirect("location: ftp://10.0.0.2/x\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->protocol, "https");
    // This text ends in a single line end, where the accepted ones end in a blank line.
    // read_ddns_location is more lenient and takes such a text.
    r = read_mediaport_redirect("location: http://10.0.0.2/x\r\n");
    EXPECT_FALSE(r);
    EXPECT_FALSE(read_mediaport_redirect("location: not a url\r\n\r\n"));
    EXPECT_FALSE(read_mediaport_redirect("location: http://10.0.0.2:70000/\r\n\r\n"));
}

TEST(ProbeAnswers, LoginRangeAndAgentTable)
{
    // An object under "data" decides, and a null version counts like a missing one. Without that
    // object the answer stays undecided, whether the JSON is of another shape or cannot be parsed.
    EXPECT_EQ(read_login_range(R"({"data":{"http_api_version":"1"}})"), login_range_answer::with_version);
    EXPECT_EQ(read_login_range(R"({"data":{"http_api_version":null}})"), login_range_answer::without_version);
    EXPECT_EQ(read_login_range(R"({"data":{}})"), login_range_answer::without_version);
    EXPECT_EQ(read_login_range(R"({"data":null})"), login_range_answer::undecided);
    EXPECT_EQ(read_login_range(R"([1])"), login_range_answer::undecided);
    EXPECT_EQ(read_login_range("nope"), login_range_answer::undecided);

    auto s = read_agent_start(R"({"p2p_seq":7,"port":4000,"protocol":"media","p2p_mode":"lan","vid":1,"pid":2,"gid":70000})");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->p2p_seq, 7);
    EXPECT_EQ(s->port, 4000u);
    EXPECT_EQ(s->protocol_bits, 0x40u);
    EXPECT_EQ(s->path_mode, 2);
    // The id is cut to 16 bits, not refused: 70000 - 65536 = 4464.
    EXPECT_EQ(s->gid, static_cast<std::uint16_t>(70000));
    // Wrong types read as missing.
    s = read_agent_start(R"({"p2p_seq":"7","port":-1,"protocol":5,"p2p_mode":1})");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->p2p_seq, 0);
    EXPECT_EQ(s->port, 0u);
    EXPECT_EQ(s->protocol_bits, 0u);
    EXPECT_EQ(s->path_mode, 0);
    EXPECT_FALSE(read_agent_start("not json"));
    // Two hundred unclosed brackets must give an empty result too, not an exception or a crash.
    EXPECT_FALSE(read_agent_start(std::string(200, '[')));

    auto st = read_agent_status(R"({"local_tcp_port":4001,"p2p_mode":"relay","regions_list":"eu","current_region":"eu"})");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->port, 4001u);
    EXPECT_EQ(st->path_mode, 1);
    // Unlike a start answer, where a bad port reads as 0, a status without a usable port number is
    // no status at all.
    EXPECT_FALSE(read_agent_status(R"({"p2p_mode":"relay"})"));
    EXPECT_FALSE(read_agent_status(R"({"local_tcp_port":"4001"})"));
    EXPECT_FALSE(read_agent_status(R"({"local_tcp_port":70000})"));
}
