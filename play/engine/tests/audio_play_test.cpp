// Sound played from received frames: decoding against ffmpeg, priming, chunking, pack
// heads, refused frames, volume and mute, open and close while playing, the null device.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>

#include "audio/AppleAudioPlay.h"
#include "audio/AudioRenderWrapper.h"
#include "audio_test_util.h"
#include "media_frames.h"

using namespace audiotest;

namespace {

// A sound frame of `packs` packs of `coded` bytes each (with a 4-byte head on each pack
// when `heads`), codec `code`, 8 kHz mono 16-bit.
vqtest::MediaFrame SoundFrame(uint8_t code, int packs, int coded, bool heads, uint8_t fill = 0xD5)
{
    std::vector<unsigned char> payload;
    for (int i = 0; i < packs; ++i) {
        if (heads) {
            const int half = coded / 2;
            payload.insert(payload.end(), {0x00, 0x01, static_cast<unsigned char>(half & 0xFF),
                                           static_cast<unsigned char>(half >> 8)});
        }
        payload.insert(payload.end(), static_cast<size_t>(coded), fill);
    }
    vqtest::MediaFrame f = vqtest::MakeFrame('A', code, 1700000000000000ULL, payload);
    f.head().AudioHead.SampleRate = 8000;
    f.head().AudioHead.Channels = 1;
    f.head().AudioHead.BitsPerSample = 16;
    f.head().AudioHead.PackLen = static_cast<uint16_t>(coded + (heads ? 4 : 0));
    return f;
}

const __VQ_FRAME_S__* AsFrame(const vqtest::MediaFrame& f)
{
    return reinterpret_cast<const __VQ_FRAME_S__*>(f.bytes.data());
}

AppleAudioPlay* AsPlay(BaseAudio* audio)
{
    return dynamic_cast<AppleAudioPlay*>(audio);
}

// A player whose played chunks are counted and kept.
struct HookedPlayer {
    AppleAudioPlay player;
    std::vector<uint8_t> chunks;
    int count = 0;
    HookedPlayer()
    {
        player.SetReferenceHook([this](const uint8_t* pcm, size_t bytes) {
            chunks.insert(chunks.end(), pcm, pcm + bytes);
            ++count;
        });
    }
};

class AudioPlayTest : public ::testing::Test {
protected:
    FastClock clock{50};
    MemoryDevices devices{clock};
};

} // namespace

struct DecodeCase {
    const char* audio;            // fixture sound
    uint8_t code;                 // code of the frames handed in
    unsigned bitsPerSample;       // coded bits per sample
    std::vector<std::string> ffmpegInput;
    // Against ffmpeg's decode: 0 bit-exact; otherwise the least SNR in dB, below 0 none
    // (the waveform must still follow ffmpeg's).
    double minSnrDb;
};

class AudioDecodeTest : public AudioPlayTest, public ::testing::WithParamInterface<DecodeCase> {};

