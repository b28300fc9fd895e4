// Decoding against the ffmpeg command line: every picture of ffmpeg-made H.264, H.265
// and Motion JPEG fixtures has the MD5 that `ffmpeg -f framemd5` gives for the same file;
// decoders are kept or rebuilt as codec and size change; damaged input makes P frames
// wait for the next key frame.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "decode/FFmpegDecoder.h"
#include "stream/NetStreamPlay.h"
#include "decode/VideoDecodeWrapper.h"
#include "media_fixture.h"
#include "media_frames.h"
#include "stream_test_util.h"

namespace {

using vqtest::MediaFrame;

class VideoDecode : public testing::Test {
protected:
    void SetUp() override
    {
        if (!vqtest::HaveProgram("ffmpeg"))
            GTEST_SKIP() << "no ffmpeg";
        CFFmpegDecoderBase::LoadDll(nullptr);
    }

    static std::vector<MediaFrame> Load(const std::string& path)
    {
        std::vector<MediaFrame> frames;
        std::string error;
        EXPECT_TRUE(vqtest::LoadMediaFrames(path, frames, &error)) << error;
        return frames;
    }

    // Decodes every frame directly with one decode part; MD5 of each picture.
    static std::vector<std::string> DecodeAll(const std::vector<MediaFrame>& frames)
    {
        VideoDecodeWrapper wrapper;
        std::vector<std::string> sums;
        for (const MediaFrame& f : frames) {
            vqtest::PaddedFrame padded(f.bytes);
            __VQ_DEC_FRAME_S__ dec{};
            const int rc = wrapper.DecodeVideoFrame(padded.frame(), &dec, 1);
            EXPECT_TRUE(rc == 0 || rc == -3) << "frame " << f.head().FrameNo << " rc " << rc;
            if (rc == 0)
                sums.push_back(vqtest::PictureMd5(dec));
        }
        return sums;
    }
};

struct FixtureCase {
    const char* video;
    const char* ext;
    const char* size;
    const char* pixFmt; // ffmpeg's own output format of the decoder
};

TEST_F(VideoDecode, PicturesMatchFfmpegFramemd5)
{
    // Motion JPEG decodes to full-range 4:2:0 (yuvj420p); asking ffmpeg for yuv420p would
    // rescale the range, so its own full-range planes are compared.
    const FixtureCase cases[] = {
        {"h264", "mkv", "352x288", "yuv420p"},
        {"h265", "mkv", "352x288", "yuv420p"},
        {"mjpeg", "avi", "352x288", "yuvj420p"},
        {"mjpeg", "avi", "175x143", "yuvj420p"}, // odd width and height
    };
    for (const FixtureCase& c : cases) {
        SCOPED_TRACE(std::string(c.video) + " " + c.size);
        const std::string path = vqtest::MediaFixture(c.video, "none", c.ext, 1, c.size);
        ASSERT_FALSE(path.empty());
        const std::vector<std::string> expected = vqtest::FfmpegFrameMd5(path, c.pixFmt);
        ASSERT_EQ(expected.size(), 25u);
        EXPECT_EQ(DecodeAll(Load(path)), expected);
    }
}

// x264's Annex B with every start code cut to 3 bytes goes through the stream player's
// intake, is queued with 4-byte codes and decodes to the same pictures.
TEST_F(VideoDecode, ShortStartCodesDecodeToTheSameFramemd5ThroughTheStreamPlayer)
{
    const std::string path = vqtest::MediaFixture("h264", "none", "h264", 1);
    ASSERT_FALSE(path.empty());
    const std::vector<std::string> expected = vqtest::FfmpegFrameMd5(path, "yuv420p");
    ASSERT_EQ(expected.size(), 25u);

    std::vector<MediaFrame> frames = Load(path);
    size_t shortened = 0;
    for (MediaFrame& f : frames) {
        std::vector<unsigned char> payload(f.payload(), f.payload() + f.head().FrameSize);
        std::vector<unsigned char> cut;
        for (size_t i = 0; i < payload.size(); ++i) {
            if (i + 3 < payload.size() && payload[i] == 0 && payload[i + 1] == 0 && payload[i + 2] == 0 &&
                payload[i + 3] == 1) {
                ++shortened;
                continue; // drop the leading zero of a 4-byte code
            }
            cut.push_back(payload[i]);
        }
        VQFrameHead head = f.head();
        head.FrameSize = static_cast<uint32_t>(cut.size());
        f.bytes.assign(reinterpret_cast<unsigned char*>(&head), reinterpret_cast<unsigned char*>(&head) + 40);
        f.bytes.insert(f.bytes.end(), cut.begin(), cut.end());
    }
    ASSERT_GT(shortened, frames.size());

    vqtest::ManualRunner runner;
    vqtest::ScopedRunner scoped(&runner);
    vqtest::CountingTarget target;
    CNetStreamPlay player;
    player.SetRenderTarget(&target);
    player.StartPlay();
    std::vector<std::string> sums;
    for (MediaFrame& f : frames) {
        ASSERT_EQ(player.InputNetFrame(reinterpret_cast<__VQ_FRAME_S__*>(f.bytes.data()), f.length()), 0);
        runner.Drain();
        while (__VQ_PICTURE_S__* picture = player.TakeDecodedPicture()) {
            sums.push_back(vqtest::PictureMd5(picture->dec));
            EXPECT_EQ(picture->dec.width, 352);
            ZKFreePicture(picture);
            runner.Drain();
        }
    }
    EXPECT_EQ(sums, expected);
    EXPECT_EQ(target.announced, 25);
    player.StopPlay();
}

TEST_F(VideoDecode, DirectFrameWithShortStartCodeIsNotDecodable)
{
    vqtest::PaddedFrame f(vqtest::MakeFrame('I', 2, 1, {0, 0, 1, 0x65, 0x88}).bytes);
    VideoDecodeWrapper wrapper;
    __VQ_DEC_FRAME_S__ dec{};
    EXPECT_EQ(wrapper.DecodeVideoFrame(f.frame(), &dec, 1), -1);
    EXPECT_EQ(wrapper.Decoder(), nullptr);
}

TEST_F(VideoDecode, DecoderIsKeptForTheSameCodecAndSizeAndRebuiltOtherwise)
{
    const std::vector<MediaFrame> big = Load(vqtest::MediaFixture("h264", "none", "mkv", 1, "640x360"));
    const std::vector<MediaFrame> small = Load(vqtest::MediaFixture("h264", "none", "mkv", 1, "352x288"));
    ASSERT_FALSE(big.empty());
    ASSERT_FALSE(small.empty());
    VideoDecodeWrapper wrapper;
    auto decode = [&](MediaFrame f, uint8_t codec, __VQ_DEC_FRAME_S__& dec) {
        f.head().Codec = codec;
        vqtest::PaddedFrame padded(f.bytes);
        dec = __VQ_DEC_FRAME_S__{};
        return wrapper.DecodeVideoFrame(padded.frame(), &dec, 1);
    };
    __VQ_DEC_FRAME_S__ dec{};
    ASSERT_EQ(decode(big[0], 2, dec), 0);
    EXPECT_EQ(dec.newDecoder, 1);
    const CBaseDecoder* first = wrapper.Decoder();
    // Codec byte 9 is H.264 like 2: the same decoder goes on.
    ASSERT_EQ(decode(big[1], 9, dec), 0);
    EXPECT_EQ(dec.newDecoder, 0);
    EXPECT_EQ(wrapper.Decoder(), first);
    // Another size: a new decoder, whose first picture says so.
    ASSERT_EQ(decode(small[0], 2, dec), 0);
    EXPECT_EQ(dec.newDecoder, 1);
    EXPECT_EQ(dec.width, 352);
    EXPECT_EQ(wrapper.DecoderWidth(), 352);
    // Another codec at the same size: rebuilt again.
    const std::vector<MediaFrame> hevc = Load(vqtest::MediaFixture("h265", "none", "mkv", 1, "352x288"));
    ASSERT_EQ(decode(hevc[0], 8, dec), 0);
    EXPECT_EQ(dec.newDecoder, 1);
    // 10 is H.265 like 8.
    ASSERT_EQ(decode(hevc[1], 10, dec), 0);
    EXPECT_EQ(dec.newDecoder, 0);
}

TEST_F(VideoDecode, AfterAnErrorPFramesWaitForTheNextKeyFrame)
{
    const std::vector<MediaFrame> frames = Load(vqtest::MediaFixture("h264", "none", "mkv", 2, "352x288"));
    ASSERT_EQ(frames.size(), 50u);
    ASSERT_EQ(frames[25].head().FrameType, 'I');
    VideoDecodeWrapper wrapper;
    std::vector<int> results;
    for (size_t i = 0; i < 30; ++i) {
        MediaFrame f = frames[i];
        if (i == 3) {
            // Damage: keep the start code and the slice's first bytes, garble the rest.
            for (size_t k = 12; k < f.head().FrameSize; ++k)
                f.bytes[40 + k] = static_cast<unsigned char>(0xFF - k);
        }
        vqtest::PaddedFrame padded(f.bytes);
        __VQ_DEC_FRAME_S__ dec{};
        results.push_back(wrapper.DecodeVideoFrame(padded.frame(), &dec, 1));
    }
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[2], 0);
    EXPECT_EQ(results[3], -1) << "the damaged frame";
    for (size_t i = 4; i < 25; ++i)
        EXPECT_EQ(results[i], -1) << "P frame " << i << " waits";
    EXPECT_TRUE(results[25] == 0) << "the next I frame decodes";
    for (size_t i = 26; i < 30; ++i)
        EXPECT_EQ(results[i], 0) << i;
}

