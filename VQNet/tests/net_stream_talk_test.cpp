// Two-way talk handles against the recorder's stream side: the talk request's body for
// the device as a whole and for one channel (analog over speaker), audio blocks posted
// from several threads arriving whole and in post order, opened by the recorder to the
// bytes sent (sealed and clear sessions), the device's audio at the data callback, and
// blocks refused for a null or empty block or a closed link.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "VQNetStream.h"
#include "media_fixture.h"
#include "stream_fixture.h"

namespace {

using namespace std::chrono_literals;
using vqnettest::ParseJsonText;
using vqnettest::StreamSink;

class NetStreamTalk : public vqnettest::StreamTest {
protected:
    vq_net_stream_param Param(const Json::Value& extra)
    {
        m_text = SessionText(extra);
        vq_net_stream_param p{};
        p.json = m_text.c_str();
        p.status_callback = &StreamSink::OnStatus;
        p.data_callback = &StreamSink::OnData;
        p.user = &m_sink;
        return p;
    }
    // The body of the n-th talk request the recorder received.
    Json::Value RequestBody(std::size_t n)
    {
        Json::Value body;
        const auto requests = MessagesOfType(11);
        if (requests.size() > n)
            ParseJsonText(requests[n]["body"].asString(), body);
        return body;
    }
    std::string m_text;
};

TEST_F(NetStreamTalk, RequestBodies)
{
    ASSERT_TRUE(StartDevice());
    struct Row {
        const char* name;
        bool to_device;
        bool analog, speaker;
        const char* expect_flag; // null: neither flag
    };
    const Row rows[] = {
        {"device", true, true, true, nullptr},
        {"channel", false, false, false, nullptr},
        {"speaker", false, false, true, "speaker_channel"},
        {"analog over speaker", false, true, true, "analogy_channel"},
    };
    std::size_t n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Json::Value extra(Json::objectValue);
        extra["channel"] = 3;
        extra["analogy_channel"] = row.analog;
        extra["speaker_channel"] = row.speaker;
        vq_net_stream_param p = Param(extra);
        vq_net_stream_handle h = row.to_device ? vq_net_start_talk_to_device(&p) : vq_net_start_talk_to_channel(&p);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(WaitMessages(11, ++n));
        EXPECT_EQ(vq_net_stop_talk(h), 0);
        const Json::Value body = RequestBody(n - 1);
        ASSERT_TRUE(body.isObject());
        EXPECT_TRUE(body.isMember("check_id"));
        if (row.to_device) {
            EXPECT_FALSE(body.isMember("channel"));
        } else {
            EXPECT_EQ(body["channel"].asInt(), 3);
        }
        for (const char* flag : {"analogy_channel", "speaker_channel"}) {
            const bool want = row.expect_flag && std::string(row.expect_flag) == flag;
            EXPECT_EQ(body.isMember(flag), want) << flag;
            if (want) {
                EXPECT_TRUE(body[flag].asBool());
            }
        }
    }
}

// Blocks of several sizes (one byte to several KiB, each unique) posted by four threads;
// a lock around each post fixes the order the recorder must see.
TEST_F(NetStreamTalk, BlocksFromThreadsArriveWholeInPostOrder)
{
    for (const char* version : {"v0", "v1"}) {
        SCOPED_TRACE(version);
        Json::Value cfg;
        cfg["version"] = version;
        cfg["stream_encrypt"] = std::string(version) == "v0" ? 1 : 0;
        ASSERT_TRUE(StartDevice(cfg));
        m_sink.Clear();
        Json::Value extra(Json::objectValue);
        extra["half duplex"] = true;
        extra["version"] = version;
        vq_net_stream_param p = Param(extra);
        vq_net_stream_handle h = vq_net_start_talk_to_channel(&p);
        ASSERT_NE(h, nullptr);
        // Half duplex: flowing once the device accepted the talk and said how to seal.
        ASSERT_TRUE(m_sink.WaitStatus("network frame arrieved"));

        std::mutex order;
        std::vector<std::string> posted;
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 40; ++i) {
                    const std::size_t size = 1 + static_cast<std::size_t>((t * 977 + i * 331) % 6000);
                    std::string block(size, '\0');
                    for (std::size_t k = 0; k < size; ++k)
                        block[k] = static_cast<char>((k * 31 + static_cast<std::size_t>(t) * 7 + i) & 0xFF);
                    block[0] = static_cast<char>(t);
                    std::lock_guard<std::mutex> lock(order);
                    if (vq_net_send_talk_data(h, block.data(), static_cast<int>(block.size())) != 0)
                        ++failures;
                    posted.push_back(vqnettest::ToHex(reinterpret_cast<const std::uint8_t*>(block.data()),
                                                      block.size()));
                }
            });
        }
        for (auto& th : threads)
            th.join();
        EXPECT_EQ(failures.load(), 0);

        Json::Value answer;
        const auto end = std::chrono::steady_clock::now() + 10s;
        std::vector<std::string> received;
        while (std::chrono::steady_clock::now() < end) {
            Json::Value cmd;
            cmd["talk_blocks"] = true;
            answer = m_rec.Ask(cmd);
            received.clear();
            for (const Json::Value& conn : answer["blocks"])
                for (const Json::Value& b : conn)
                    received.push_back(b.asString());
            if (received.size() >= posted.size())
                break;
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(answer["failed"].empty()) << "every sealed prefix opened";
        ASSERT_EQ(received.size(), posted.size());
        for (std::size_t i = 0; i < posted.size(); ++i)
            ASSERT_EQ(received[i], posted[i]) << "block " << i;
        // Sealed sessions seal each block's prefix; clear ones send it as it is.
        const auto data = MessagesOfType(8);
        ASSERT_FALSE(data.empty());
        Json::Value body;
        ASSERT_TRUE(ParseJsonText(data.front()["body"].asString(), body));
        if (std::string(version) == "v0")
            EXPECT_GT(body["encrypt_length"].asUInt(), 28u);
        else
            EXPECT_EQ(body["encrypt_length"].asUInt(), 0u);
        EXPECT_EQ(vq_net_stop_talk(h), 0);
        m_rec.Stop();
    }
}