// Frames cut from a file made by ffmpeg are played through the audio part into a memory
// device; what reaches the device is ffmpeg's decode of the same bytes.
TEST_P(AudioDecodeTest, PlayedPcmMatchesFfmpegDecode)
{
    const DecodeCase& c = GetParam();
    ASSERT_TRUE(vqtest::HaveProgram("ffmpeg"));
    const std::string fixture = vqtest::MediaFixture("none", c.audio, "mkv", 2);
    ASSERT_FALSE(fixture.empty());
    std::vector<vqtest::MediaFrame> frames;
    std::string error;
    ASSERT_TRUE(vqtest::LoadMediaFrames(fixture, frames, &error)) << error;
    ASSERT_FALSE(frames.empty());

    // The coded bytes as ffmpeg wrote them, handed in again as frames of 40 ms of sound
    // (320 samples) in two packs each.
    vqtest::TempDir dir;
    std::vector<unsigned char> raw;
    for (const vqtest::MediaFrame& f : frames) {
        ASSERT_EQ(f.head().FrameType, 'A');
        raw.insert(raw.end(), f.payload(), f.payload() + f.head().FrameSize);
    }
    const size_t frameBytes = 320u * c.bitsPerSample / 8u;
    std::vector<vqtest::MediaFrame> input;
    for (size_t at = 0; at + frameBytes <= raw.size(); at += frameBytes) {
        vqtest::MediaFrame f = vqtest::MakeFrame(
            'A', c.code, 0, std::vector<unsigned char>(raw.begin() + static_cast<long>(at),
                                                       raw.begin() + static_cast<long>(at + frameBytes)));
        f.head().AudioHead.SampleRate = 8000;
        f.head().AudioHead.Channels = 1;
        f.head().AudioHead.BitsPerSample = 16;
        f.head().AudioHead.PackLen = static_cast<uint16_t>(frameBytes / 2);
        input.push_back(std::move(f));
    }
    raw.resize(input.size() * frameBytes);
    const std::string rawPath = dir.file("sound.raw");
    ASSERT_TRUE(WriteFile(rawPath, raw.data(), raw.size()));
    const std::vector<int16_t> expected = FfmpegDecode(rawPath, c.ffmpegInput);
    ASSERT_GT(expected.size(), 8000u);

    AudioRenderWrapper audio;
    audio.SetVolume(100); // full scale: the samples arrive unchanged
    for (const vqtest::MediaFrame& f : input) {
        if (AppleAudioPlay* play = AsPlay(audio.Player()))
            ASSERT_TRUE(WaitFor([&] { return !play->IsOpen() || play->FreeBufferCount() >= 4; }));
        ASSERT_EQ(audio.Update(AsFrame(f)), 0);
    }
    AppleAudioPlay* play = AsPlay(audio.Player());
    ASSERT_NE(play, nullptr);
    ASSERT_TRUE(WaitFor([&] { return play->FreeBufferCount() == BaseAudio::kAudioBufferCount - 1u; }));
    const std::vector<int16_t> played = WithoutSilentChunks(devices.Played());
    audio.Close();

    // Whole 960-byte chunks are played; the rest waits for more sound.
    ASSERT_EQ(played.size(), expected.size() / 480 * 480);
    const std::vector<int16_t> head(expected.begin(), expected.begin() + static_cast<long>(played.size()));
    if (c.minSnrDb == 0) {
        EXPECT_EQ(played, head);
    } else {
        // spandsp and ffmpeg carry separate G.726 implementations whose decodes of one
        // stream differ in detail. At 40 kbit/s both read the 5-bit codes most significant
        // bit first, but ffmpeg's predictor update leaks its zero coefficients by 2^-8 at
        // every rate where G.726 asks 2^-9 at 40 kbit/s (spandsp does): each decoder
        // follows its own encoder, and across the two the decode drifts apart.
        const double snr = SnrDb(head, played);
        const double correlation = Correlation(head, played);
        std::printf("%s: against ffmpeg's decode SNR %.1f dB, correlation %.3f\n", c.audio, snr, correlation);
        EXPECT_GE(correlation, 0.95);
        if (c.minSnrDb > 0)
            EXPECT_GE(snr, c.minSnrDb);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, AudioDecodeTest,
    ::testing::Values(DecodeCase{"alaw", 1, 8, {"-f", "alaw", "-ar", "8000", "-ac", "1"}, 0},
                      DecodeCase{"mulaw", 2, 8, {"-f", "mulaw", "-ar", "8000", "-ac", "1"}, 0},
                      DecodeCase{"g726_16", 36, 2, {"-f", "g726", "-code_size", "2", "-sample_rate", "8000"}, 20},
                      DecodeCase{"g726_24", 37, 3, {"-f", "g726", "-code_size", "3", "-sample_rate", "8000"}, 20},
                      DecodeCase{"g726_32", 38, 4, {"-f", "g726", "-code_size", "4", "-sample_rate", "8000"}, 30},
                      DecodeCase{"g726_40", 39, 5, {"-f", "g726", "-code_size", "5", "-sample_rate", "8000"}, -1}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.audio); });