TEST_F(VideoDecode, GapInPNumbersAlsoWaitsForAKeyFrame)
{
    const std::vector<MediaFrame> frames = Load(vqtest::MediaFixture("h264", "none", "mkv", 2, "352x288"));
    VideoDecodeWrapper wrapper;
    auto run = [&](size_t i) {
        vqtest::PaddedFrame padded(frames[i].bytes);
        __VQ_DEC_FRAME_S__ dec{};
        return wrapper.DecodeVideoFrame(padded.frame(), &dec, 1);
    };
    EXPECT_EQ(run(0), 0);
    EXPECT_EQ(run(1), 0);
    EXPECT_EQ(run(3), -1);
    EXPECT_EQ(run(4), -1);
    EXPECT_EQ(run(25), 0);
    EXPECT_EQ(run(26), 0);
}

// The header's size only chooses the decoder: the picture is as large as what was
// decoded, even when the header claims something else.
TEST_F(VideoDecode, PictureIsSizedFromTheDecodedPictureNotTheHeader)
{
    std::vector<MediaFrame> frames = Load(vqtest::MediaFixture("h264", "none", "mkv", 1, "352x288"));
    vqtest::ManualRunner runner;
    vqtest::ScopedRunner scoped(&runner);
    vqtest::CountingTarget target;
    CNetStreamPlay player;
    player.SetRenderTarget(&target);
    player.StartPlay();
    const std::vector<std::string> expected = DecodeAll(frames);
    const uint16_t claims[][2] = {{1920, 1080}, {16, 16}, {0, 0}, {351, 287}};
    for (size_t i = 0; i < 4; ++i) {
        MediaFrame f = frames[i];
        f.head().VideoHead.Width = claims[i][0];
        f.head().VideoHead.Height = claims[i][1];
        // Each new claimed size makes a new decoder: only key frames start one.
        if (i > 0)
            f.head().FrameType = 'I';
        player.InputNetFrame(reinterpret_cast<__VQ_FRAME_S__*>(f.bytes.data()), f.length());
        runner.Drain();
        __VQ_PICTURE_S__* picture = player.TakeDecodedPicture();
        if (i == 0) {
            ASSERT_NE(picture, nullptr);
            EXPECT_EQ(picture->dec.width, 352);
            EXPECT_EQ(picture->dec.height, 288);
            EXPECT_EQ(picture->head.VideoHead.Width, 1920) << "the header copy is the frame's";
            EXPECT_EQ(vqtest::PictureMd5(picture->dec), expected[0]);
        }
        ZKFreePicture(picture);
        runner.Drain();
    }
    player.StopPlay();
}