// A device that accepts the talk in one message and says how to seal in a second: a block
// posted between the two (the talk already counts as flowing) is refused, never sent in
// the clear; once the sealing is known every block goes out sealed and opens to its bytes.
TEST_F(NetStreamTalk, NoBlockLeavesUnsealedBeforeTheDeviceSaysHowToSeal)
{
    for (const bool half_duplex : {true, false}) {
        SCOPED_TRACE(half_duplex ? "half duplex" : "full duplex");
        Json::Value cfg;
        cfg["talk_split_ms"] = 800;
        ASSERT_TRUE(StartDevice(cfg));
        m_sink.Clear();
        Json::Value extra(Json::objectValue);
        extra["half duplex"] = half_duplex;
        vq_net_stream_param p = Param(extra);
        vq_net_stream_handle h = vq_net_start_talk_to_channel(&p);
        ASSERT_NE(h, nullptr);
        // The first answer: accepted ("open stream success"; half duplex also flowing).
        ASSERT_TRUE(m_sink.WaitStatus(half_duplex ? "network frame arrieved" : "open stream success"));
        const char early[] = "early block, before the sealing is known";
        EXPECT_EQ(vq_net_send_talk_data(h, early, sizeof early), -1);

        // Once the second answer arrived blocks are taken again, sealed.
        const char late[] = "block after the sealing is known";
        int rc = -1;
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (rc != 0 && std::chrono::steady_clock::now() < end) {
            rc = vq_net_send_talk_data(h, late, sizeof late);
            if (rc != 0)
                std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(rc, 0);
        ASSERT_TRUE(WaitMessages(8, 1));
        std::this_thread::sleep_for(100ms);
        const auto data = MessagesOfType(8);
        for (const Json::Value& m : data) {
            Json::Value b;
            ASSERT_TRUE(ParseJsonText(m["body"].asString(), b));
            EXPECT_GT(b["encrypt_length"].asUInt(), 28u) << "a block went out in the clear: " << m["payload_hex"];
        }
        ASSERT_EQ(data.size(), 1u) << "only the block taken went out";
        Json::Value body;
        ASSERT_TRUE(ParseJsonText(data[0]["body"].asString(), body));
        EXPECT_EQ(body["encrypt_length"].asUInt(), sizeof late + 28) << "sealed whole";
        EXPECT_EQ(data[0]["payload_hex"].asString(),
                  vqnettest::ToHex(reinterpret_cast<const std::uint8_t*>(late), sizeof late));
        EXPECT_EQ(vq_net_stop_talk(h), 0);
        m_rec.Stop();
    }
}

// The device's audio reaches the data callback frame by frame, as the recorder cut it.
TEST_F(NetStreamTalk, DeviceAudioReachesTheDataCallback)
{
    const std::string alaw = vqtest::MediaFixture("none", "alaw", "alaw", 1);
    ASSERT_FALSE(alaw.empty());
    Json::Value cfg;
    cfg["talk_audio"]["path"] = alaw;
    cfg["talk_audio"]["codec"] = "alaw";
    cfg["frame_seal"] = "prefix";
    ASSERT_TRUE(StartDevice(cfg));
    vq_net_stream_param p = Param(Json::Value(Json::objectValue));
    vq_net_stream_handle h = vq_net_start_talk_to_device(&p);
    ASSERT_NE(h, nullptr);
    // 1 s of 8000 Hz A-law in blocks of 320 bytes (the fixture's 25 blocks a second).
    ASSERT_TRUE(m_sink.WaitFrames(25));
    EXPECT_EQ(vq_net_stop_talk(h), 0);
    std::string joined;
    for (const auto& f : m_sink.Frames()) {
        ASSERT_GE(f.size(), 40u);
        EXPECT_EQ(f[4], 'A');
        joined.append(f.begin() + 40, f.end());
    }
    std::string source;
    {
        FILE* in = std::fopen(alaw.c_str(), "rb");
        ASSERT_NE(in, nullptr);
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, in)) > 0)
            source.append(buf, n);
        std::fclose(in);
    }
    EXPECT_EQ(joined, source);
}

