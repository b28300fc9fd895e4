// The HTTP request handle: the result conversion as a table (the jsoncpp default writer's
// text), the record its C callback receives, a request end to end, a stop before the
// answer, and the stream-key completion with a stand-in fetcher.
#include <gtest/gtest.h>

#include <json/json.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "net_http_fixture.h"
#include "net_test_util.h"
#include "net_web_fixture.h"
#include "vq_http/CHttpClient.h"
#include "vq_http/http_result_json.h"
#include "vq_http/http_url.h"
#include "media_fixture.h"
#include "VQNet.h"
#include "vq_http/stream_key_reply.h"

namespace {

namespace http = boost::beast::http;
using vqnettest::Request;
using vqnettest::Server;

// Builds a response in memory, with version 11 meaning HTTP/1.1. insert() adds a field without
// replacing one of the same name, and no Content-Length is set, so a conversion under test sees
// just the fields given here.
http::response<http::string_body> Answer(unsigned status, const std::string& body,
                                         const std::vector<std::pair<std::string, std::string>>& fields = {})
{
    http::response<http::string_body> res;
    res.version(11);
    res.result(status);
    res.body() = body;
    for (const auto& [name, value] : fields)
        res.insert(name, value);
    return res;
}

// The result code is looked at before the response: a failure gives code 0 and an empty body even
// when the response says 200 and holds "partial". With operation_success the status and body
// decide. Cookie and token appear only as a pair, and they appear for an empty 200 as well, next
// to "unknown error".
TEST(NetHttpHandle, ResultConversionTable)
{
    struct Row {
        const char* name;
        vq::http_err result;
        http::response<http::string_body> res;
        const char* text; // the whole text as the default writer writes it
    } rows[] = {
        {"failure: its text, code 0", vq::http_err::connect_timeout, Answer(200, ""),
         "{\n\t\"http_body\" : \"\",\n\t\"http_code\" : 0,\n\t\"status\" : \"connect_timeout\"\n}"},
        {"failure keeps no body", vq::http_err::read_err, Answer(200, "partial"),
         "{\n\t\"http_body\" : \"\",\n\t\"http_code\" : 0,\n\t\"status\" : \"read_err\"\n}"},
        {"200 with body and both fields: five keys", vq::http_err::operation_success,
         Answer(200, "{\"a\":1}", {{"Set-Cookie", "sid=1"}, {"X-csrftoken", "tok"}}),
         "{\n\t\"cookie\" : \"sid=1\",\n\t\"http_body\" : \"{\\\"a\\\":1}\",\n\t\"http_code\" : 200,\n"
         "\t\"status\" : \"success\",\n\t\"token\" : \"tok\"\n}"},
        {"one field gives neither", vq::http_err::operation_success, Answer(200, "b", {{"Set-Cookie", "sid=1"}}),
         "{\n\t\"http_body\" : \"b\",\n\t\"http_code\" : 200,\n\t\"status\" : \"success\"\n}"},
        {"the other field alone", vq::http_err::operation_success, Answer(200, "b", {{"X-csrftoken", "t"}}),
         "{\n\t\"http_body\" : \"b\",\n\t\"http_code\" : 200,\n\t\"status\" : \"success\"\n}"},
        {"404 with a body: fail, empty body", vq::http_err::operation_success, Answer(404, "not here"),
         "{\n\t\"http_body\" : \"\",\n\t\"http_code\" : 404,\n\t\"status\" : \"fail\"\n}"},
        {"200 without body: unknown error", vq::http_err::operation_success, Answer(200, ""),
         "{\n\t\"http_body\" : \"\",\n\t\"http_code\" : 200,\n\t\"status\" : \"unknown error\"\n}"},
        {"200 without body keeps no token", vq::http_err::operation_success,
         Answer(200, "", {{"Set-Cookie", "s"}, {"X-csrftoken", "t"}}),
         "{\n\t\"cookie\" : \"s\",\n\t\"http_body\" : \"\",\n\t\"http_code\" : 200,\n\t\"status\" : \"unknown error\",\n"
         "\t\"token\" : \"t\"\n}"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The whole string is compared, so key order, tabs and the spaces around the colons are
        // part of what callers get; another writer setting would fail here.
        EXPECT_EQ(vqnet::http_result_json(vq::make_error(row.result), row.res), row.text);
    }
}

TEST(NetHttpHandle, CategoryTexts)
{
    EXPECT_STREQ(vq::http_err_category().name(), "http_err_category");
    EXPECT_EQ(vq::make_error(vq::http_err::operation_success).message(), "operation_success");
    EXPECT_EQ(vq::make_error(vq::http_err::app_stopped).message(), "app_stopped");
    EXPECT_EQ(vq::make_error(vq::http_err::generate_auth_err).message(), "generate_auth_err");
    // Numbers without a text of their own, negative or positive, fall back to one common message.
    EXPECT_EQ(vq::http_err_category().message(-16), "unknown_err");
    EXPECT_EQ(vq::http_err_category().message(1), "unknown_err");
    // Success has to test false as an error_code, since that is how callers tell it from a
    // failure.
    EXPECT_FALSE(vq::make_error(vq::http_err::operation_success));
    EXPECT_TRUE(vq::make_error(vq::http_err::operation_fail));
}

// The URL splitter: TLS by scheme, port by scheme, the target, and the Host header curl
// sends for the same URL (the host as written, the port when not the default).
TEST(NetHttpHandle, UrlTable)
{
    // Rows for refused URLs give only the first two values. The others are then zero or null
    // pointers and must not be compared.
    struct Row {
        const char* url;
        bool ok;
        bool tls;
        const char* host;
        unsigned port;
        const char* target;
        const char* host_header;
    };
    // Some less obvious rows: the scheme is matched without regard to case, "ftp" is taken as TLS
    // on port 443, an empty query loses its question mark, and a port equal to the scheme's
    // default is left out of the Host value. An IPv6 host loses its brackets in host but keeps
    // them in host_header.
    const Row rows[] = {
        {"https://127.0.0.2/API/Login", true, true, "127.0.0.2", 443, "/API/Login", "127.0.0.2"},
        {"http://127.0.0.2:8080/p?q=1", true, false, "127.0.0.2", 8080, "/p?q=1", "127.0.0.2:8080"},
        {"HTTP://127.0.0.2:80/p?", true, false, "127.0.0.2", 80, "/p", "127.0.0.2"},
        {"ftp://127.0.0.2/x", true, true, "127.0.0.2", 443, "/x", "127.0.0.2"},
        {"http://dev.example", true, false, "dev.example", 80, "/", "dev.example"},
        {"https://[::1]:8443/a%20b?c=d%26e", true, true, "::1", 8443, "/a%20b?c=d%26e", "[::1]:8443"},
        {"http://[::1]/", true, false, "::1", 80, "/", "[::1]"},
        {"/relative/path", false},
        {"http://", false},
        {"http://127.0.0.2:0/", false},
        {"http://127.0.0.2:70000/", false},
        {"http://127.0.0.2:99999/", false},   // wraps to 34463 in a 16-bit reading
        {"http://127.0.0.2:65536/", false},
        {"https://127.0.0.2:65535/", true, true, "127.0.0.2", 65535, "/", "127.0.0.2:65535"},
        {"http://127.0.0.2:80abc", false},     // not a port: no path made of its rest
        {"http://127.0.0.2:8080x/p", false},
        {"whtthfCzzt-Hh2://0:2tt'p;", false}, // found by the URL fuzzer
        {"not a url", false},
        {"", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.url);
        const std::optional<vq::http_url> u = vq::split_http_url(r.url);
        // Has to be an ASSERT: it leaves the test on a mismatch, so u is not dereferenced below
        // when it is empty.
        ASSERT_EQ(u.has_value(), r.ok);
        if (!r.ok)
            continue;
        EXPECT_EQ(u->use_ssl, r.tls);
        EXPECT_EQ(u->host, r.host);
        EXPECT_EQ(u->port, r.port);
        EXPECT_EQ(u->target, r.target);
        EXPECT_EQ(u->host_header, r.host_header);
    }
}

// What the caller's C callback saw.
struct Seen {
    // Guards the fields below, which the callback writes while the test thread waits on cv.
    std::mutex mutex;
    std::condition_variable cv;
    int calls = 0;
    std::string text;
    void* user = nullptr;
    bool reserved_zero = false;
};
// The C callback is a plain function without captures, so it finds its record here. The user
// pointer is not used for that, which leaves it free to be checked as a value, or to stay null as
// in the unreachable server test.
Seen* g_seen = nullptr;

void RecordCallback(VQNetHttpClientResult* result)
{
    std::lock_guard<std::mutex> lock(g_seen->mutex);
    ++g_seen->calls;
    g_seen->text = result->json;
    g_seen->user = result->user;
    // Starts at true again on every call and drops to false at the first reserved byte that is not
    // zero.
    g_seen->reserved_zero = true;
    for (char c : result->reserved)
        g_seen->reserved_zero = g_seen->reserved_zero && c == 0;
    g_seen->cv.notify_all();
}

// Runs requests against a peer process on loopback. Start() fills a CHttpClient by hand, while the
// CEntries tests go through VQNetStartHttpClient; both report through RecordCallback into m_seen,
// and WaitCalls blocks the test until enough callbacks were counted.
class NetHttpHandleEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before the library starts, because RecordCallback dereferences it without a check.
        g_seen = &m_seen;
        ASSERT_TRUE(vqnettest::StartNetForHttp(m_dir));
        m_peer = std::make_unique<vqnettest::SimPeer>(m_dir.path(), "http_client_peer.py");
        ASSERT_NE(m_peer->port(), 0u);
    }
    void TearDown() override
    {
        // gtest runs TearDown even after a fatal failure in SetUp, so the peer may not have been
        // created. g_seen is cleared last, once the library that could still call back has been
        // stopped.
        if (m_peer)
            m_peer->stop();
        vqnettest::StopNetForHttp();
        g_seen = nullptr;
    }