TEST_F(VideoDecode, ReferenceOnlyKeyFrameDecodesWithoutAPicture)
{
    std::vector<MediaFrame> frames = Load(vqtest::MediaFixture("h264", "none", "mkv", 1, "352x288"));
    vqtest::ManualRunner runner;
    vqtest::ScopedRunner scoped(&runner);
    vqtest::CountingTarget target;
    CNetStreamPlay player;
    player.SetRenderTarget(&target);
    player.StartPlay();
    MediaFrame key = frames[0];
    key.head().Flags |= VQ_FRAME_FLAG_REFERENCE_ONLY;
    player.InputNetFrame(reinterpret_cast<__VQ_FRAME_S__*>(key.bytes.data()), key.length());
    runner.Drain();
    EXPECT_EQ(player.DecodedCount(), 0u);
    // The P frame after it decodes against it.
    player.InputNetFrame(reinterpret_cast<__VQ_FRAME_S__*>(frames[1].bytes.data()), frames[1].length());
    runner.Drain();
    EXPECT_EQ(player.DecodedCount(), 1u);
    EXPECT_EQ(target.announced, 1);
    player.StopPlay();
}

TEST_F(VideoDecode, UserDecodeCallbackTakesThePlaceOfTheDecoder)
{
    struct Seen {
        int calls = 0;
        int width = 0;
    } seen;
    VQPlayManyCallbacks callbacks{};
    callbacks.user = &seen;
    callbacks.videoDecode = [](const __VQ_FRAME_S__* frame, void* picture, void* user) {
        auto* s = static_cast<Seen*>(user);
        auto* pic = static_cast<__VQ_PICTURE_S__*>(picture);
        ++s->calls;
        s->width = pic->dec.width;
        const int w = pic->dec.width, h = pic->dec.height;
        std::memset(pic->dec.plane0, 0x10, static_cast<size_t>(w) * h);
        std::memset(pic->dec.plane1, 0x80, static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2) * 2);
        return frame->frame_head.FrameType == 'I' ? 0 : 1;
    };
    VideoDecodeWrapper wrapper;
    wrapper.SetCallbacks(&callbacks);
    MediaFrame f = vqtest::MakeFrame('I', 2, 1, {1, 2, 3});
    f.head().VideoHead.Width = 33;
    f.head().VideoHead.Height = 17;
    __VQ_DEC_FRAME_S__ dec{};
    EXPECT_EQ(wrapper.DecodeVideoFrame(reinterpret_cast<__VQ_FRAME_S__*>(f.bytes.data()), &dec, 1), 0);
    EXPECT_EQ(dec.width, 33);
    EXPECT_EQ(dec.stride1, 17);
    f.head().FrameType = 'P';
    EXPECT_EQ(wrapper.DecodeVideoFrame(reinterpret_cast<__VQ_FRAME_S__*>(f.bytes.data()), &dec, 1), -1);
    EXPECT_EQ(seen.calls, 2);
}

} // namespace

