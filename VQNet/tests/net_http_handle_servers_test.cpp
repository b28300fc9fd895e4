// The HTTP request handle through its C entries against real servers on loopback: Python's
// http.server behind its ssl module (a certificate of the test CA, made with `openssl req`)
// and lighttpd with mod_auth and mod_openssl. Digest and Basic credentials, a 404 with a
// body, the cookie and token of one answer sent with the next request, and a server whose
// key is not the pinned one.
#include <gtest/gtest.h>

#include <json/json.h>

#include <condition_variable>
#include <mutex>
#include <sstream>

#include "VQNet.h"
#include "media_fixture.h"
#include "net_http_fixture.h"
#include "net_test_util.h"
#include "net_tls_fixture.h"
#include "net_web_fixture.h"
#include "vq_common/cert_pins.h"
#include "vq_common/tls_trust.h"
#include "vq_http/http_digest_hash.h"

namespace {

// The answers the C callback gave, in order.
struct Answers {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> texts;
};
Answers* g_answers = nullptr;

void OnAnswer(VQNetHttpClientResult* result)
{
    std::lock_guard<std::mutex> lock(g_answers->mutex);
    g_answers->texts.emplace_back(result->json);
    g_answers->cv.notify_all();
}

Json::Value ParseServersJson(const std::string& text)
{
    Json::Value v;
    std::string errs;
    std::istringstream in(text);
    Json::parseFromStream(Json::CharReaderBuilder(), in, &v, &errs);
    return v;
}

// What one request through the C entries gives: the handle's result JSON.
struct Call {
    std::string url;
    int method = 0;
    const char* body = nullptr;
    const char* user_name = nullptr;
    const char* password = nullptr;
    const char* cookie = nullptr;
    const char* token = nullptr;
};

class NetHttpHandleServers : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_answers = &m_answers;
        ASSERT_TRUE(vqnettest::StartNetForHttp(m_dir)); // makes the test CA and its certificates in m_dir
    }
    void TearDown() override
    {
        vqnettest::StopNetForHttp();
        g_answers = nullptr;
    }

    // One request; the result JSON, or null when no callback came in time.
    Json::Value Request(const Call& call)
    {
        std::size_t before = 0;
        {
            std::lock_guard<std::mutex> lock(m_answers.mutex);
            before = m_answers.texts.size();
        }
        _VQNetHttpClientInfo_ info{};
        info.url = call.url.c_str();
        info.method = call.method;
        info.body = call.body;
        info.callback = &OnAnswer;
        info.user_name = call.user_name;
        info.password = call.password;
        info.cookie = call.cookie;
        info.token = call.token;
        info.connect_timeout = 5;
        info.request_timeout = 5;
        void* handle = VQNetStartHttpClient(&info);
        EXPECT_NE(handle, nullptr) << call.url;
        if (handle == nullptr)
            return Json::Value();
        std::string text;
        {
            std::unique_lock<std::mutex> lock(m_answers.mutex);
            if (m_answers.cv.wait_for(lock, std::chrono::seconds(15), [&] { return m_answers.texts.size() > before; }))
                text = m_answers.texts[before];
        }
        VQNetStopHttpClient(&handle);
        EXPECT_EQ(handle, nullptr);
        {
            std::lock_guard<std::mutex> lock(m_answers.mutex);
            EXPECT_EQ(m_answers.texts.size(), before + 1) << "one callback per request: " << call.url;
        }
        return text.empty() ? Json::Value() : ParseServersJson(text);
    }

    // Python's http.server with TLS (simnet/http_client_peer.py) on one of the certificates.
    std::unique_ptr<vqnettest::SimPeer> PythonTls(const std::string& cert)
    {
        auto peer = std::make_unique<vqnettest::SimPeer>(
            m_dir.path(), "http_client_peer.py",
            std::vector<std::string>{"--tls", m_dir.file(cert + ".pem"), m_dir.file(cert + ".key")});
        return peer;
    }

    std::string PublicKeyHash(const std::string& cert) { return vqnettest::PinOfCertificate(m_dir.file(cert + ".pem")); }

    vqtest::TempDir m_dir;
    Answers m_answers;
};