TEST_F(NetStreamTalk, RefusedBlocksAndHandles)
{
    Json::Value cfg;
    ASSERT_TRUE(StartDevice(cfg));
    EXPECT_EQ(vq_net_start_talk_to_device(nullptr), nullptr);
    EXPECT_EQ(vq_net_send_talk_data(nullptr, "x", 1), -5);
    EXPECT_EQ(vq_net_stop_talk(nullptr), -5);
    vq_net_stream_param bad = Param(Json::Value(Json::objectValue));
    bad.data_callback = nullptr;
    EXPECT_EQ(vq_net_start_talk_to_channel(&bad), nullptr) << "a data callback is required";
    bad = Param(Json::Value(Json::objectValue));
    bad.json = "not json";
    EXPECT_EQ(vq_net_start_talk_to_channel(&bad), nullptr);

    Json::Value extra(Json::objectValue);
    extra["half duplex"] = true;
    extra["auto connect"] = false;
    vq_net_stream_param p = Param(extra);
    vq_net_stream_handle h = vq_net_start_talk_to_channel(&p);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(m_sink.WaitStatus("network frame arrieved"));
    EXPECT_EQ(vq_net_send_talk_data(h, nullptr, 4), -1);
    EXPECT_EQ(vq_net_send_talk_data(h, "abcd", 0), -1);
    EXPECT_EQ(vq_net_send_talk_data(h, "abcd", -3), -1);
    EXPECT_EQ(vq_net_send_talk_data(h, "abcd", 4), 0);
    ASSERT_TRUE(WaitMessages(8, 1));
    EXPECT_EQ(MessagesOfType(8).size(), 1u) << "refused blocks send nothing";

    Json::Value close;
    close["close"] = true;
    m_rec.Ask(close);
    ASSERT_TRUE(m_sink.WaitStatus("network closed"));
    EXPECT_EQ(vq_net_send_talk_data(h, "abcd", 4), -1) << "no open link";
    EXPECT_EQ(vq_net_stop_talk(h), 0);
}

// Stops at every point of a talk's life (before the link, in the opening exchange,
// while blocks go out): each returns, and no callback comes after it.
TEST_F(NetStreamTalk, StopInEveryPhase)
{
    const std::string alaw = vqtest::MediaFixture("none", "alaw", "alaw", 1);
    Json::Value cfg;
    cfg["talk_audio"]["path"] = alaw;
    cfg["talk_audio"]["codec"] = "alaw";
    ASSERT_TRUE(StartDevice(cfg));
    struct Guard {
        static void OnStatus(const char*, void* user) { static_cast<Guard*>(user)->Note(); }
        static bool OnData(const char*, unsigned, void* user)
        {
            static_cast<Guard*>(user)->Note();
            return true;
        }
        void Note()
        {
            if (closed)
                ++late;
        }
        std::atomic<bool> closed{false};
        std::atomic<int> late{0};
    } guard;
    for (int round = 0, rounds = vqnettest::StopRounds(40); round < rounds; ++round) {
        SCOPED_TRACE(round);
        guard.closed = false;
        vq_net_stream_param p = Param(Json::Value(Json::objectValue));
        p.status_callback = &Guard::OnStatus;
        p.data_callback = &Guard::OnData;
        p.user = &guard;
        vq_net_stream_handle h = round % 2 ? vq_net_start_talk_to_device(&p) : vq_net_start_talk_to_channel(&p);
        ASSERT_NE(h, nullptr);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds((round * 7) % 60);
        const char block[320] = {1, 2, 3};
        while (std::chrono::steady_clock::now() < until) {
            vq_net_send_talk_data(h, block, sizeof block);
            std::this_thread::sleep_for(2ms);
        }
        EXPECT_EQ(vq_net_stop_talk(h), 0);
        guard.closed = true;
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(guard.late.load(), 0);
}

} // namespace