    // A handle given its client and request directly.
    std::unique_ptr<vqnet::CHttpClient> Start(const std::string& target, bool post)
    {
        auto handle = std::make_unique<vqnet::CHttpClient>();
        // Callback, user and running are filled in before the request is started, since the answer
        // can arrive on another thread as soon as async_post or async_get has been called.
        handle->callback = &RecordCallback;
        handle->user = &m_seen;
        handle->running = 1;
        if (post) {
            handle->post_client = std::make_shared<vq::http_post_client>("url");
            EXPECT_TRUE(handle->post_client->set_login_param(Server("127.0.0.1", m_peer->port())));
            handle->post_client->async_post(Request(target, false, 2, 2, "{}"), handle->result_callback());
        } else {
            handle->get_client = std::make_shared<vq::http_get_client>("url");
            EXPECT_TRUE(handle->get_client->set_login_param(Server("127.0.0.1", m_peer->port())));
            handle->get_client->async_get(Request(target, false, 2, 2), handle->result_callback());
        }
        return handle;
    }

    bool WaitCalls(int n)
    {
        std::unique_lock<std::mutex> lock(m_seen.mutex);
        // Counts callbacks since m_seen.calls was last zero, not since this call. The predicate
        // also catches a callback that came before the wait began; after ten seconds without
        // enough of them the result is false.
        return m_seen.cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_seen.calls >= n; });
    }

    vqtest::TempDir m_dir;
    std::unique_ptr<vqnettest::SimPeer> m_peer;
    Seen m_seen;
};

