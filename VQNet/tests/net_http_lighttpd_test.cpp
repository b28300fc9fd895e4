// The HTTP client against lighttpd's mod_auth on loopback, plain and through
// mod_openssl: Digest with algorithm MD5, SHA-256 and "MD5|SHA-256" (two challenges),
// SHA-256 with userhash (an htdigest file with the userhash column), and Basic. curl
// passes the same configuration first, so that a failure is the client's.
#include <gtest/gtest.h>

#include <fstream>

#include "media_fixture.h"
#include "net_http_fixture.h"
#include "net_test_util.h"
#include "net_tls_fixture.h"
#include "net_web_fixture.h"
#include "vq_common/tls_trust.h"
#include "vq_http/http_digest_hash.h"

namespace {

using vqnettest::HttpRecorder;
using vqnettest::Request;
using vqnettest::Server;

// Five areas of one lighttpd instance, started once for the suite, each hold three small text
// files behind their own login rule. The tests take the area's name as parameter and walk the
// plain port and then the TLS port. SetUp starts the network library anew for each test and hands
// it the suite's CA file, so the server has to be up before any client is made. Answers arrive in
// an HttpRecorder, while the series test counts lines in the library's net.log to see how its
// requests travelled.
const char kUser[] = "admin";
const char kPwd[] = "se cret";
// The realm is part of the hashed text in the htdigest file, and the rule string in SetUpTestSuite
// spells it out once more. Changing one without the other makes every login fail.
const char kRealm[] = "vq";

class NetHttpLighttpd : public ::testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new vqtest::TempDir();
        // A failed assertion returns from here with s_server still null, which is why SetUp checks
        // the pointer before it asks whether the server runs.
        ASSERT_TRUE(vqnettest::MakeTestCertificates(s_dir->path()));
        // user:realm:digest:userhash, once with MD5 and once with SHA-256 digests.
        const std::string base = std::string(kUser) + ":" + kRealm;
        // The digest covers "admin:vq:se cret" and the userhash covers "admin:vq", so base is
        // hashed once with the password and once without.
        vqnettest::WriteFile(s_dir->file("htdigest"),
                             base + ":" + parse_details::md5(base + ":" + kPwd) + ":" + parse_details::md5(base) + "\n" +
                                 base + ":" + parse_details::sha256(base + ":" + kPwd) + ":" +
                                 parse_details::sha256(base) + "\n");
        // Each body names its own path, as in "in md5/a.txt", so a test can tell that the file it
        // asked for came back.
        std::map<std::string, std::string> files;
        for (const char* area : {"md5", "sha", "both", "uh", "basic"})
            for (const char* name : {"a.txt", "b.txt", "c.txt"})
                files[std::string(area) + "/" + name] = std::string("in ") + area + "/" + name;
        const std::string rule = "\"realm\" => \"vq\", \"require\" => \"valid-user\"";
        // All areas share this one htdigest backend, Basic included; they differ in method,
        // algorithm and userhash.
        s_server = new vqnettest::Lighttpd(
            s_dir->path(), s_dir->path(), files,
            "server.modules += (\"mod_auth\", \"mod_authn_file\")\n"
            "auth.backend = \"htdigest\"\n"
            "auth.backend.htdigest.userfile = \"" + s_dir->file("htdigest") + "\"\n"
            "auth.require = (\n"
            " \"/md5/\" => (\"method\" => \"digest\", \"algorithm\" => \"MD5\", " + rule + "),\n"
            " \"/sha/\" => (\"method\" => \"digest\", \"algorithm\" => \"SHA-256\", " + rule + "),\n"
            " \"/both/\" => (\"method\" => \"digest\", \"algorithm\" => \"MD5|SHA-256\", " + rule + "),\n"
            " \"/uh/\" => (\"method\" => \"digest\", \"algorithm\" => \"SHA-256\", \"userhash\" => \"enable\", " +
                rule + "),\n"
            " \"/basic/\" => (\"method\" => \"basic\", " + rule + "),\n"
            ")\n");
    }
    static void TearDownTestSuite()
    {
        // The server goes first because its configuration and password file lie in the folder that
        // s_dir removes.
        delete s_server;
        delete s_dir;
        s_server = nullptr;
        s_dir = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(s_server && s_server->running());
        ASSERT_TRUE(vqnettest::StartNetForHttp(m_dir));
        // The server's certificate comes from the suite's CA.
        vqnet::tls_trust_settings trust;
        trust.ca_file = s_dir->file("ca.pem");
        trust.first_contact_trust = false;
        vqnet::set_tls_trust_settings(trust);
    }
    void TearDown() override { vqnettest::StopNetForHttp(); }

    unsigned Port(bool tls) const { return tls ? s_server->https_port() : s_server->http_port(); }

    // Returns what curl prints. The body goes to /dev/null and -w prints the status, so success is
    // exactly "200"; --stderr - mixes error text into the result, which then shows up in the
    // failed comparison.
    std::string Curl(const std::string& area, bool tls, bool post)
    {
        const bool basic = area == "basic";
        std::vector<std::string> argv = {"curl", "--http1.1", "-sS", "--stderr", "-", "-o", "/dev/null", "-w", "%{http_code}",
                                         basic ? "--basic" : "--digest", "-u", std::string(kUser) + ":" + kPwd};
        if (post) {
            // An empty -d still makes curl send a POST, with a content length of zero.
            argv.insert(argv.end(), {"-H", "Content-Type: application/json", "-d", ""});
        }
        // Without the suite's CA, curl would check the test certificate against its default store
        // and refuse it.
        if (tls)
            argv.insert(argv.end(), {"--cacert", s_dir->file("ca.pem")});
        argv.push_back(std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(Port(tls)) + "/" + area +
                       "/a.txt");
        return vqtest::RunCapture(argv);
    }

    static vqtest::TempDir* s_dir;
    static vqnettest::Lighttpd* s_server;
    // A folder for each test, so the counts taken from net.log don't include lines of another
    // area.
    vqtest::TempDir m_dir;
};

