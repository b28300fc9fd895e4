// Two-way talk: captured or handed-in PCM becomes sound frames of coded packs, decoded
// back by ffmpeg; the level; received frames; refused input; stop and restart.
#include <gtest/gtest.h>

#include <future>

#include "VQPlay.h"
#include "audio/AppleAudioPlay.h"
#include "audio/DualTalk.h"
#include "audio_test_util.h"
#include "media_frames.h"

using namespace audiotest;

namespace {

// Drives CDualTalk from PCM to coded frames and from received frames to played sound, mostly on
// in-memory devices. FrameCollector takes the callbacks, which may come from other threads, and
// keeps copies of frames and levels under one mutex. A typical test registers callbacks, starts
// talk, supplies sound, waits for a frame count and stops; the packs are then stripped of their
// heads, decoded by ffmpeg and compared with the source. Callbacks are registered before the
// start, and the collector has to outlive the talk object.
struct FrameCollector {
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> frames;
    std::vector<int> levels;

    // Static so that it fits a C callback; the collector comes back through the user pointer.
    // Copying the bytes frees the tests from relying on the caller's buffer after the return.
    static int OnFrame(int length, const char* frame, void* user)
    {
        auto* self = static_cast<FrameCollector*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->frames.emplace_back(frame, frame + length);
        return 0;
    }
    static void OnLevel(int level, void* user)
    {
        auto* self = static_cast<FrameCollector*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->levels.push_back(level);
    }
    size_t FrameCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return frames.size();
    }
    size_t LevelCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return levels.size();
    }
    // Hands out a copy made under the lock, so a test can examine it while more frames arrive.
    std::vector<std::vector<uint8_t>> Frames()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return frames;
    }
};

// Builds an 8 kHz, 16-bit configuration. Encode type 1 is A-law and 37 is G.726; external input 1
// means handed-in PCM, 0 means capture from the device. Receive mode 1 plays received sound.
AudioTalkConfig_Ex TalkConfig(int encodeType, int externalInput, int receiveMode = 0)
{
    AudioTalkConfig_Ex c;
    // Fields not set below, secondMode among them, start as 0.
    std::memset(&c, 0, sizeof c);
    c.sampleRate = 8000;
    c.bitsPerSample = 16;
    c.encodeType = encodeType;
    c.externalInput = externalInput;
    c.receiveMode = receiveMode;
    return c;
}

// Views the frame's own bytes as a head, without a copy: the vector must hold a whole head and
// stay unchanged while the reference is used.
const VQFrameHead& Head(const std::vector<uint8_t>& frame)
{
    return *reinterpret_cast<const VQFrameHead*>(frame.data());
}

// Checks the framing of talk frames of one code and returns the coded bytes of all packs.
std::vector<unsigned char> CheckFramesAndTakePacks(const std::vector<std::vector<uint8_t>>& frames, uint8_t code,
                                                  size_t coded, size_t packsPerFrame)
{
    // The parameter coded is the payload of one pack without its 4-byte head, so 480 for A-law and
    // 180 for G.726 at 24 kbit/s.
    std::vector<unsigned char> raw;
    uint32_t number = 0;
    for (const std::vector<uint8_t>& f : frames) {
        const VQFrameHead& h = Head(f);
        EXPECT_EQ(std::string(h.Magic, 4), "ZKFm");
        EXPECT_EQ(h.FrameType, 'A');
        EXPECT_EQ(h.Codec, code);
        // Numbering starts at 1 without gaps, so the frames must be passed in order from the first
        // one on.
        EXPECT_EQ(h.FrameNo, ++number);
        // For A-law this is 40 + 2 x 484 = 1008 bytes, for G.726 40 + 7 x 184 = 1328.
        EXPECT_EQ(f.size(), VQ_FRAME_HEAD_SIZE + packsPerFrame * (coded + 4));
        EXPECT_EQ(h.FrameSize, f.size() - VQ_FRAME_HEAD_SIZE);
        EXPECT_EQ(h.AudioHead.PackLen, coded + 4);
        EXPECT_EQ(h.AudioHead.SampleRate, 8000u);
        EXPECT_EQ(h.AudioHead.Channels, 1);
        EXPECT_EQ(h.AudioHead.BitsPerSample, 16);
        EXPECT_EQ(h.Time, h.Time2);
        EXPECT_EQ(h.Time % 1000, 0u);
        for (size_t p = 0; p < packsPerFrame; ++p) {
            const uint8_t* pack = f.data() + VQ_FRAME_HEAD_SIZE + p * (coded + 4);
            EXPECT_EQ(pack[0], 0x00);
            EXPECT_EQ(pack[1], 0x01);
            // Bytes 2 and 3 hold half the coded length, low byte first: 480 gives 240, stored as
            // F0 00.
            EXPECT_EQ(pack[2] | (pack[3] << 8), static_cast<int>(coded / 2));
            // Leaving out the pack heads joins the payloads into one bare stream, which ffmpeg can
            // read as raw A-law or G.726.
            raw.insert(raw.end(), pack + 4, pack + 4 + coded);
        }
    }
    return raw;
}