TEST_F(NetHttpHandleEndToEnd, AnswerReachesTheCallerOnce)
{
    auto handle = Start("/cookie", true);
    ASSERT_TRUE(WaitCalls(1));
    // Stopped and destroyed before m_seen is read without its mutex; the count of 1 then also
    // shows that stopping added no second callback.
    handle->Stop();
    handle.reset();
    EXPECT_EQ(m_seen.calls, 1);
    EXPECT_EQ(m_seen.user, &m_seen);
    EXPECT_TRUE(m_seen.reserved_zero);
    Json::Value v;
    std::istringstream in(m_seen.text);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &v, nullptr));
    // The five keys are http_body, http_code, status, cookie and token; the last two are there
    // because this answer carries both fields.
    EXPECT_EQ(v.size(), 5u);
    EXPECT_EQ(v["status"].asString(), "success");
    EXPECT_EQ(v["http_code"].asInt(), 200);
    EXPECT_EQ(v["token"].asString(), "tok123");
    EXPECT_EQ(v["cookie"].asString(), "sid=abc; Path=/");

    auto get = Start("/status/404", false);
    // The counter still stands at 1 from the first request, so the second answer makes it 2.
    ASSERT_TRUE(WaitCalls(2));
    get.reset(); // the destructor stops it
    EXPECT_NE(m_seen.text.find("\"status\" : \"fail\""), std::string::npos) << m_seen.text;
    EXPECT_NE(m_seen.text.find("\"http_code\" : 404"), std::string::npos) << m_seen.text;
}

