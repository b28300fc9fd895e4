// The talk road as the player's adapter wires it, in real time: the play library's talk
// instance captures ffmpeg's 440 Hz sine from a memory input queue and codes it into
// A-law frames; its frame callback hands each to VQNetSendDualtalkData; the simulated
// recorder echoes them; the network job's data callback hands each echo to
// VQPlayInputNetFrame of the same talk instance, which plays it into a memory sink, and
// turns the job's one (null, 0) call into its end. What the sink played keeps an SNR of
// 35 dB or more against the sine.
#include <gtest/gtest.h>

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "VQNet.h"
#include "VQPlay.h"
#include "audio_test_util.h"
#include "dev_stream_fixture.h"
#include "net_http_fixture.h"
#include "simrec_process.h"
#include "talk_audio_fixture.h"
#include "vq_conn/DevConnection.h"

namespace {

using vqnettest::WaitUntil;

constexpr double kSeconds = 2.0;
constexpr int kAlaw = 1;

// The adapter between the two libraries: captured frames go to the device, echoed frames
// to the talk instance; the job's end call is counted.
struct Adapter {
    std::atomic<void*> net{nullptr};
    VQPlayHandle play = nullptr;
    std::atomic<int> sent{0}, refused{0}, played{0}, ends{0}, after_end{0};

    static int OnCaptured(int length, const char* frame, void* user)
    {
        auto* a = static_cast<Adapter*>(user);
        void* net = a->net.load();
        if (net && length > 0 && VQNetSendDualtalkData(net, frame, static_cast<unsigned>(length)) == 1)
            ++a->sent;
        else
            ++a->refused; // before the device accepted the talk
        return 0;
    }
    static void OnEcho(const char* frame, unsigned length, void* user)
    {
        auto* a = static_cast<Adapter*>(user);
        if (!frame) {
            ++a->ends;
            return;
        }
        if (a->ends)
            ++a->after_end;
        std::vector<char> copy(frame, frame + length);
        if (VQPlayInputNetFrame(a->play, reinterpret_cast<__VQ_FRAME_S__*>(copy.data()), static_cast<int>(length)) == 0)
            ++a->played;
    }
};

// The played sound without the output queue's silence: A-law never decodes to 0, so the
// zero samples are exactly what the queue added between and around the frames.
std::vector<std::int16_t> WithoutZeros(const std::vector<std::int16_t>& played)
{
    std::vector<std::int16_t> out;
    for (std::int16_t s : played)
        if (s != 0)
            out.push_back(s);
    return out;
}

class NetTalkPlayer : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { ASSERT_TRUE(vqnettest::StartNetForHttp(m_dir)); }
    void TearDown() override
    {
        VQNetStopDualtalk(&m_talk);
        if (m_play) {
            VQPlayStopDualTalk(m_play);
            VQPlayDestroyPlayInstance(m_play);
        }
        VQNetConnectionStop(&m_conn);
        m_rec.Stop();
        vqnettest::StopNetForHttp();
    }

    vqtest::TempDir m_dir;
    vqnettest::SimRec m_rec;
    void* m_conn = nullptr;
    void* m_talk = nullptr;
    VQPlayHandle m_play = nullptr;
};

TEST_P(NetTalkPlayer, CapturedSineComesBackThroughTheEchoIntoTheSink)
{
    const std::vector<std::int16_t> sine = vqnettest::ReferenceSine(kSeconds);
    if (sine.empty())
        GTEST_SKIP() << "ffmpeg could not make the sine";
    vqplat::SteadyClock clock;
    audiotest::MemoryDevices devices(clock);
    devices.SetCaptureSamples(sine);

    Json::Value c = vqnettest::BinaryRecorderConfig(GetParam());
    c["talk"] = Json::Value(Json::objectValue);
    ASSERT_TRUE(m_rec.Start(c));
    const VQNetConnectionParamV1 r = vqnettest::BinaryConnectionRequest(m_rec);
    m_conn = VQNetConnectionStartV1(&r);
    ASSERT_NE(m_conn, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return static_cast<vqnet::DevConnection*>(m_conn)->logged_in.load(); }, 20000));

    Adapter a;
    // The network job first, so that the capture finds it; frames captured before the
    // device accepted the talk are refused there.
    VQNetDualtalkParam p{};
    p.data_callback = &Adapter::OnEcho;
    p.user_data = &a;
    m_talk = VQNetStartDualtalk(m_conn, &p);
    ASSERT_NE(m_talk, nullptr);
    // A frame without a sound format: the device echoes it, the talk instance refuses it.
    const std::vector<std::uint8_t> probe = vqnettest::TalkFrames(std::string(8, '\xD5'), kAlaw)[0];
    ASSERT_TRUE(WaitUntil(
        [&] { return VQNetSendDualtalkData(m_talk, probe.data(), static_cast<unsigned>(probe.size())) == 1; }, 20000));

    m_play = VQPlayCreatePlayInstance(VQPLAY_KIND_DUAL_TALK);
    ASSERT_NE(m_play, nullptr);
    a.play = m_play;
    ASSERT_EQ(VQPlayRegisterSetDualCallback(m_play, &Adapter::OnCaptured, &a), 0);
    AudioTalkConfig_Ex config;
    std::memset(&config, 0, sizeof config);
    config.sampleRate = vqnettest::kTalkRate;
    config.bitsPerSample = 16;
    config.encodeType = kAlaw;
    config.externalInput = 0; // the input queue captures
    config.receiveMode = 1;   // received frames are played
    a.net = m_talk;
    ASSERT_EQ(VQPlayStartDualTalk_V1(m_play, &config), 0);
    ASSERT_EQ(VQPlaySetPlayVolume_s(m_play, 100), 0);
    EXPECT_EQ(devices.InputsOpened(), 1);

    // Two seconds of sine, then the capture's silence: wait until the whole sine played.
    ASSERT_TRUE(WaitUntil([&] { return WithoutZeros(devices.Played()).size() >= sine.size() + 960; }, 20000))
        << "sent " << a.sent << ", played " << a.played << ", samples " << devices.Played().size();
    VQNetStopDualtalk(&m_talk);
    a.net = nullptr;
    EXPECT_EQ(a.ends.load(), 1) << "one end call";
    EXPECT_EQ(a.after_end.load(), 0);
    EXPECT_EQ(VQPlayStopDualTalk(m_play), 0);

    const std::vector<std::int16_t> played = WithoutZeros(devices.Played());
    ASSERT_GT(played.size(), sine.size());
    const std::vector<std::int16_t> sound(played.begin(), played.begin() + static_cast<long>(sine.size()));
    const double snr = vqnettest::SnrDb(sine, sound);
    std::printf("captured, echoed and played: %d frames sent, %d played, SNR %.1f dB\n", a.sent.load(),
                a.played.load(), snr);
    RecordProperty("snr_db", std::to_string(snr));
    EXPECT_GE(snr, 35.0);
}

INSTANTIATE_TEST_SUITE_P(Framings, NetTalkPlayer, ::testing::Values(-1, 4),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param == 4 ? "v1_sealed" : "v0_packs"; });

} // namespace