// Gives the first n samples, or the whole vector if it is shorter. It trims the source to the
// decoded length, since PCM that did not fill a frame is missing from the output.
std::vector<int16_t> Head16(const std::vector<int16_t>& v, size_t n)
{
    return std::vector<int16_t>(v.begin(), v.begin() + static_cast<long>(std::min(n, v.size())));
}

// The order of the members matters: devices refers to clock, so it is built after it and destroyed
// before it. The talk objects are locals of the tests and therefore go before any of these.
class TalkTest : public ::testing::Test {
protected:
    FastClock clock{50};
    MemoryDevices devices{clock};
    FrameCollector collector;
};

} // namespace

// PCM handed in with A-law (the default) becomes frames of two 484-byte packs, 1008
// bytes each: one frame per 1920 bytes of PCM, 8 and a third per second of sound. ffmpeg
// decodes the packs back to the sine within 35 dB.
TEST_F(TalkTest, HandedInSineBecomesAlawFramesThatFfmpegDecodes)
{
    ASSERT_TRUE(vqtest::HaveProgram("ffmpeg"));
    CDualTalk talk;
    EXPECT_EQ(talk.Kind(), 3);
    ASSERT_EQ(talk.RegisterSetDualCallback(FrameCollector::OnFrame, &collector), 0);
    AudioTalkConfig_Ex config = TalkConfig(1, 1);
    ASSERT_EQ(talk.StartDualTalk(&config), 0);
    const std::vector<int16_t> sine = Sine(16000, 16000.0); // two seconds
    // The length is in bytes: 16000 samples are 32000 bytes, or 33 packs of 960 with 320 bytes
    // left over.
    ASSERT_EQ(talk.SendDualTalkData(reinterpret_cast<const char*>(sine.data()), int(sine.size() * 2)), 0);
    // 33 whole packs: 16 frames, one pack waits for the next.
    ASSERT_TRUE(WaitFor([&] { return collector.FrameCount() >= 16; }));
    // Leaves time for a surplus 17th frame to arrive, which the exact count below would catch.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(talk.StopDualTalk(), 0);
    const auto frames = collector.Frames();
    ASSERT_EQ(frames.size(), 16u);
    const std::vector<unsigned char> raw = CheckFramesAndTakePacks(frames, 1, 480, 2);

    vqtest::TempDir dir;
    ASSERT_TRUE(WriteFile(dir.file("talk.alaw"), raw.data(), raw.size()));
    const std::vector<int16_t> decoded =
        FfmpegDecode(dir.file("talk.alaw"), {"-f", "alaw", "-ar", "8000", "-ac", "1"});
    // A-law has one byte per sample, so a frame of two 480-byte packs decodes to 960 samples:
    // 15360 in total, out of 16000 sent.
    ASSERT_EQ(decoded.size(), 16u * 960u);
    const double snr = SnrDb(Head16(sine, decoded.size()), decoded);
    std::printf("A-law talk: SNR %.1f dB\n", snr);
    EXPECT_GE(snr, 35.0);
}