// Four packs of 160 A-law bytes make 1280 bytes of PCM: too little to start. The second
// frame brings 2560 bytes: two chunks of 960 bytes are played, 640 bytes wait.
TEST_F(AudioPlayTest, PrimingHoldsUntil1920BytesThenPlaysWholeChunks)
{
    HookedPlayer h;
    const vqtest::MediaFrame f = SoundFrame(1, 4, 160, false);
    ASSERT_EQ(h.player.UpdateInside(AsFrame(f)), 0);
    EXPECT_EQ(h.count, 0);
    EXPECT_FALSE(h.player.IsOpen());
    ASSERT_EQ(h.player.UpdateInside(AsFrame(f)), 0);
    EXPECT_EQ(h.count, 2);
    EXPECT_TRUE(h.player.IsOpen());
    // Primed: the next 1280 bytes (1920 buffered) give two more chunks at once.
    ASSERT_EQ(h.player.UpdateInside(AsFrame(f)), 0);
    EXPECT_EQ(h.count, 4);
    // 0xD5 is A-law's smallest positive step.
    ASSERT_EQ(h.chunks.size(), 4u * 960u);
    for (size_t i = 0; i < h.chunks.size(); i += 2)
        ASSERT_EQ(h.chunks[i] | (h.chunks[i + 1] << 8), 8) << i;
    h.player.Stop();
}

// Pack heads (00 01, then half the pack length less 2) are skipped; the PCM is the same
// as without them. Heads are recognised by the first pack only.
TEST_F(AudioPlayTest, PackHeadsAreSkipped)
{
    HookedPlayer plain, headed;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(plain.player.UpdateInside(AsFrame(SoundFrame(2, 4, 160, false, 0x9F))), 0);
        ASSERT_EQ(headed.player.UpdateInside(AsFrame(SoundFrame(2, 4, 160, true, 0x9F))), 0);
    }
    ASSERT_EQ(plain.count, 4);
    EXPECT_EQ(headed.count, plain.count);
    EXPECT_EQ(headed.chunks, plain.chunks);
    // A pack that is only its head yields no sample: refused.
    HookedPlayer empty;
    EXPECT_EQ(empty.player.UpdateInside(AsFrame(SoundFrame(1, 2, 0, true))), -1);
    plain.player.Stop();
    headed.player.Stop();
}

// A new code empties what the old stream left and primes again.
TEST_F(AudioPlayTest, CodeSwitchEmptiesBufferAndPrimesAgain)
{
    HookedPlayer h;
    ASSERT_EQ(h.player.UpdateInside(AsFrame(SoundFrame(1, 4, 160, false))), 0); // 1280 bytes
    // 240 bytes of G.726 at 24 kbit/s are 640 samples, 1280 bytes: the A-law bytes are
    // gone, so 1280 bytes are still too few.
    const vqtest::MediaFrame g726 = SoundFrame(37, 2, 120, false, 0x55);
    ASSERT_EQ(h.player.UpdateInside(AsFrame(g726)), 0);
    EXPECT_EQ(h.count, 0);
    ASSERT_EQ(h.player.UpdateInside(AsFrame(g726)), 0);
    EXPECT_EQ(h.count, 2);
    h.player.Stop();
}

// Frames the player refuses, and codes it leaves alone.
TEST_F(AudioPlayTest, RefusedFrames)
{
    struct Case {
        const char* what;
        uint8_t code;
        int packs, coded;
        uint16_t packLen; // 0: as built
        int result;
    };
    const Case cases[] = {
        {"pack length 0", 1, 2, 160, 0xFFFF, -1},
        {"pack length not dividing the frame (330 / 160)", 1, 1, 330, 160, -1},
        {"AAC", 10, 2, 160, 0, -1},
        {"FLAC", 200, 2, 160, 0, -1},
        {"PCM (not decoded)", 0, 2, 160, 0, 0},
        {"IMA ADPCM (not decoded)", 35, 2, 160, 0, 0},
    };
    for (const Case& c : cases) {
        HookedPlayer h;
        vqtest::MediaFrame f = SoundFrame(c.code, c.packs, c.coded, false);
        if (c.packLen == 0xFFFF)
            f.head().AudioHead.PackLen = 0;
        else if (c.packLen)
            f.head().AudioHead.PackLen = c.packLen;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(h.player.UpdateInside(AsFrame(f)), c.result) << c.what;
        EXPECT_EQ(h.count, 0) << c.what;
        EXPECT_FALSE(h.player.IsOpen()) << c.what;
    }
}