vqtest::TempDir* NetHttpLighttpd::s_dir = nullptr;
vqnettest::Lighttpd* NetHttpLighttpd::s_server = nullptr;

TEST_P(NetHttpLighttpd, PostAndGetAreLetIn)
{
    const std::string area = GetParam();
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        ASSERT_EQ(Curl(area, tls, true), "200");
        ASSERT_EQ(Curl(area, tls, false), "200");

        auto post = std::make_shared<vq::http_post_client>("lighttpd");
        ASSERT_TRUE(post->set_login_param(Server("127.0.0.1", Port(tls), kUser, kPwd)));
        HttpRecorder posted;
        // No body: lighttpd takes no request body for a static file and ends the connection.
        post->post(Request("/" + area + "/a.txt", tls, 5, 5), posted.callback<vq::http_post_client>(), false);
        // The outcome is read without waiting because post delivers it before returning; the
        // async_get below needs wait(1) for the same check.
        ASSERT_EQ(posted.outcomes().size(), 1u);
        EXPECT_EQ(posted.outcomes()[0].result, "operation_success");
        EXPECT_EQ(posted.outcomes()[0].status, 200u);
        EXPECT_EQ(posted.outcomes()[0].body, "in " + area + "/a.txt");
        post->stop("done", false);

        auto get = std::make_shared<vq::http_get_client>("lighttpd");
        ASSERT_TRUE(get->set_login_param(Server("127.0.0.1", Port(tls), kUser, kPwd)));
        HttpRecorder got;
        get->async_get(Request("/" + area + "/b.txt", tls, 5, 5), got.callback<vq::http_get_client>());
        ASSERT_EQ(got.wait(1).size(), 1u);
        EXPECT_EQ(got.outcomes()[0].status, 200u);
        EXPECT_EQ(got.outcomes()[0].body, "in " + area + "/b.txt");
        get->stop("done", false);
    }
}

// A series to different targets over one connection: each request carries an answer of
// its own (lighttpd refuses a repeated one with 400 "uri mismatch").
TEST_P(NetHttpLighttpd, SeriesOverOneAuthenticatedConnection)
{
    const std::string area = GetParam();
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        auto post = std::make_shared<vq::http_post_client>("series");
        ASSERT_TRUE(post->set_login_param(Server("127.0.0.1", Port(tls), kUser, kPwd)));
        // Both passes write to one log, so the TLS pass must subtract the lines the plain pass
        // left.
        const int sends_before = vqnettest::CountIn(m_dir.file("net.log"), ", send_request");
        for (const char* name : {"a.txt", "b.txt", "c.txt", "a.txt"}) {
            HttpRecorder rec;
            // An empty body: lighttpd closes after a POST body to a static file.
            post->post(Request("/" + area + "/" + name, tls, 5, 5), rec.callback<vq::http_post_client>(), false);
            ASSERT_EQ(rec.outcomes().size(), 1u);
            EXPECT_EQ(rec.outcomes()[0].status, 200u) << name << ": " << rec.outcomes()[0].body;
        }
        // The expected difference is one less than the four posts of the loop; a longer or shorter
        // list of names changes this number too.
        EXPECT_EQ(vqnettest::CountIn(m_dir.file("net.log"), ", send_request") - sends_before, 3)
            << vqnettest::ReadFile(m_dir.file("net.log"));
        post->stop("done", false);
    }
    // Counted over the whole test: one lookup for the plain client and one for the TLS client. A
    // client that reconnected between posts with a new lookup would raise it.
    EXPECT_EQ(vqnettest::CountIn(m_dir.file("net.log"), "async_resolve"), 2);
}

// Each value serves as URL prefix and folder name, so it needs both files and an auth.require rule
// in SetUpTestSuite. Curl also compares against "basic" to choose its method.
INSTANTIATE_TEST_SUITE_P(Areas, NetHttpLighttpd, ::testing::Values("md5", "sha", "both", "uh", "basic"));

} // namespace