TEST_F(NetHttpHandleEndToEnd, UnreachableServerGivesItsFailure)
{
    // Its accept queue is full, so the connection attempt stays pending until the one-second
    // connect timeout. Declared before the handle, it is destroyed after it and keeps the port
    // occupied throughout.
    vqnettest::SilentListener full(true);
    auto handle = std::make_unique<vqnet::CHttpClient>();
    handle->callback = &RecordCallback;
    handle->running = 1;
    handle->post_client = std::make_shared<vq::http_post_client>("url");
    ASSERT_TRUE(handle->post_client->set_login_param(Server("127.0.0.1", full.port())));
    handle->post_client->async_post(Request("/x", false, 1, 1), handle->result_callback());
    ASSERT_TRUE(WaitCalls(1));
    // The same text as the first row of the conversion table, here produced by a real timeout.
    EXPECT_EQ(m_seen.text, "{\n\t\"http_body\" : \"\",\n\t\"http_code\" : 0,\n\t\"status\" : \"connect_timeout\"\n}");
}

TEST_F(NetHttpHandleEndToEnd, StopBeforeTheAnswerCallsNothing)
{
    auto handle = Start("/silent", true);
    // Long enough for the request to be under way, yet well inside its two-second timeout, so
    // neither an answer nor a timeout should have called back when Stop() runs. The second pause
    // gives a late callback time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(handle->Stop());
    handle.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(m_seen.calls, 0);
}

// The parser's verdict is not passed on: text that does not parse shows up in the callers as keys
// that lack their expected values.
Json::Value ParseJson(const std::string& text)
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errs;
    std::istringstream in(text);
    Json::parseFromStream(b, in, &v, &errs);
    return v;
}