// A frame whose format no queue can take (sample rate 0) is decoded but not played, and
// nothing fails.
TEST_F(AudioPlayTest, FormatNoQueueTakesIsNotPlayed)
{
    HookedPlayer h;
    vqtest::MediaFrame f = SoundFrame(1, 4, 160, false);
    f.head().AudioHead.SampleRate = 0;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(h.player.UpdateInside(AsFrame(f)), 0);
    EXPECT_FALSE(h.player.IsOpen());
    EXPECT_EQ(h.count, 4); // decoded and handed on
    const std::vector<uint8_t> silence(960, 0);
    EXPECT_EQ(h.player.PlayPcm(silence.data(), 960), -1);
}

namespace {

struct CallbackLog {
    int decodeCalls = 0;
    int pcmOutCalls = 0;
    int pcmOutResult = 0;
    size_t pcmOutBytes = 0;
    int decodeLength = 400;
};

int DecodeTo(const __VQ_FRAME_S__* in, __VQ_FRAME_S__* out, void* user)
{
    auto* log = static_cast<CallbackLog*>(user);
    ++log->decodeCalls;
    if (in->frame_head.FrameSize != 100)
        return -1;
    unsigned char* o = reinterpret_cast<unsigned char*>(out) + VQ_FRAME_HEAD_SIZE;
    std::memcpy(o, &log->decodeLength, sizeof(int));
    if (log->decodeLength > 0 && log->decodeLength < 8 * 200)
        std::memset(o + sizeof(int), 0x11, static_cast<size_t>(log->decodeLength));
    return 0;
}

int PcmOut(const __VQ_FRAME_S__* pcm, void* user)
{
    auto* log = static_cast<CallbackLog*>(user);
    ++log->pcmOutCalls;
    int length = 0;
    std::memcpy(&length, reinterpret_cast<const unsigned char*>(pcm) + VQ_FRAME_HEAD_SIZE, sizeof length);
    log->pcmOutBytes += static_cast<size_t>(length);
    return log->pcmOutResult;
}

} // namespace

// A decode callback replaces the codecs pack by pack; a PCM-out callback takes the PCM
// (0), lets it play as well (1) or refuses it (anything else).
TEST_F(AudioPlayTest, DecodeAndPcmOutCallbacks)
{
    struct Case {
        int pcmOutResult;
        int result;
        int chunksPlayed;
    };
    for (const Case& c : {Case{0, 0, 0}, Case{1, 0, 2}, Case{7, -1, 0}}) {
        CallbackLog log;
        log.pcmOutResult = c.pcmOutResult;
        VQPlayManyCallbacks callbacks{};
        callbacks.user = &log;
        callbacks.audioDecode = DecodeTo;
        callbacks.pcmOut = PcmOut;
        HookedPlayer h;
        h.player.SetCallbackSet(callbacks);
        const vqtest::MediaFrame f = SoundFrame(99, 2, 100, false); // 2 packs: 800 bytes of PCM
        EXPECT_EQ(h.player.UpdateInside(AsFrame(f)), 0);
        EXPECT_EQ(h.player.UpdateInside(AsFrame(f)), 0);
        EXPECT_EQ(log.pcmOutCalls, 0); // priming: 1600 bytes
        EXPECT_EQ(h.player.UpdateInside(AsFrame(f)), c.result);
        EXPECT_EQ(log.decodeCalls, 6);
        EXPECT_EQ(log.pcmOutCalls, 1);
        EXPECT_EQ(log.pcmOutBytes, 2400u);
        EXPECT_EQ(h.count, c.chunksPlayed);
        h.player.Stop();
    }
    // A decode that gives no PCM refuses the frame.
    CallbackLog log;
    log.decodeLength = 0;
    VQPlayManyCallbacks callbacks{};
    callbacks.user = &log;
    callbacks.audioDecode = DecodeTo;
    HookedPlayer h;
    h.player.SetCallbackSet(callbacks);
    EXPECT_EQ(h.player.UpdateInside(AsFrame(SoundFrame(1, 2, 100, false))), -1);
}