// G.726 at 24 kbit/s: 960 PCM bytes become 180 coded bytes (184 with the head); seven
// packs make a 1328-byte frame, since 1328 + 180 would pass 1400.
TEST_F(TalkTest, G726At24kFramesOfSevenPacks)
{
    ASSERT_TRUE(vqtest::HaveProgram("ffmpeg"));
    CDualTalk talk;
    ASSERT_EQ(talk.RegisterSetDualCallback(FrameCollector::OnFrame, &collector), 0);
    AudioTalkConfig_Ex config = TalkConfig(37, 1);
    ASSERT_EQ(talk.StartDualTalk(&config), 0);
    // Fourteen packs of 480 samples fill exactly two frames of seven, so no sound is left behind
    // and the decoded length can equal the source.
    const std::vector<int16_t> sine = Sine(480 * 14, 8000.0);
    ASSERT_EQ(talk.SendDualTalkData(reinterpret_cast<const char*>(sine.data()), int(sine.size() * 2)), 0);
    ASSERT_TRUE(WaitFor([&] { return collector.FrameCount() >= 2; }));
    talk.StopDualTalk();
    const auto frames = collector.Frames();
    ASSERT_EQ(frames.size(), 2u);
    const std::vector<unsigned char> raw = CheckFramesAndTakePacks(frames, 37, 180, 7);
    vqtest::TempDir dir;
    ASSERT_TRUE(WriteFile(dir.file("talk.g726"), raw.data(), raw.size()));
    // Code size 3 is bits per sample: 480 x 3 / 8 = 180 bytes per pack, and 8000 x 3 gives 24
    // kbit/s.
    const std::vector<int16_t> decoded =
        FfmpegDecode(dir.file("talk.g726"), {"-f", "g726", "-code_size", "3", "-sample_rate", "8000"});
    ASSERT_EQ(decoded.size(), sine.size());
    const double correlation = Correlation(sine, decoded);
    std::printf("G.726 24 kbit/s talk: correlation %.3f, SNR %.1f dB\n", correlation, SnrDb(sine, decoded));
    EXPECT_GE(correlation, 0.95);
}

// Captured from the input queue (paced by a clock the test moves): one 960-byte buffer
// per 60 ms, one frame per two buffers, 8 frames in the first second.
TEST(TalkCaptureTest, InputQueueCaptureAtTheRateOfTheSound)
{
    vqplat::ManualClock clock(1000000000);
    MemoryDevices devices(clock);
    FrameCollector collector;
    const std::vector<int16_t> sine = Sine(16000, 16000.0);
    // Set before talk starts, so that the first captured buffer already carries the sine and the
    // comparison can begin at sample 0.
    devices.SetCaptureSamples(sine);
    CDualTalk talk;
    ASSERT_EQ(talk.RegisterSetDualCallback(FrameCollector::OnFrame, &collector), 0);
    ASSERT_EQ(talk.RegisterSetAudioDbCallback(FrameCollector::OnLevel, &collector), 0);
    AudioTalkConfig_Ex config = TalkConfig(1, 0);
    ASSERT_EQ(talk.StartDualTalk(&config), 0);
    EXPECT_EQ(devices.InputsOpened(), 1);
    // The handed-in path is closed while the input queue captures.
    EXPECT_EQ(talk.SendDualTalkData(reinterpret_cast<const char*>(sine.data()), 960), -1);
    for (int step = 1; step <= 17; ++step) {
        // Time is moved only once a thread sleeps on the clock, which ties each step to a single
        // buffer.
        ASSERT_TRUE(clock.wait_for_sleepers(1)) << step;
        // 60 ms at 8000 samples per second is 480 samples, the 960 bytes of one buffer.
        clock.advance_ns(60000000);
        // The level comes before the pack is coded; the frame follows on the same thread.
        ASSERT_TRUE(WaitFor([&] { return collector.LevelCount() >= static_cast<size_t>(step); })) << step;
        // Integer division gives the expected count: 0 after step 1, 1 after step 2, 8 after step
        // 17. The equality also catches a frame sent after an odd step, when only one pack is
        // ready.
        ASSERT_TRUE(WaitFor([&] { return collector.FrameCount() == static_cast<size_t>(step / 2); })) << step;
    }
    // 1020 ms: 17 buffers, 8 frames and one pack waiting.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(collector.FrameCount(), 8u);
    EXPECT_EQ(collector.LevelCount(), 17u);
    EXPECT_EQ(talk.StopDualTalk(), 0);
    const auto frames = collector.Frames();
    const std::vector<unsigned char> raw = CheckFramesAndTakePacks(frames, 1, 480, 2);
    vqtest::TempDir dir;
    ASSERT_TRUE(WriteFile(dir.file("talk.alaw"), raw.data(), raw.size()));
    const std::vector<int16_t> decoded =
        FfmpegDecode(dir.file("talk.alaw"), {"-f", "alaw", "-ar", "8000", "-ac", "1"});
    // Eight frames hold 16 of the 17 captured buffers; the seventeenth is not in the output.
    ASSERT_EQ(decoded.size(), 8u * 960u);
    EXPECT_GE(SnrDb(Head16(sine, decoded.size()), decoded), 35.0);
}

