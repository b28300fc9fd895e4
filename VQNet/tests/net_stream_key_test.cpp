// The stream-key fetcher against the recorder's HTTP side, plain and over TLS: the request
// and its session headers, which answers give a key, a stop during the wait, no request
// after a stop, many fetches without a lost wake-up; and the path-mode notices it turns
// into status texts for stand-in jobs.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "media_fixture.h"
#include "net_http_fixture.h"
#include "simrec_process.h"
#include "vq_conn/DevConnection.h"
#include "vq_conn/GetPrivateKey.h"

namespace {

using namespace std::chrono_literals;

// Checks what the key fetcher returns and what it really puts on the wire. Start gives the
// recorder one prepared answer for the key path and points m_conn at it; a test then calls
// get_private_key through a fetcher on m_conn and reads the requests back with KeyRequests. The
// network must be started before the recorder and is stopped after it, which SetUp and TearDown
// take care of. The notice tests at the end need neither: they call a fetcher directly and collect
// its texts in StandInJob.
const char kKey[] = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";

// The parameter selects TLS. Each test gets a new fixture object, so the connection, recorder and
// directory carry nothing over.
class NetStreamKey : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { ASSERT_TRUE(vqnettest::StartNetForHttp(m_dir)); }
    void TearDown() override
    {
        // TearDown also runs after a failed ASSERT, so a test may leave its recorder running.
        m_rec.Stop();
        vqnettest::StopNetForHttp();
    }

    // Returns false if the recorder does not start, and m_conn is then left unchanged.
    bool Start(bool tls, const Json::Value& answer, int status = 200, double delay = 0)
    {
        Json::Value c;
        if (tls) {
            c["cert"] = m_dir.file("localhost.pem");
            c["key"] = m_dir.file("localhost.key");
        }
        // These two values must match the cookie and csrf_token set on m_conn below.
        c["preset_session"].append("session=abc");
        c["preset_session"].append("tok1");
        // A string answer is sent as it stands, which lets a test send broken JSON; other values
        // are written out as compact JSON first.
        if (answer.isString())
            c["raw_body"]["/API/Web/Get_Private_Key"] = answer.asString();
        else
            c["raw_body"]["/API/Web/Get_Private_Key"] = Compact(answer);
        if (status != 200) {
            c["status"]["/API/Web/Get_Private_Key"].append(status);
            c["status"]["/API/Web/Get_Private_Key"].append("failed");
        }
        if (delay > 0)
            c["delay"]["/API/Web/Get_Private_Key"] = delay;
        if (!m_rec.StartHttp(c))
            return false;
        // The login fields are filled in one go under the connection's mutex, and only now because
        // the port is known once the recorder has started.
        std::lock_guard<std::mutex> lock(m_conn.mutex);
        m_conn.login_info.real_ip_or_id = "127.0.0.1";
        m_conn.login_info.real_port = m_rec.port();
        m_conn.login_info.cookie = "session=abc";
        m_conn.login_info.csrf_token = "tok1";
        m_conn.login_info.protocol = tls ? "https" : "http";
        m_conn.login_info.enable_encryption = 1;
        m_conn.log_tag = "[127.0.0.1:test]";
        return true;
    }
    static std::string Compact(const Json::Value& v)
    {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        return Json::writeString(b, v);
    }
    // Builds {"id_keys":[{"id":"k1","key":"..."}]} and keeps the order of the pairs, which matters
    // because the first entry is the one expected back.
    static Json::Value Keys(std::initializer_list<std::pair<const char*, const char*>> pairs)
    {
        Json::Value v;
        v["id_keys"] = Json::Value(Json::arrayValue);
        for (const auto& p : pairs) {
            Json::Value e;
            e["id"] = p.first;
            e["key"] = p.second;
            v["id_keys"].append(e);
        }
        return v;
    }
    std::vector<Json::Value> KeyRequests()
    {
        std::vector<Json::Value> out;
        // Entries marked client_closed tell of a request's end, so they are left out of the count
        // of requests.
        for (const Json::Value& r : m_rec.WireLog())
            if (r["target"].asString() == "/API/Web/Get_Private_Key" && !r.isMember("client_closed"))
                out.push_back(r);
        return out;
    }

    // Declared first and so destroyed last: the certificates and the log stay on disk until the
    // recorder object is gone.
    vqtest::TempDir m_dir;
    vqnettest::SimRec m_rec;
    vqnet::DevConnection m_conn;
};

