// Live preview of an HTTP-API device: the stream key from the recorder's HTTP side, the
// live client of the stream interface against its stream side on the same port (sealed
// bodies and frame prefixes), frames and status texts at the subscribers, a pass that a
// "network closed" of the current session ends, one of an older session that does not,
// and a new pass that hands fresh session data to the running client.
#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dev_stream_fixture.h"
#include "net_http_fixture.h"
#include "net_test_util.h"
#include "simrec_process.h"
#include "vq_conn/DevConnection.h"
#include "vq_preview/DevPreview.h"

namespace {

using namespace std::chrono_literals;
using vqnettest::kDevKey;
using vqnettest::kDevKeyId;
using vqnettest::WaitUntil;

struct Sink {
    std::mutex mutex;
    std::vector<unsigned> codes;
    std::vector<std::string> texts;
    std::vector<std::vector<std::uint8_t>> frames;
    int notices = 0; // zero-length calls

    static void OnData(void* frame, unsigned length, void* user)
    {
        auto* s = static_cast<Sink*>(user);
        std::lock_guard<std::mutex> lock(s->mutex);
        if (length == 0 || !frame) {
            ++s->notices;
            return;
        }
        const auto* p = static_cast<const std::uint8_t*>(frame);
        s->frames.emplace_back(p, p + length);
    }
    static void OnMessage(unsigned code, void* user)
    {
        auto* s = static_cast<Sink*>(user);
        std::lock_guard<std::mutex> lock(s->mutex);
        s->codes.push_back(code);
    }
    static void OnText(const char* json, void* user)
    {
        auto* s = static_cast<Sink*>(user);
        std::lock_guard<std::mutex> lock(s->mutex);
        s->texts.emplace_back(json ? json : "");
    }
    std::size_t FrameCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return frames.size();
    }
    int Count(unsigned code)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(std::count(codes.begin(), codes.end(), code));
    }
    bool HasText(const std::string& part)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != t.npos; });
    }
};

class NetDevPreviewHttp : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(vqnettest::StartNetForHttp(m_dir));
        vqnet::live_preview_timing().session_step_ms = 100;
    }
    void TearDown() override
    {
        m_conn.StopJobs();
        m_rec.Stop();
        vqnettest::StopNetForHttp();
        vqnet::live_preview_timing() = vqnet::preview_timing();
    }

    // The recorder's HTTP and stream sides; `key_delay` holds the key's answer (seconds).
    void Start(const Json::Value& streams, bool logged_in = true, double key_delay = 0)
    {
        Json::Value c = vqnettest::HttpStreamRecorderConfig(streams);
        if (key_delay > 0)
            c["delay"]["/API/Web/Get_Private_Key"] = key_delay;
        ASSERT_TRUE(m_rec.StartHttp(c));
        vqnettest::AttachHttpSession(m_conn, m_rec.port(), "[127.0.0.1:preview]");
        if (logged_in)
            SetLoggedIn();
    }
    void SetLoggedIn() { vqnettest::SetLoggedIn(m_conn); }

    VQNetPreviewParamV1 Request(Sink& s, bool auto_reconnect)
    {
        VQNetPreviewParamV1 r{};
        r.channel = 0;
        r.stream_type = 1;
        r.auto_reconnect = auto_reconnect ? 1 : 0;
        r.data_callback = &Sink::OnData;
        r.message_callback = &Sink::OnMessage;
        r.status_callback = &Sink::OnText;
        r.user_data = &s;
        return r;
    }

    std::vector<Json::Value> Log(const char* member)
    {
        std::vector<Json::Value> out;
        for (const Json::Value& e : m_rec.WireLog())
            if (e.isMember(member))
                out.push_back(e);
        return out;
    }
    int KeyRequests()
    {
        int n = 0;
        for (const Json::Value& e : m_rec.WireLog())
            if (e["target"].asString() == "/API/Web/Get_Private_Key")
                ++n;
        return n;
    }

    vqtest::TempDir m_dir;
    vqnettest::SimRec m_rec;
    vqnet::DevConnection m_conn;
};