// Through the C entries: the request line and Host that curl sends for the same URL,
// the body only with method 1, the credentials, cookie and token and the header values.
TEST_F(NetHttpHandleEndToEnd, CEntriesSendWhatCurlSends)
{
    const std::string base = "http://127.0.0.1:" + std::to_string(m_peer->port());
    struct Row {
        const char* name;
        std::string url;
        int method;
    };
    const Row rows[] = {
        {"path and query", base + "/echo/p?q=1", 0},
        {"post", base + "/echo", 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Back to zero for each row, so that WaitCalls(1) waits for this row's answer. The
        // previous row's handle has already been stopped by then.
        m_seen.calls = 0;
        _VQNetHttpClientInfo_ info{};
        info.url = r.url.c_str();
        info.body = R"({"a":1})";
        info.method = r.method;
        info.callback = &RecordCallback;
        info.user = &m_seen;
        info.burn_token = "burn";
        info.order_device_id = 7;
        info.cookie = "c=1";
        info.token = "tok";
        info.user_name = "admin";
        info.password = "secret";
        void* handle = VQNetStartHttpClient(&info);
        ASSERT_NE(handle, nullptr);
        ASSERT_TRUE(WaitCalls(1));
        VQNetStopHttpClient(&handle);
        EXPECT_EQ(handle, nullptr);
        const Json::Value result = ParseJson(m_seen.text);
        EXPECT_EQ(result["http_code"].asInt(), 200);
        // The peer answers with a JSON object describing the request it received, so the body
        // inside the result is parsed a second time: header names are keys, and _method, _body and
        // _target hold the rest.
        const Json::Value ours = ParseJson(result["http_body"].asString());
        EXPECT_EQ(ours["_method"].asString(), r.method == 1 ? "POST" : "GET");
        EXPECT_EQ(ours["_body"].asString(), r.method == 1 ? R"({"a":1})" : "");
        EXPECT_EQ(ours["Cookie"].asString(), "c=1");
        EXPECT_EQ(ours["X-csrftoken"].asString(), "tok");
        // User name and password are set too, but cookie and token together take their place, so
        // no Authorization header goes out.
        EXPECT_FALSE(ours.isMember("Authorization"));
        EXPECT_EQ(ours["x-burn-token"].asString(), "burn");
        EXPECT_EQ(ours["x_order_device_id"].asString(), "7");
        // Without curl only the comparison is skipped; the checks above have already run for this
        // row.
        if (!vqtest::HaveProgram("curl"))
            continue;
        int status = -1;
        // curl sends a plain GET even for the POST row. That does not matter, as only the target
        // and the Host header are compared.
        const Json::Value theirs = ParseJson(vqtest::RunCapture({"curl", "-s", "--max-time", "10", r.url}, &status));
        EXPECT_EQ(ours["_target"], theirs["_target"]);
        EXPECT_EQ(ours["Host"], theirs["Host"]);
    }
}

// Digest credentials without cookie and token; a URL that does not parse, a missing
// callback and a closed port.
TEST_F(NetHttpHandleEndToEnd, CEntriesCredentialsAndFailures)
{
    _VQNetHttpClientInfo_ info{};
    // Kept in a named string because info.url is a raw pointer; the c_str() of a temporary would
    // dangle after its statement.
    const std::string url = "http://127.0.0.1:" + std::to_string(m_peer->port()) + "/digest";
    info.url = url.c_str();
    info.callback = &RecordCallback;
    info.user = &m_seen;
    info.user_name = "admin";
    info.password = "secret";
    // A cookie without a token does not replace the credentials, so the Digest login still takes
    // place and ends in 200.
    info.cookie = "only the cookie";
    void* handle = VQNetStartHttpClient(&info);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(WaitCalls(1));
    VQNetStopHttpClient(&handle);
    EXPECT_EQ(ParseJson(m_seen.text)["http_code"].asInt(), 200) << m_seen.text;

    // From here the same info is reused with one thing wrong at a time: a bad URL, then no
    // callback, then no info at all. Each start must return null. Stopping a null pointer, or a
    // handle that an earlier stop already set to null, must simply return.
    info.url = "::not a url::";
    EXPECT_EQ(VQNetStartHttpClient(&info), nullptr);
    info.url = url.c_str();
    info.callback = nullptr;
    EXPECT_EQ(VQNetStartHttpClient(&info), nullptr);
    EXPECT_EQ(VQNetStartHttpClient(nullptr), nullptr);
    VQNetStopHttpClient(nullptr);
    VQNetStopHttpClient(&handle);

    unsigned closed_port = 0;
    {
        // Borrows a port number from the kernel; leaving the scope closes the listener, so nothing
        // is listening there when the request is made.
        vqnettest::SilentListener closed(false);
        closed_port = closed.port();
    }
    const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
    m_seen.calls = 0;
    info.url = refused.c_str();
    info.callback = &RecordCallback;
    handle = VQNetStartHttpClient(&info);
    // A closed port is not a start error: the handle is created as usual, and the failure arrives
    // through the callback with code 0.
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(WaitCalls(1));
    VQNetStopHttpClient(&handle);
    const Json::Value result = ParseJson(m_seen.text);
    EXPECT_EQ(result["http_code"].asInt(), 0);
    EXPECT_NE(result["status"].asString(), "success");
}

// The completion stores the reply and wakes the waiter even while another thread holds
// the fetcher's mutex for a moment (a try-lock would have dropped the reply).
TEST(NetHttpHandle, StreamKeyCompletionWaitsForTheFetchersMutex)
{
    vqnet::stream_key_reply fetcher;
    std::atomic<bool> held{false};
    std::thread holder([&] {
        std::lock_guard<std::mutex> lock(fetcher.mutex);
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    // Goes on only once the holder owns the mutex, so the completion below meets a locked mutex
    // and has to wait for up to about 200 ms.
    while (!held)
        std::this_thread::yield();
    bool woken = false;
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(fetcher.mutex);
        // The predicate makes the order irrelevant: if the completion ran before this thread got
        // the mutex, got_reply is already true and the wait returns at once.
        woken = fetcher.cv.wait_for(lock, std::chrono::seconds(5), [&] { return fetcher.got_reply; });
    });
    vqnet::complete_stream_key_fetch(fetcher, vq::make_error(vq::http_err::operation_success),
                                     Answer(200, "{\"key\":\"k\"}"));
    // Both threads are joined before woken and the fetcher's fields are read without the mutex.
    holder.join();
    waiter.join();
    EXPECT_TRUE(woken);
    EXPECT_TRUE(fetcher.got_reply);
    EXPECT_EQ(fetcher.key_reply, "{\"key\":\"k\"}");

    // One row for each way to fail: a transport error, a status other than 200, and a 200 with an
    // empty body.
    struct Row {
        vq::http_err result;
        unsigned status;
        const char* body;
    } failures[] = {
        {vq::http_err::read_timeout, 200, ""},
        {vq::http_err::operation_success, 404, "x"},
        {vq::http_err::operation_success, 200, ""},
    };
    for (const Row& row : failures) {
        // Set to true by hand, so that the check below proves the completion cleared the flag
        // rather than found it false.
        fetcher.got_reply = true;
        vqnet::complete_stream_key_fetch(fetcher, vq::make_error(row.result), Answer(row.status, row.body));
        EXPECT_FALSE(fetcher.got_reply);
    }
}

} // namespace