TEST_F(NetHttpHandleServers, PythonTlsServerCredentialsStatusAndCookie)
{
    auto peer = PythonTls("localhost");
    ASSERT_NE(peer->port(), 0u);
    const std::string base = "https://127.0.0.1:" + std::to_string(peer->port());

    // Digest (qop auth) and Basic with the right password.
    Json::Value r = Request({base + "/digest", 0, nullptr, "admin", "secret"});
    EXPECT_EQ(r["status"].asString(), "success");
    EXPECT_EQ(r["http_code"].asInt(), 200);
    EXPECT_EQ(r["http_body"].asString(), "in /digest");
    r = Request({base + "/basic401", 1, "{}", "admin", "secret"});
    EXPECT_EQ(r["http_code"].asInt(), 200);
    EXPECT_EQ(r["http_body"].asString(), "welcome");
    // A wrong password: the server's second 401 is the client's failure.
    r = Request({base + "/digest", 0, nullptr, "admin", "wrong"});
    EXPECT_EQ(r["status"].asString(), "generate_auth_err");
    EXPECT_EQ(r["http_code"].asInt(), 0);
    EXPECT_EQ(r["http_body"].asString(), "");

    // 404 with a body: "fail", the body left out.
    r = Request({base + "/status/404", 0});
    EXPECT_EQ(r["status"].asString(), "fail");
    EXPECT_EQ(r["http_code"].asInt(), 404);
    EXPECT_EQ(r["http_body"].asString(), "");
    // 200 without a body.
    r = Request({base + "/empty200", 0});
    EXPECT_EQ(r["status"].asString(), "unknown error");
    EXPECT_EQ(r["http_code"].asInt(), 200);

    // The cookie and token of one answer go with the next request, instead of the
    // credentials; one of the two alone is not given back.
    r = Request({base + "/cookie", 1, "{}", "admin", "secret"});
    ASSERT_EQ(r["status"].asString(), "success");
    const std::string cookie = r["cookie"].asString();
    const std::string token = r["token"].asString();
    EXPECT_EQ(cookie, "sid=abc; Path=/");
    EXPECT_EQ(token, "tok123");
    EXPECT_FALSE(Request({base + "/cookieonly", 0}).isMember("cookie"));
    r = Request({base + "/echo/next", 1, R"({"b":2})", "admin", "secret", cookie.c_str(), token.c_str()});
    ASSERT_EQ(r["http_code"].asInt(), 200);
    const Json::Value head = ParseServersJson(r["http_body"].asString());
    EXPECT_EQ(head["Cookie"].asString(), cookie);
    EXPECT_EQ(head["X-csrftoken"].asString(), token);
    EXPECT_FALSE(head.isMember("Authorization"));
    EXPECT_EQ(head["_method"].asString(), "POST");
    EXPECT_EQ(head["_body"].asString(), R"({"b":2})");
    EXPECT_EQ(head["Host"].asString(), "127.0.0.1:" + std::to_string(peer->port()));
    peer->stop();
}