TEST_P(NetStreamKey, FetchTakesTheFirstKeyWithTheSessionHeaders)
{
    const bool tls = GetParam();
    ASSERT_TRUE(Start(tls, Keys({{"k1", kKey}, {"k2", "ff"}})));
    auto fetcher = std::make_shared<vqnet::GetPrivateKey>(&m_conn);
    // The channel does not show up in the request: the body checked below has only the number.
    fetcher->channel = 3;
    std::string id, key;
    // This and login_type start at values other than the expected ones, so the checks pass only if
    // the call writes them.
    bool generation = false;
    int login_type = -1;
    ASSERT_TRUE(fetcher->get_private_key(id, key, generation, login_type));
    EXPECT_EQ(id, "k1");
    EXPECT_EQ(key, kKey);
    EXPECT_TRUE(generation);
    EXPECT_EQ(login_type, 0);
    const auto requests = KeyRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"].asString(), "POST");
    EXPECT_EQ(requests[0]["body"].asString(), "{\"number\":1}");
    EXPECT_EQ(requests[0]["cookie"].asString(), "session=abc");
    EXPECT_EQ(requests[0]["token"].asString(), "tok1");
    EXPECT_EQ(requests[0]["tls"].asBool(), tls);
    EXPECT_EQ(vqnettest::CountIn(m_dir.file("net.log"), kKey), 0) << "keys never reach the log";
    EXPECT_EQ(vqnettest::CountIn(m_dir.file("net.log"), "tok1"), 0);
}

TEST_P(NetStreamKey, AnswersWithoutAKeyFail)
{
    struct row {
        const char* name;
        Json::Value answer;
        int status;
    };
    Json::Value no_key = Keys({{"k1", ""}});
    Json::Value no_id = Keys({{"", kKey}});
    Json::Value number_id;
    number_id["id_keys"][0]["id"] = 5;
    number_id["id_keys"][0]["key"] = kKey;
    Json::Value empty_list;
    empty_list["id_keys"] = Json::Value(Json::arrayValue);
    // Each row spoils one thing. The last has a good body, so its status alone must make the fetch
    // fail.
    const std::vector<row> rows = {
        {"empty id", no_id, 200},        {"empty key", no_key, 200}, {"id of the wrong type", number_id, 200},
        {"empty list", empty_list, 200}, {"not json", Json::Value("{\"id_keys\":["), 200},
        {"status 500", Keys({{"k1", kKey}}), 500},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(Start(GetParam(), r.answer, r.status));
        auto fetcher = std::make_shared<vqnet::GetPrivateKey>(&m_conn);
        std::string id, key;
        bool generation = false;
        int login_type = 0;
        EXPECT_FALSE(fetcher->get_private_key(id, key, generation, login_type));
        // One request per row shows that a bad answer is not asked for again.
        EXPECT_EQ(KeyRequests().size(), 1u);
        // The next row starts the recorder again with another answer, so this one has to end
        // first.
        m_rec.Stop();
    }
}