TEST_F(NetDevPreviewHttp, FramesWithSealedPrefixesReachEverySubscriber)
{
    Json::Value streams;
    streams["frames"] = 20;
    streams["auto_frames"] = 20;
    streams["frame_seal"] = "prefix";
    Start(streams);
    Sink a, b;
    VQNetPreviewParamV1 ra = Request(a, false), rb = Request(b, false);
    void* ha = m_conn.StartPreview(ra);
    ASSERT_NE(ha, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return a.FrameCount() >= 20; }, 20000));
    void* hb = m_conn.StartPreview(rb);
    ASSERT_NE(hb, nullptr);
    EXPECT_EQ(m_conn.preview_subscriber_count(), 2u);
    {
        std::lock_guard<std::mutex> lock(a.mutex);
        ASSERT_EQ(a.frames.size(), 20u);
        for (const auto& f : a.frames) {
            ASSERT_GE(f.size(), 40u);
            EXPECT_EQ(std::memcmp(f.data(), "ZKFm", 4), 0);
            std::uint32_t size = 0;
            std::memcpy(&size, f.data() + 12, 4);
            EXPECT_EQ(f.size(), 40u + size);
        }
        EXPECT_EQ(a.frames.front()[4], 'I');
    }
    // The stream request carried the session text's channel and stream type, in the
    // styled form, under the fetched key.
    bool opened = false;
    for (const Json::Value& e : Log("body")) {
        if (e["body"].asString().find("\"stream_mode\"") != std::string::npos) {
            opened = true;
            EXPECT_TRUE(e["styled"].asBool());
            EXPECT_FALSE(e.isMember("open_failed"));
        }
    }
    EXPECT_TRUE(opened);
    EXPECT_EQ(KeyRequests(), 1);
    EXPECT_TRUE(m_conn.StopPreview(ha));
    EXPECT_TRUE(m_conn.StopPreview(hb));
    EXPECT_EQ(m_conn.preview_subscriber_count(), 0u);
    // Nothing reaches a subscriber once it has left.
    const std::size_t had = a.FrameCount();
    const int codes = a.Count(vqnet::kPreviewStreamClosed);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(a.FrameCount(), had);
    EXPECT_EQ(a.Count(vqnet::kPreviewStreamClosed), codes);
}

TEST_F(NetDevPreviewHttp, OnlyTheCurrentSessionsCloseEndsThePass)
{
    Json::Value streams;
    streams["frames"] = 5;
    streams["auto_frames"] = 5;
    Start(streams);
    Sink s;
    VQNetPreviewParamV1 r = Request(s, true);
    void* h = m_conn.StartPreview(r);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return s.FrameCount() >= 5; }, 20000));
    ASSERT_EQ(KeyRequests(), 1);
    // The preview's own status entry, as the client's io thread would call it.
    auto* preview = reinterpret_cast<vqnet::PreviewSubscriber*>(h)->preview;
    vqnet::DevPreview::http_status_callback_fun("{\"status\":\"network closed\",\"session_index\":0}", preview);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(s.Count(vqnet::kPreviewStreamClosed), 0);
    EXPECT_EQ(KeyRequests(), 1);
    EXPECT_TRUE(s.HasText("\"session_index\":0"));
    vqnet::DevPreview::http_status_callback_fun("not json", preview);
    vqnet::DevPreview::http_status_callback_fun(nullptr, preview);

    // The current session's close ends the pass; the next one fetches a key again and
    // hands the new session to the running client, which opens the stream again.
    vqnet::DevPreview::http_status_callback_fun("{\"status\":\"network closed\",\"session_index\":1}", preview);
    ASSERT_TRUE(WaitUntil([&] { return s.Count(vqnet::kPreviewStreamClosed) >= 1; }, 5000));
    ASSERT_TRUE(WaitUntil([&] { return KeyRequests() >= 2; }, 10000));
    EXPECT_TRUE(m_conn.StopPreview(h));
}

TEST_F(NetDevPreviewHttp, APreviewWaitsForTheLogin)
{
    Json::Value streams;
    streams["frames"] = 5;
    streams["auto_frames"] = 5;
    Start(streams, false);
    Sink s;
    VQNetPreviewParamV1 r = Request(s, false);
    void* h = m_conn.StartPreview(r);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return s.Count(vqnet::kPreviewWaitLogin) == 1; }, 5000));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(KeyRequests(), 0);
    EXPECT_EQ(s.FrameCount(), 0u);
    SetLoggedIn();
    EXPECT_TRUE(WaitUntil([&] { return s.FrameCount() >= 5; }, 20000));
    EXPECT_EQ(KeyRequests(), 1);
    EXPECT_TRUE(m_conn.StopPreview(h));
}

// A stop while the stream key is being fetched (the recorder holds its answer): the stop
// returns at once, the recorder sees the key request closed, no stream is asked for and
// nothing reaches the subscriber after the stop.
TEST_F(NetDevPreviewHttp, AStopDuringTheKeyFetchReturnsAtOnce)
{
    Json::Value streams;
    streams["frames"] = 5;
    streams["auto_frames"] = 5;
    Start(streams, true, 20);
    Sink s;
    VQNetPreviewParamV1 r = Request(s, true);
    void* h = m_conn.StartPreview(r);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return KeyRequests() == 1; }, 5000));
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_TRUE(m_conn.StopPreview(h));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s) << "the stop did not wait for the key";
    EXPECT_EQ(m_conn.preview_subscriber_count(), 0u);
    const int codes = s.Count(vqnet::kPreviewStreamClosed) + s.Count(vqnet::kPreviewWaitLogin);
    EXPECT_TRUE(WaitUntil([&] { return !Log("client_closed").empty(); }, 3000))
        << "the recorder saw the key request closed";
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(s.FrameCount(), 0u);
    EXPECT_EQ(s.Count(vqnet::kPreviewStreamClosed) + s.Count(vqnet::kPreviewWaitLogin), codes);
    for (const Json::Value& e : Log("body"))
        EXPECT_EQ(e["body"].asString().find("\"stream_mode\""), std::string::npos) << "a stream was asked for";
}

} // namespace
