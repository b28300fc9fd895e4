// Sound of the stream player through the C interface: sound frames handed in with
// VQPlayInputNetFrame reach the sound device while sound is open, as ffmpeg decodes
// them; volume and mute; open and close while frames flow; no sound device at all.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "VQPlay.h"
#include "audio/AppleAudioPlay.h"
#include "audio_test_util.h"
#include "media_frames.h"
#include "stream_test_util.h"

using namespace audiotest;

namespace {

// `packs` packs of `coded` A-law bytes of value `fill`, 8 kHz mono 16-bit.
vqtest::MediaFrame AlawFrame(int packs, int coded, uint8_t fill)
{
    vqtest::MediaFrame f = vqtest::MakeFrame('A', vq::kAudioCodeAlaw, 1700000000000000ULL,
                                             std::vector<unsigned char>(static_cast<size_t>(packs * coded), fill));
    f.head().AudioHead.SampleRate = 8000;
    f.head().AudioHead.Channels = 1;
    f.head().AudioHead.BitsPerSample = 16;
    f.head().AudioHead.PackLen = static_cast<uint16_t>(coded);
    return f;
}

int16_t Peak(const std::vector<int16_t>& s)
{
    int peak = 0;
    for (int16_t v : s)
        peak = std::max(peak, std::abs(static_cast<int>(v)));
    return static_cast<int16_t>(peak);
}

std::vector<int16_t> After(const std::vector<int16_t>& s, size_t mark)
{
    return std::vector<int16_t>(s.begin() + static_cast<long>(std::min(mark, s.size())), s.end());
}

// A network-stream instance made through the C interface. Its frames are decoded (and
// its sound frames thus taken from the queue) because a render target stands in for the
// window; the decode tasks run when the test drains the runner.
class StreamInstance {
public:
    explicit StreamInstance(vqtest::ManualRunner* runner) : m_runner(runner)
    {
        m_handle = VQPlayCreatePlayInstance(VQPLAY_KIND_NET_STREAM);
        if (m_handle) {
            Player().SetRenderTarget(&m_target);
            VQPlayStartPlay(m_handle);
        }
    }
    ~StreamInstance()
    {
        if (m_handle) {
            VQPlayStopPlay(m_handle);
            VQPlayDestroyPlayInstance(m_handle);
        }
    }
    VQPlayHandle handle() const { return m_handle; }
    CNetStreamPlay& Player() { return *static_cast<CNetStreamPlay*>(static_cast<CPlayInstance*>(m_handle)); }
    AppleAudioPlay* Sound() { return dynamic_cast<AppleAudioPlay*>(Player().AudioPart().Player()); }

    // Hands one frame in, lets the decode task take it, and waits until the output queue
    // has room for what the frame brings.
    int Input(vqtest::MediaFrame& f)
    {
        if (AppleAudioPlay* play = Sound())
            if (!WaitFor([&] { return !play->IsOpen() || play->FreeBufferCount() >= 4; }))
                return -100;
        const int rc = VQPlayInputNetFrame(m_handle, reinterpret_cast<__VQ_FRAME_S__*>(f.bytes.data()),
                                           static_cast<int>(f.bytes.size()));
        if (m_runner)
            m_runner->Drain();
        return rc;
    }
    // Waits until everything handed to the output queue has been played.
    bool WaitPlayed()
    {
        AppleAudioPlay* play = Sound();
        return play && WaitFor([&] { return play->FreeBufferCount() == BaseAudio::kAudioBufferCount - 1u; });
    }

private:
    vqtest::ManualRunner* m_runner;
    vqtest::CountingTarget m_target;
    VQPlayHandle m_handle = nullptr;
};

class StreamSoundTest : public ::testing::Test {
protected:
    FastClock clock{50};
    MemoryDevices devices{clock};
    vqtest::ManualRunner runner;
    vqtest::ScopedRunner scoped{&runner};
};

} // namespace