namespace {

// The played samples after the first `skip` ones.
std::vector<int16_t> After(const std::vector<int16_t>& v, size_t skip)
{
    return skip < v.size() ? std::vector<int16_t>(v.begin() + static_cast<long>(skip), v.end())
                           : std::vector<int16_t>{};
}

int16_t Peak(const std::vector<int16_t>& v)
{
    int peak = 0;
    for (int16_t s : v)
        peak = std::max(peak, std::abs(int(s)));
    return static_cast<int16_t>(peak);
}

} // namespace

// Volume and mute reach the queue: a volume set before the first frame (150 is full
// scale) applies when the queue opens; a muted stream stays silent when its volume
// changes; unmuting restores the volume.
TEST_F(AudioPlayTest, VolumeAndMute)
{
    // A-law 0xE5 decodes to 1056 (the samples are easy to tell from the queue's silence).
    const vqtest::MediaFrame f = SoundFrame(1, 4, 160, false, 0xE5);
    const int16_t full = 1056;
    auto playAndWait = [&](AudioRenderWrapper& audio, int frames) {
        for (int i = 0; i < frames; ++i) {
            if (AppleAudioPlay* play = AsPlay(audio.Player()))
                ASSERT_TRUE(WaitFor([&] { return !play->IsOpen() || play->FreeBufferCount() >= 4; }));
            ASSERT_EQ(audio.Update(AsFrame(f)), 0);
        }
        AppleAudioPlay* play = AsPlay(audio.Player());
        ASSERT_TRUE(WaitFor([&] { return play->FreeBufferCount() == BaseAudio::kAudioBufferCount - 1u; }));
    };

    {
        AudioRenderWrapper audio;
        audio.SetVolume(150);
        playAndWait(audio, 3);
        EXPECT_EQ(Peak(devices.Played()), full);
        EXPECT_EQ(audio.GetVolume(), 150);

        audio.SetMute(true);
        size_t mark = devices.Played().size();
        playAndWait(audio, 3);
        EXPECT_EQ(Peak(After(devices.Played(), mark)), 0);
        audio.SetVolume(80); // still muted
        EXPECT_EQ(audio.GetMute(), 1);
        mark = devices.Played().size();
        playAndWait(audio, 3);
        EXPECT_EQ(Peak(After(devices.Played(), mark)), 0);

        audio.SetMute(false);
        mark = devices.Played().size();
        playAndWait(audio, 3);
        EXPECT_EQ(Peak(After(devices.Played(), mark)), static_cast<int16_t>(std::lround(full * 0.8)));
        audio.Close();
        EXPECT_EQ(audio.GetVolume(), 50);
        EXPECT_EQ(audio.GetMute(), 0);
    }
    {
        // Mute while closed is applied when the queue opens.
        AudioRenderWrapper audio;
        audio.SetMute(true);
        playAndWait(audio, 6);
        EXPECT_EQ(Peak(devices.Played()), 0);
        EXPECT_EQ(audio.GetMute(), 1);
        // A new format rebuilds the player; the stream stays muted.
        vqtest::MediaFrame other = SoundFrame(1, 4, 160, false, 0xAA);
        other.head().AudioHead.SampleRate = 16000;
        for (int i = 0; i < 6; ++i)
            ASSERT_EQ(audio.Update(AsFrame(other)), 0);
        AppleAudioPlay* play = AsPlay(audio.Player());
        ASSERT_TRUE(WaitFor([&] { return play->FreeBufferCount() == BaseAudio::kAudioBufferCount - 1u; }));
        EXPECT_EQ(devices.OutputsOpened(), 3u);
        EXPECT_EQ(Peak(devices.Played()), 0);
        EXPECT_EQ(audio.GetMute(), 1);
    }
}