// A recorder's key is pinned: the same server passes with its own key's pin and is refused
// under another key's pin (no HTTP exchange, no callback text of the server).
TEST_F(NetHttpHandleServers, PythonTlsServerWithAnotherKeyThanThePinnedOneIsRefused)
{
    vqnet::tls_trust_settings trust;
    trust.first_contact_trust = true; // the self-signed key is checked against its pin
    vqnet::set_tls_trust_settings(trust);
    auto peer = PythonTls("self_a");
    ASSERT_NE(peer->port(), 0u);
    const std::string device = "127.0.0.1:" + std::to_string(peer->port());
    const std::string url = "https://" + device + "/ok/pinned";
    const std::string own = PublicKeyHash("self_a");
    const std::string other = PublicKeyHash("self_b");
    ASSERT_FALSE(own.empty());
    ASSERT_FALSE(other.empty());
    ASSERT_NE(own, other);

    ASSERT_TRUE(vqnet::cert_pins::instance().store(device, own));
    Json::Value r = Request({url, 0});
    EXPECT_EQ(r["status"].asString(), "success");
    EXPECT_EQ(r["http_body"].asString(), "ok /ok/pinned");

    ASSERT_TRUE(vqnet::cert_pins::instance().store(device, other));
    r = Request({url, 0});
    EXPECT_EQ(r["http_code"].asInt(), 0);
    EXPECT_NE(r["status"].asString(), "success");
    EXPECT_EQ(r["http_body"].asString(), "");
    // The refusal keeps the pin as it was.
    EXPECT_EQ(vqnettest::PinFound(device).value_or(""), other);
    EXPECT_NE(vqnettest::ReadFile(m_dir.file("net.log")).find("[cert    ] refused " + device + ": key"),
              std::string::npos);
    EXPECT_EQ(vqnettest::Occurrences(peer->output(), "req "), 1) << peer->output();
    peer->stop();
}

// lighttpd: Digest (MD5) and Basic realms, plain and through mod_openssl, and its own 404
// page.
TEST_F(NetHttpHandleServers, LighttpdDigestBasicAnd404)
{
    const std::string realm = "vq";
    const std::string base = std::string("admin:") + realm;
    vqnettest::WriteFile(m_dir.file("htdigest"), base + ":" + parse_details::md5(base + ":se cret") + "\n");
    const std::string rule = "\"realm\" => \"vq\", \"require\" => \"valid-user\"";
    vqtest::TempDir www;
    vqnettest::Lighttpd server(www.path(), m_dir.path(),
                               {{"digest/a.txt", "in digest"}, {"basic/a.txt", "in basic"}, {"open/a.txt", "open"}},
                               "server.modules += (\"mod_auth\", \"mod_authn_file\")\n"
                               "auth.backend = \"htdigest\"\n"
                               "auth.backend.htdigest.userfile = \"" + m_dir.file("htdigest") + "\"\n"
                               "auth.require = (\n"
                               " \"/digest/\" => (\"method\" => \"digest\", \"algorithm\" => \"MD5\", " + rule + "),\n"
                               " \"/basic/\" => (\"method\" => \"basic\", " + rule + "),\n"
                               ")\n");
    ASSERT_TRUE(server.running());
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        const std::string origin = std::string(tls ? "https" : "http") + "://127.0.0.1:" +
                                   std::to_string(tls ? server.https_port() : server.http_port());
        struct Row {
            const char* path;
            const char* user;
            const char* password;
            int code;
            const char* status;
            const char* body;
        } rows[] = {
            {"/digest/a.txt", "admin", "se cret", 200, "success", "in digest"},
            {"/basic/a.txt", "admin", "se cret", 200, "success", "in basic"},
            // A 401 the client cannot answer is its failure: no code, no body.
            {"/digest/a.txt", "admin", "wrong", 0, "generate_auth_err", ""},
            {"/basic/a.txt", nullptr, nullptr, 0, "generate_auth_err", ""},
            {"/open/none.txt", nullptr, nullptr, 404, "fail", ""},
            {"/open/a.txt", nullptr, nullptr, 200, "success", "open"},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.path);
            const Json::Value r = Request({origin + row.path, 0, nullptr, row.user, row.password});
            EXPECT_EQ(r["http_code"].asInt(), row.code) << r.toStyledString();
            EXPECT_EQ(r["status"].asString(), row.status);
            EXPECT_EQ(r["http_body"].asString(), row.body);
        }
    }
    // curl agrees on the Digest realm, so a failure above is the client's.
    const std::string code = vqtest::RunCapture({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--digest", "-u",
                                                 "admin:se cret", "http://127.0.0.1:" +
                                                     std::to_string(server.http_port()) + "/digest/a.txt"});
    EXPECT_EQ(code, "200");
}

} // namespace