// A-law frames cut from a file made by ffmpeg: what reaches the device is, sample for
// sample, ffmpeg's decode of the same bytes (whole 960-byte chunks; the rest waits).
TEST_F(StreamSoundTest, PlayedPcmEqualsFfmpegAlawDecode)
{
    ASSERT_TRUE(vqtest::HaveProgram("ffmpeg"));
    const std::string fixture = vqtest::MediaFixture("none", "alaw", "mkv", 2);
    ASSERT_FALSE(fixture.empty());
    std::vector<vqtest::MediaFrame> loaded;
    std::string error;
    ASSERT_TRUE(vqtest::LoadMediaFrames(fixture, loaded, &error)) << error;
    std::vector<unsigned char> raw;
    for (const vqtest::MediaFrame& f : loaded) {
        ASSERT_EQ(f.head().FrameType, 'A');
        raw.insert(raw.end(), f.payload(), f.payload() + f.head().FrameSize);
    }
    // Frames of 40 ms (320 bytes) in two packs.
    const size_t frameBytes = 320;
    std::vector<vqtest::MediaFrame> input;
    for (size_t at = 0; at + frameBytes <= raw.size(); at += frameBytes) {
        vqtest::MediaFrame f = vqtest::MakeFrame('A', vq::kAudioCodeAlaw, 1700000000000000ULL,
                                                 std::vector<unsigned char>(raw.begin() + static_cast<long>(at),
                                                                            raw.begin() + static_cast<long>(at + frameBytes)));
        f.head().AudioHead.SampleRate = 8000;
        f.head().AudioHead.Channels = 1;
        f.head().AudioHead.BitsPerSample = 16;
        f.head().AudioHead.PackLen = frameBytes / 2;
        input.push_back(std::move(f));
    }
    raw.resize(input.size() * frameBytes);
    vqtest::TempDir dir;
    const std::string rawPath = dir.file("sound.alaw");
    ASSERT_TRUE(WriteFile(rawPath, raw.data(), raw.size()));
    const std::vector<int16_t> expected = FfmpegDecode(rawPath, {"-f", "alaw", "-ar", "8000", "-ac", "1"});
    ASSERT_GT(expected.size(), 8000u);

    StreamInstance s(&runner);
    ASSERT_NE(s.handle(), nullptr);
    EXPECT_EQ(VQPlaySetPlayVolume_s(s.handle(), 100), 0); // full scale: samples arrive unchanged
    EXPECT_EQ(VQPlayGetPlayVolume_s(s.handle()), 100);
    ASSERT_EQ(VQPlayOpenSound(s.handle()), 0);
    EXPECT_EQ(VQPlayOpenSound(s.handle()), 0); // already open
    for (vqtest::MediaFrame& f : input)
        ASSERT_EQ(s.Input(f), 0);
    EXPECT_EQ(s.Player().QueueCount(), 0u);
    ASSERT_TRUE(s.WaitPlayed());
    const std::vector<int16_t> played = WithoutSilentChunks(devices.Played());
    ASSERT_EQ(played.size(), expected.size() / 480 * 480);
    EXPECT_TRUE(std::equal(played.begin(), played.end(), expected.begin()));
    EXPECT_EQ(devices.OutputsOpened(), 1u);
}