// Sound is opened and closed again and again while another thread plays frames: every
// call returns and the player ends stopped.
TEST_F(AudioPlayTest, OpenAndCloseWhilePlayingNeverStall)
{
    AudioRenderWrapper audio;
    std::atomic<bool> stop{false};
    const vqtest::MediaFrame f = SoundFrame(1, 4, 160, false, 0xAA);
    auto feeder = std::async(std::launch::async, [&] {
        int n = 0;
        while (!stop && n < 200000) {
            audio.Update(AsFrame(f));
            ++n;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return n;
    });
    auto toggler = std::async(std::launch::async, [&] {
        for (int i = 0; i < 200; ++i) {
            audio.Close();
            audio.SetVolume(30 + i % 50);
            audio.SetMute(i % 3 == 0);
            EXPECT_EQ(audio.Open(), 0);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    ASSERT_EQ(toggler.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    stop = true;
    ASSERT_EQ(feeder.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_GT(feeder.get(), 0);
    audio.Close();
    AppleAudioPlay* play = AsPlay(audio.Player());
    ASSERT_NE(play, nullptr);
    EXPECT_FALSE(play->IsOpen());
}

// Without a sound device the player opens on the null device: nothing fails, and the
// buffers come back at the pace of the sound (one 60 ms chunk per 60 ms).
TEST(AudioNullDeviceTest, NullDevicePacesPlaybackWithoutErrors)
{
    vqplat::ManualClock clock(1000000000);
    MissingDevice device(clock);
    HookedPlayer h;
    const vqtest::MediaFrame f = SoundFrame(1, 4, 160, false, 0xAA); // 1280 bytes of PCM
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(h.player.UpdateInside(AsFrame(f)), 0); // 8 chunks
    ASSERT_TRUE(h.player.IsOpen());
    EXPECT_TRUE(h.player.OnNullDevice());
    EXPECT_EQ(h.count, 8);
    // The silence buffer and the first chunk are with the device; nothing comes back
    // until time moves.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    const size_t before = h.player.FreeBufferCount();
    EXPECT_EQ(before, 20u - 1u - 8u);
    for (int step = 1; step <= 8; ++step) {
        clock.advance_ns(60000000);
        ASSERT_TRUE(WaitFor([&] { return h.player.FreeBufferCount() == before + static_cast<size_t>(step); }))
            << "step " << step;
        ASSERT_TRUE(clock.wait_for_sleepers(1));
        EXPECT_EQ(h.player.FreeBufferCount(), before + static_cast<size_t>(step));
    }
    EXPECT_EQ(h.player.Stop(), 0);
}

// Random frames (codes, pack lengths, pack heads, formats) never crash the player and
// every answer is 0 or -1.
TEST_F(AudioPlayTest, RandomFramesAreHandledSafely)
{
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    const uint8_t codes[] = {0, 1, 2, 3, 10, 35, 36, 37, 38, 39, 200, 255};
    HookedPlayer h;
    for (int i = 0; i < 3000; ++i) {
        const uint32_t size = next() % 3000;
        std::vector<unsigned char> payload(size);
        for (unsigned char& b : payload)
            b = static_cast<unsigned char>(next() >> 24);
        if (size >= 4 && next() % 2) {
            payload[0] = 0, payload[1] = 1;
        }
        vqtest::MediaFrame f = vqtest::MakeFrame('A', codes[next() % sizeof codes], 0, payload);
        uint16_t packLen = static_cast<uint16_t>(next() % 4 == 0 ? next() % 600 : (size ? size / (1 + next() % 4) : 0));
        if (size >= 4 && next() % 2 && packLen >= 4) {
            payload[2] = static_cast<unsigned char>((packLen / 2 - 2) & 0xFF);
            payload[3] = static_cast<unsigned char>((packLen / 2 - 2) >> 8);
            std::memcpy(f.bytes.data() + VQ_FRAME_HEAD_SIZE, payload.data(), 4);
        }
        f.head().AudioHead.PackLen = packLen;
        f.head().AudioHead.SampleRate = next() % 8 == 0 ? next() : 8000;
        f.head().AudioHead.Channels = static_cast<uint8_t>(next() % 8 == 0 ? next() % 9 : 1);
        const int result = h.player.UpdateInside(AsFrame(f));
        ASSERT_TRUE(result == 0 || result == -1) << i;
        if (i % 500 == 499)
            h.player.Stop(), h.player.Start();
    }
    h.player.Stop();
}