TEST_P(NetStreamKey, StopDuringTheWaitFailsAtOnceAndClosesTheRequest)
{
    // The delay holds the answer back, so the fetch is still waiting when the stop comes.
    ASSERT_TRUE(Start(GetParam(), Keys({{"k1", kKey}}), 200, 10));
    auto fetcher = std::make_shared<vqnet::GetPrivateKey>(&m_conn);
    // The fetch blocks, so it runs on its own thread. The future's destructor waits for that
    // thread, even when an ASSERT leaves the test early.
    auto fetched = std::async(std::launch::async, [&] {
        std::string id, key;
        bool generation = false;
        int login_type = 0;
        return fetcher->get_private_key(id, key, generation, login_type);
    });
    const auto end = std::chrono::steady_clock::now() + 5s;
    // Stopping before the request is logged would exercise a stop ahead of sending instead of one
    // during the wait.
    while (KeyRequests().empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(KeyRequests().size(), 1u);
    const auto stopped = std::chrono::steady_clock::now();
    fetcher->stop();
    ASSERT_EQ(fetched.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(fetched.get());
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
    bool closed = false;
    // The recorder may notice the close a little later, so its log is polled for about two seconds
    // (100 times 20 ms).
    for (int i = 0; i < 100 && !closed; ++i) {
        for (const Json::Value& r : m_rec.WireLog())
            closed = closed || r["client_closed"].asBool();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(closed) << "the recorder saw the request closed";

    // After the stop nothing is sent.
    std::string id, key;
    bool generation = false;
    int login_type = 0;
    EXPECT_FALSE(fetcher->get_private_key(id, key, generation, login_type));
    // Gives a request sent by mistake time to reach the log before the count is compared.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(KeyRequests().size(), 1u);
}

TEST_P(NetStreamKey, ManyFetchesAgainstAnInstantAnswerLoseNoWakeUp)
{
    ASSERT_TRUE(Start(GetParam(), Keys({{"k1", kKey}})));
    // One fetcher serves the whole loop, so every fetch must leave it ready for the next. An
    // instant answer can arrive before the caller has begun to wait, which is where a wake-up
    // could be lost.
    auto fetcher = std::make_shared<vqnet::GetPrivateKey>(&m_conn);
    const int count = GetParam() ? 200 : 1000; // a TLS handshake each: fewer
    int ok = 0;
    for (int i = 0; i < count; ++i) {
        std::string id, key;
        bool generation = false;
        int login_type = 0;
        // Adds 1 only when the fetch succeeds with the right id; id is new each round, so an old
        // value cannot count.
        ok += fetcher->get_private_key(id, key, generation, login_type) && id == "k1";
    }
    EXPECT_EQ(ok, count);
}

INSTANTIATE_TEST_SUITE_P(HttpAndHttps, NetStreamKey, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "https" : "http"; });

class StandInJob : public vqnet::p2p_mode_job {
public:
    // Stores a copy of the text, so the list does not depend on the pointer after the call.
    void notify_status_text(const char* text) override { texts.emplace_back(text); }
    std::vector<std::string> texts;
};

TEST(NetStreamModeNotices, EachChangeGivesOneText)
{
    vqnet::GetPrivateKey fetcher;
    StandInJob preview, play, download, other;
    using K = vqnet::class_info;
    // Four calls give three texts: the repeated mode 0 is silent, 1 is a change, and 7 falls to
    // the unknown text.
    fetcher.notify_p2p_mode(&preview, K::preview, 0, "", "");
    fetcher.notify_p2p_mode(&preview, K::preview, 0, "", "");
    fetcher.notify_p2p_mode(&preview, K::preview, 1, "", "");
    fetcher.notify_p2p_mode(&preview, K::preview, 7, "", "");
    EXPECT_EQ(preview.texts, (std::vector<std::string>{"{\"status\":\"p2p mode\"}", "{\"status\":\"relay mode\"}",
                                                       "{\"status\":\"unknown mode\"}"}));
    fetcher.notify_p2p_mode(&play, K::record_play, 2, "", "");
    fetcher.notify_p2p_mode(&download, K::record_download, 1, "", "");
    EXPECT_EQ(play.texts, (std::vector<std::string>{"{\"status\":\"lan mode\"}"}));
    EXPECT_EQ(download.texts, (std::vector<std::string>{"{\"status\":\"relay mode\"}"}));
    // A kind that takes no notices, a value outside the named kinds and a null job must all pass
    // without a text.
    fetcher.notify_p2p_mode(&other, K::login_connection, 0, "", "");
    fetcher.notify_p2p_mode(&other, static_cast<K>(9), 0, "", "");
    fetcher.notify_p2p_mode(nullptr, K::preview, 0, "", "");
    EXPECT_TRUE(other.texts.empty());
    // A fetcher without a connection registers nothing and fetches nothing.
    fetcher.register_p2p_mode_listen(&preview, 1234, K::preview);
    fetcher.unregister_p2p_mode_listen(&preview);
    std::string id, key;
    bool generation = false;
    int login_type = 0;
    EXPECT_FALSE(fetcher.get_private_key(id, key, generation, login_type));
}

TEST(NetStreamModeNotices, FetcherNumbersComeFromOneCounter)
{
    vqnet::GetPrivateKey a, b;
    // Holds because a is constructed before b and nothing else creates a fetcher in between.
    EXPECT_EQ(b.number, a.number + 1);
    // Only a lower bound, since earlier tests in the same process may already have used up
    // numbers.
    EXPECT_GE(a.number, 1u);
}

} // namespace