// Sound frames reach the device only while sound is open: before OpenSound, after
// CloseSound and after StopPlay (which closes the sound) they are taken and dropped.
TEST_F(StreamSoundTest, SoundPlaysOnlyWhileOpen)
{
    StreamInstance s(&runner);
    ASSERT_NE(s.handle(), nullptr);
    vqtest::MediaFrame f = AlawFrame(4, 160, 0xE5);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(s.Input(f), 0);
    EXPECT_EQ(s.Player().QueueCount(), 0u);
    EXPECT_EQ(devices.OutputsOpened(), 0u);
    EXPECT_EQ(s.Sound(), nullptr);

    ASSERT_EQ(VQPlayOpenSound(s.handle()), 0);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(s.Input(f), 0);
    ASSERT_TRUE(s.WaitPlayed());
    EXPECT_EQ(devices.OutputsOpened(), 1u);
    EXPECT_GT(Peak(devices.Played()), 0);

    EXPECT_EQ(VQPlayCloseSound(s.handle()), 0);
    EXPECT_EQ(VQPlayCloseSound(s.handle()), 0); // already closed
    ASSERT_NE(s.Sound(), nullptr);
    EXPECT_FALSE(s.Sound()->IsOpen());
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(s.Input(f), 0);
    EXPECT_FALSE(s.Sound()->IsOpen());
    EXPECT_EQ(devices.OutputsOpened(), 1u);

    // Open again, then stop: stopping closes the sound.
    ASSERT_EQ(VQPlayOpenSound(s.handle()), 0);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(s.Input(f), 0);
    EXPECT_EQ(devices.OutputsOpened(), 2u);
    EXPECT_EQ(VQPlayStopPlay(s.handle()), 0);
    EXPECT_FALSE(s.Sound()->IsOpen());
    EXPECT_EQ(VQPlayStartPlay(s.handle()), 0);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(s.Input(f), 0);
    EXPECT_EQ(s.Player().QueueCount(), 0u);
    EXPECT_FALSE(s.Sound()->IsOpen());
    EXPECT_EQ(devices.OutputsOpened(), 2u);
}

// Volume and mute through the C interface: a muted stream stays silent when its volume
// changes; unmuting plays at the last volume set.
TEST_F(StreamSoundTest, MutedStreamStaysSilentWhenVolumeChanges)
{
    StreamInstance s(&runner);
    ASSERT_NE(s.handle(), nullptr);
    const int16_t full = 1056; // A-law 0xE5
    vqtest::MediaFrame f = AlawFrame(4, 160, 0xE5);
    auto play = [&](int frames) {
        for (int i = 0; i < frames; ++i)
            ASSERT_EQ(s.Input(f), 0);
        ASSERT_TRUE(s.WaitPlayed());
    };
    ASSERT_EQ(VQPlayOpenSound(s.handle()), 0);
    EXPECT_EQ(VQPlayGetPlayVolume_s(s.handle()), 50);
    EXPECT_EQ(VQPlayGetMute_s(s.handle()), 0);
    EXPECT_EQ(VQPlaySetPlayVolume_s(s.handle(), 100), 0);
    play(3);
    EXPECT_EQ(Peak(devices.Played()), full);

    EXPECT_EQ(VQPlaySetMute_s(s.handle(), 1), 0);
    EXPECT_EQ(VQPlayGetMute_s(s.handle()), 1);
    size_t mark = devices.Played().size();
    play(3);
    EXPECT_EQ(Peak(After(devices.Played(), mark)), 0);
    EXPECT_EQ(VQPlaySetPlayVolume_s(s.handle(), 80), 0);
    EXPECT_EQ(VQPlayGetPlayVolume_s(s.handle()), 80);
    EXPECT_EQ(VQPlayGetMute_s(s.handle()), 1);
    mark = devices.Played().size();
    play(3);
    EXPECT_EQ(Peak(After(devices.Played(), mark)), 0);

    EXPECT_EQ(VQPlaySetMute_s(s.handle(), 0), 0);
    mark = devices.Played().size();
    play(3);
    EXPECT_EQ(Peak(After(devices.Played(), mark)), static_cast<int16_t>(std::lround(full * 0.8)));
}

