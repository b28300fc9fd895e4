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
        // stream differ in detail, and at 40 kbit/s also in level.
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