namespace {

// Damaged payloads of every codec go through intake and decoding without reading or
// writing outside a buffer (run under the address and undefined sanitizers): bytes
// flipped, payloads cut short, start codes removed, sizes in the header made up.
TEST_F(VideoDecode, DamagedFramesOfEveryCodecAreSurvived)
{
    const FixtureCase cases[] = {
        {"h264", "mkv", "352x288", ""}, {"h265", "mkv", "352x288", ""}, {"mjpeg", "avi", "175x143", ""}};
    for (const FixtureCase& c : cases) {
        SCOPED_TRACE(c.video);
        std::vector<MediaFrame> frames = Load(vqtest::MediaFixture(c.video, "none", c.ext, 1, c.size));
        ASSERT_FALSE(frames.empty());
        vqtest::ManualRunner runner;
        vqtest::ScopedRunner scoped(&runner);
        vqtest::CountingTarget target;
        CNetStreamPlay player;
        player.SetRenderTarget(&target);
        player.StartPlay();
        uint32_t seed = 12345;
        auto next = [&seed]() { return seed = seed * 1103515245u + 12345u; };
        for (size_t i = 0; i < frames.size(); ++i) {
            MediaFrame f = frames[i];
            const uint32_t size = f.head().FrameSize;
            switch (i % 5) {
            case 1: // flip a few bytes past the start code
                for (int k = 0; k < 8 && size > 8; ++k)
                    f.bytes[40 + 5 + next() % (size - 5)] ^= static_cast<unsigned char>(next());
                break;
            case 2: // cut the payload short
                f.head().FrameSize = size / 3;
                f.bytes.resize(40 + size / 3);
                break;
            case 3: // claim another size
                f.head().VideoHead.Width = static_cast<uint16_t>(next() % 4000);
                f.head().VideoHead.Height = static_cast<uint16_t>(next() % 4000);
                break;
            case 4: // garble everything
                for (uint32_t k = 0; k < size; ++k)
                    f.bytes[40 + k] = static_cast<unsigned char>(next() >> 24);
                break;
            default:
                break;
            }
            player.InputNetFrame(reinterpret_cast<__VQ_FRAME_S__*>(f.bytes.data()), f.length());
            runner.Drain();
            while (__VQ_PICTURE_S__* picture = player.TakeDecodedPicture()) {
                // Every picture is whole: its planes lie inside its own block.
                EXPECT_GT(picture->dec.width, 0);
                (void)vqtest::PictureMd5(picture->dec);
                ZKFreePicture(picture);
                runner.Drain();
            }
        }
        EXPECT_GT(target.announced, 0);
        player.StopPlay();
    }
}

} // namespace