// The callback set reaches the player: a PCM-out callback that returns 0 takes the PCM
// and nothing is played. A null set is refused.
TEST_F(StreamSoundTest, CallbackSetReachesThePlayer)
{
    StreamInstance s(&runner);
    ASSERT_NE(s.handle(), nullptr);
    static std::atomic<int> pcmBytes;
    pcmBytes = 0;
    VQPlayManyCallbacks callbacks{};
    callbacks.pcmOut = [](const __VQ_FRAME_S__* pcm, void*) {
        int length;
        std::memcpy(&length, reinterpret_cast<const char*>(pcm) + VQ_FRAME_HEAD_SIZE, sizeof length);
        pcmBytes += length;
        return 0;
    };
    EXPECT_EQ(VQPlayRegisterManyCallbacks(s.handle(), nullptr), -1);
    ASSERT_EQ(VQPlayRegisterManyCallbacks(s.handle(), &callbacks), 0);
    int levelUser = 0;
    EXPECT_EQ(VQPlayRegisterSetAudioDbCallback(s.handle(), [](int, void*) {}, &levelUser), 0);
    ASSERT_EQ(VQPlayOpenSound(s.handle()), 0);
    vqtest::MediaFrame f = AlawFrame(4, 160, 0xE5);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(s.Input(f), 0);
    EXPECT_EQ(pcmBytes.load(), 3 * 1280);
    EXPECT_EQ(devices.OutputsOpened(), 0u);
}

// Sound is opened and closed again and again, with volume and mute changes, while
// another thread hands frames in and the worker pool decodes them: every call returns,
// and once sound is closed nothing is played any more.
TEST(StreamSoundFlowTest, OpenAndCloseWhileFramesFlowNeverStall)
{
    FastClock clock{50};
    MemoryDevices devices{clock};
    StreamInstance s(nullptr); // the library's own worker pool
    ASSERT_NE(s.handle(), nullptr);
    std::atomic<bool> stop{false};
    vqtest::MediaFrame f = AlawFrame(4, 160, 0xAA);
    auto feeder = std::async(std::launch::async, [&] {
        int n = 0;
        while (!stop && n < 200000) {
            VQPlayInputNetFrame(s.handle(), reinterpret_cast<__VQ_FRAME_S__*>(f.bytes.data()),
                                static_cast<int>(f.bytes.size()));
            ++n;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return n;
    });
    auto toggler = std::async(std::launch::async, [&] {
        for (int i = 0; i < 200; ++i) {
            EXPECT_EQ(VQPlayOpenSound(s.handle()), 0);
            VQPlaySetPlayVolume_s(s.handle(), 30 + i % 50);
            VQPlaySetMute_s(s.handle(), i % 3 == 0);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            EXPECT_EQ(VQPlayCloseSound(s.handle()), 0);
        }
    });
    ASSERT_EQ(toggler.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_GT(devices.OutputsOpened(), 0u);
    // Sound is closed; frames still flow but open no queue again.
    const size_t opened = devices.OutputsOpened();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    ASSERT_EQ(feeder.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_GT(feeder.get(), 0);
    EXPECT_EQ(devices.OutputsOpened(), opened);
    ASSERT_NE(s.Sound(), nullptr);
    EXPECT_FALSE(s.Sound()->IsOpen());
    EXPECT_EQ(VQPlayStopPlay(s.handle()), 0);
}

// Without a sound device the stream's sound plays into the null sink: opening sound and
// handing frames in succeed, the buffers come back, and no status message is sent.
TEST(StreamSoundNullDeviceTest, NoDevicePlaysIntoTheNullSinkWithoutErrors)
{
    FastClock clock{50};
    MissingDevice device(clock);
    vqtest::ManualRunner runner;
    vqtest::ScopedRunner scoped(&runner);
    StreamInstance s(&runner);
    ASSERT_NE(s.handle(), nullptr);
    static std::atomic<int> messages;
    messages = 0;
    ASSERT_EQ(VQPlaySetCallbackMessageEx(s.handle(), [](unsigned int, void*) { ++messages; }, nullptr), 0);
    ASSERT_EQ(VQPlayOpenSound(s.handle()), 0);
    vqtest::MediaFrame f = AlawFrame(4, 160, 0xE5);
    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(s.Input(f), 0);
    ASSERT_NE(s.Sound(), nullptr);
    EXPECT_TRUE(s.Sound()->IsOpen());
    EXPECT_TRUE(s.Sound()->OnNullDevice());
    EXPECT_TRUE(s.WaitPlayed());
    EXPECT_EQ(messages.load(), 0);
    EXPECT_EQ(VQPlayCloseSound(s.handle()), 0);
}