// The level of each 960-byte chunk: 0 for silence, rising with the amplitude. Handed-in
// PCM is measured by the capture worker and again where it is coded: two equal reports.
TEST_F(TalkTest, LevelRisesWithAmplitude)
{
    CDualTalk talk;
    ASSERT_EQ(talk.RegisterSetDualCallback(FrameCollector::OnFrame, &collector), 0);
    ASSERT_EQ(talk.RegisterSetAudioDbCallback(FrameCollector::OnLevel, &collector), 0);
    AudioTalkConfig_Ex config = TalkConfig(1, 1);
    ASSERT_EQ(talk.StartDualTalk(&config), 0);
    std::vector<int> levels;
    for (double amplitude : {0.0, 300.0, 3000.0, 30000.0}) {
        // The collector keeps the earlier reports, so each round counts from where the last one
        // ended: chunk two starts at 2 and waits for 4.
        const size_t before = collector.LevelCount();
        const std::vector<int16_t> chunk = Sine(480, amplitude);
        ASSERT_EQ(talk.SendDualTalkData(reinterpret_cast<const char*>(chunk.data()), 960), 0);
        ASSERT_TRUE(WaitFor([&] { return collector.LevelCount() >= before + 2; }));
        // Gives a third report time to arrive, which the exact size check would reveal.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Direct access to levels needs the lock. It is released at the end of each pass, before
        // LevelCount takes the same non-recursive mutex again.
        std::lock_guard<std::mutex> lock(collector.mutex);
        ASSERT_EQ(collector.levels.size(), before + 2);
        EXPECT_EQ(collector.levels[before], collector.levels[before + 1]);
        levels.push_back(collector.levels.back());
    }
    talk.StopDualTalk();
    EXPECT_EQ(levels[0], 0);
    for (size_t i = 1; i < levels.size(); ++i)
        EXPECT_GT(levels[i], levels[i - 1]) << i;
    // Full scale: mean 32767, 20 log10(0.5) + 96 = 89.98 dB, 93 on the 0-100 scale.
    const std::vector<int16_t> square(480, 32767);
    EXPECT_EQ(BaseAudio::Level(reinterpret_cast<const uint8_t*>(square.data()), 960), 93);
}

// Receive mode 2 asks for the echo mode, which has no object to run on: refused. Encode
// type 10 starts nothing.
TEST_F(TalkTest, EchoModeAndAacAreRefused)
{
    CDualTalk talk;
    ASSERT_EQ(talk.RegisterSetDualCallback(FrameCollector::OnFrame, &collector), 0);
    for (int second : {0, 1, 2}) {
        AudioTalkConfig_Ex echo = TalkConfig(1, 0, 2);
        echo.secondMode = second;
        // Every tried secondMode gives -1, and the check after the loop shows that no input device
        // was opened on the way.
        EXPECT_EQ(talk.StartDualTalk(&echo), -1) << second;
    }
    EXPECT_EQ(devices.InputsOpened(), 0);

    AudioTalkConfig_Ex aac = TalkConfig(10, 1);
    // An encode type that cannot be used has its own result, -4, distinct from the -1 for the echo
    // mode and for a null configuration.
    EXPECT_EQ(talk.StartDualTalk(&aac), -4);
    const std::vector<int16_t> sine = Sine(480 * 4, 8000.0);
    // The result is ignored on purpose; what counts is that no frame comes out. This much PCM,
    // 3840 bytes, would make two A-law frames.
    talk.SendDualTalkData(reinterpret_cast<const char*>(sine.data()), int(sine.size() * 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(collector.FrameCount(), 0u);
    EXPECT_EQ(talk.StartDualTalk(nullptr), -1);
}

TEST_F(TalkTest, BadInputIsRefused)
{
    CDualTalk talk;
    const char pcm[960] = {};
    // No recorder yet.
    EXPECT_EQ(talk.SendDualTalkData(pcm, 960), -1);
    ASSERT_EQ(talk.RegisterSetDualCallback(FrameCollector::OnFrame, &collector), 0);
    AudioTalkConfig_Ex config = TalkConfig(1, 1, 1);
    ASSERT_EQ(talk.StartDualTalk(&config), 0);
    EXPECT_EQ(talk.SendDualTalkData(nullptr, 960), -1);
    EXPECT_EQ(talk.SendDualTalkData(pcm, 0), -1);
    EXPECT_EQ(talk.SendDualTalkData(pcm, -5), -1);
    // The same session accepts a proper chunk after three refused ones, so a refusal does not end
    // the talk.
    EXPECT_EQ(talk.SendDualTalkData(pcm, 960), 0);

    vqtest::MediaFrame good = vqtest::MakeFrame('A', 1, 0, std::vector<unsigned char>(320, 0xD5));
    // Rate, channels, bits and pack length: the 320 payload bytes form two packs of 160.
    good.head().AudioHead = {8000, 1, 16, 160};
    // One way to spoil the good frame; what is printed when the check fails. lengthDelta alters
    // only the length passed to the call, not the bytes or the head.
    struct Case {
        const char* what;
        char type;
        uint16_t packLen;
        int lengthDelta;
    };
    // The third case fails because 320 is not a multiple of 150: two packs leave 20 bytes.
    for (const Case& c : {Case{"video frame", 'I', 160, 0}, Case{"pack length 0", 'A', 0, 0},
                          Case{"pack length not dividing", 'A', 150, 0}, Case{"record shorter than its frame", 'A', 160, -1}}) {
        // A fresh copy for each case, so that faults do not add up and each refusal has a single
        // cause.
        vqtest::MediaFrame f = good;
        f.head().FrameType = static_cast<uint8_t>(c.type);
        f.head().AudioHead.PackLen = c.packLen;
        EXPECT_EQ(talk.InputNetFrame(reinterpret_cast<__VQ_FRAME_S__*>(f.bytes.data()), f.length() + c.lengthDelta),
                  -1)
            << c.what;
    }
    EXPECT_EQ(talk.InputNetFrame(nullptr, 100), -1);
    EXPECT_EQ(talk.InputNetFrame(reinterpret_cast<__VQ_FRAME_S__*>(good.bytes.data()), 0), -1);
    // 20 bytes are fewer than the 40 of a frame head.
    EXPECT_EQ(talk.InputNetFrame(reinterpret_cast<__VQ_FRAME_S__*>(good.bytes.data()), 20), -1);
    // The unspoiled frame is accepted, which ties the refusals above to what was changed.
    EXPECT_EQ(talk.InputNetFrame(reinterpret_cast<__VQ_FRAME_S__*>(good.bytes.data()), good.length()), 0);
    EXPECT_EQ(talk.VideoMouseEvent(1, 0, 0, 0), -1);
    talk.StopDualTalk();
}

// Received sound is played only in receive mode 1.
TEST_F(TalkTest, ReceivedFramesPlayOnlyInReceiveMode1)
{
    vqtest::MediaFrame f = vqtest::MakeFrame('A', 1, 0, std::vector<unsigned char>(640, 0xE5));
    // 640 A-law bytes are 640 samples, sent as two packs of 320.
    f.head().AudioHead = {8000, 1, 16, 320};
    auto in = [&](CDualTalk& talk) {
        return talk.InputNetFrame(reinterpret_cast<__VQ_FRAME_S__*>(f.bytes.data()), f.length());
    };
    CDualTalk quiet;
    AudioTalkConfig_Ex config = TalkConfig(1, 1, 0);
    ASSERT_EQ(quiet.StartDualTalk(&config), 0);
    // Outside receive mode 1 the frames are still accepted with 0; they just create no player and
    // open no output.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(in(quiet), 0);
    EXPECT_EQ(quiet.Audio().Player(), nullptr);
    EXPECT_EQ(devices.OutputsOpened(), 0u);

    CDualTalk playing;
    config.receiveMode = 1;
    ASSERT_EQ(playing.StartDualTalk(&config), 0);
    EXPECT_EQ(playing.SetPlayVolume(100), 0);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(in(playing), 0);
    ASSERT_NE(playing.Audio().Player(), nullptr);
    // Four frames bring 2560 samples. Output goes in buffers of 480, so five of them, 2400
    // samples, are played and 160 remain short of a sixth.
    ASSERT_TRUE(WaitFor([&] { return WithoutSilentChunks(devices.Played()).size() >= 2400; }));
    // A-law E5 decodes to 1056: XOR with 55 gives B0, which is positive, segment 3, step 0, hence
    // 264 shifted left by 2. Volume 100 leaves the sample as it is.
    EXPECT_EQ(WithoutSilentChunks(devices.Played())[0], 1056);
    EXPECT_EQ(playing.GetPlayVolume(), 100);
    EXPECT_EQ(playing.StopDualTalk(), 0);
    // The volume of 100 does not survive the stop: the getter then reports 50.
    EXPECT_EQ(playing.GetPlayVolume(), 50);
}

// A stop while capturing, coding and playing returns; talk starts again afterwards.
TEST_F(TalkTest, StopWhilePlayingDoesNotHangAndTalkRestarts)
{
    devices.SetCaptureSamples(Sine(80000, 12000.0));
    CDualTalk talk;
    ASSERT_EQ(talk.RegisterSetDualCallback(FrameCollector::OnFrame, &collector), 0);
    vqtest::MediaFrame f = vqtest::MakeFrame('A', 1, 0, std::vector<unsigned char>(640, 0xE5));
    f.head().AudioHead = {8000, 1, 16, 320};
    for (int round = 0; round < 3; ++round) {
        AudioTalkConfig_Ex config = TalkConfig(1, 0, 1);
        ASSERT_EQ(talk.StartDualTalk(&config), 0);
        // The collector is shared by the rounds, so progress is measured from the count at the
        // start of this one.
        const size_t before = collector.FrameCount();
        std::atomic<bool> stop{false};
        auto feeder = std::async(std::launch::async, [&] {
            // The cap matters if an assertion leaves the test before stop is set: the future from
            // std::async waits in its destructor, and this loop still comes to an end.
            for (int i = 0; i < 100000 && !stop; ++i) {
                talk.InputNetFrame(reinterpret_cast<__VQ_FRAME_S__*>(f.bytes.data()), f.length());
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
        ASSERT_TRUE(WaitFor([&] { return collector.FrameCount() >= before + 3; })) << round;
        // The feeder goes on sending frames until after this call has returned, so the stop meets
        // received sound as well as capture and coding.
        auto stopped = std::async(std::launch::async, [&] { return talk.StopDualTalk(); });
        ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready) << round;
        EXPECT_EQ(stopped.get(), 0);
        stop = true;
        ASSERT_EQ(feeder.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
    // One input per round: each restart opened the device anew.
    EXPECT_EQ(devices.InputsOpened(), 3);
}

// Through the C interface: a kind-3 instance, its callback, handed-in PCM.
TEST_F(TalkTest, ThroughTheCInterface)
{
    VQPlayHandle h = VQPlayCreatePlayInstance(VQPLAY_KIND_DUAL_TALK);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(VQPlayRegisterSetDualCallback(h, FrameCollector::OnFrame, &collector), 0);
    AudioTalkConfig_Ex config = TalkConfig(1, 1);
    ASSERT_EQ(VQPlayStartDualTalk_V1(h, &config), 0);
    const std::vector<int16_t> sine = Sine(480 * 4, 8000.0);
    ASSERT_EQ(VQPlaySendDualTalkData(h, reinterpret_cast<const char*>(sine.data()), int(sine.size() * 2)), 0);
    // 1920 samples are four packs, hence two frames.
    ASSERT_TRUE(WaitFor([&] { return collector.FrameCount() >= 2; }));
    EXPECT_EQ(VQPlayStopDualTalk(h), 0);
    // Only the first 16 bytes arrive through the short form: no external input, so the
    // input queue captures and handed-in PCM is refused.
    ASSERT_EQ(VQPlayStartDualTalk(h, &config), 0);
    // The first start used handed-in PCM and opened no input, so this one belongs to the short
    // form.
    EXPECT_EQ(devices.InputsOpened(), 1);
    EXPECT_EQ(VQPlaySendDualTalkData(h, reinterpret_cast<const char*>(sine.data()), 960), -1);
    EXPECT_EQ(VQPlayStopDualTalk(h), 0);
    EXPECT_EQ(VQPlayDestroyPlayInstance(h), 0);
}

// The whole road on the default devices, with the ALSA file plugin as the sound card:
// received A-law frames of a talk instance land in the file as ffmpeg decodes them.
TEST(TalkAlsaFileTest, ReceivedSoundReachesTheAlsaFilePlugin)
{
    ASSERT_TRUE(vqtest::HaveProgram("ffmpeg"));
    vqtest::TempDir dir;
    const std::string path = dir.file("played.raw");
    // Has to be in place before talk starts and opens its output. The setting holds for the whole
    // process, which is why it is removed at the end.
    setenv("VQPLAY_ALSA_DEVICE", ("file:FILE=" + path + ",FORMAT=raw").c_str(), 1);
    std::vector<unsigned char> alaw(640 * 8);
    const std::vector<int16_t> sine = Sine(alaw.size(), 9000.0);
    // A-law bytes of a sine, from ffmpeg's encoder.
    ASSERT_TRUE(WriteFile(dir.file("sine.pcm"), sine.data(), sine.size() * 2));
    {
        int status = -1;
        const std::string out = vqtest::RunCapture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "s16le",
                                                    "-ar", "8000", "-ac", "1", "-i", dir.file("sine.pcm"), "-f",
                                                    "alaw", "-"},
                                                   &status);
        ASSERT_EQ(status, 0);
        // Equal sizes are required before the copy below, which writes as many bytes as ffmpeg
        // returned.
        ASSERT_EQ(out.size(), alaw.size());
        std::memcpy(alaw.data(), out.data(), out.size());
    }
    ASSERT_TRUE(WriteFile(dir.file("sine.alaw"), alaw.data(), alaw.size()));
    // A-law loses precision, so the reference is ffmpeg's decoding of the same bytes and not the
    // sine itself; that allows an exact comparison at the end.
    const std::vector<int16_t> expected = FfmpegDecode(dir.file("sine.alaw"), {"-f", "alaw", "-ar", "8000", "-ac", "1"});

    CDualTalk talk;
    AudioTalkConfig_Ex config = TalkConfig(1, 1, 1);
    ASSERT_EQ(talk.StartDualTalk(&config), 0);
    talk.SetPlayVolume(100);
    // 5120 bytes go out as eight frames of 640.
    for (size_t at = 0; at < alaw.size(); at += 640) {
        vqtest::MediaFrame f =
            vqtest::MakeFrame('A', 1, 0, std::vector<unsigned char>(alaw.begin() + long(at), alaw.begin() + long(at + 640)));
        f.head().AudioHead = {8000, 1, 16, 320};
        ASSERT_EQ(talk.InputNetFrame(reinterpret_cast<__VQ_FRAME_S__*>(f.bytes.data()), f.length()), 0);
    }
    // The cast reaches the state of the concrete player; it gives null if another kind of player
    // is in use.
    auto* play = dynamic_cast<AppleAudioPlay*>(talk.Audio().Player());
    ASSERT_NE(play, nullptr);
    ASSERT_TRUE(play->IsOpen());
    EXPECT_FALSE(play->OnNullDevice()) << "the ALSA file plugin did not open";
    // Waits for buffers to come back before stopping, since sound still queued might otherwise
    // miss the file.
    ASSERT_TRUE(WaitFor([&] { return play->FreeBufferCount() == 19u; }));
    talk.StopDualTalk();
    unsetenv("VQPLAY_ALSA_DEVICE");

    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> played(bytes.size() / 2);
    std::memcpy(played.data(), bytes.data(), played.size() * 2);
    std::printf("file plugin: %zu samples written\n", played.size());
    const std::vector<int16_t> sound = WithoutSilentChunks(played);
    // Only full buffers of 480 samples are expected: 5120 / 480 is 10, so 4800 samples, and the
    // last 320 are left out.
    ASSERT_EQ(sound.size(), expected.size() / 480 * 480);
    EXPECT_EQ(sound, Head16(expected, sound.size()));
}
