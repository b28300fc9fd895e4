// Capture: still pictures of decoded frames as BMP, PNG, JPEG 2000, raw RGB24 and raw
// I420, checked with ffprobe / ffmpeg; capture of the picture on screen and of every
// decoded picture through the stream player; failures that must not pass as success.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "record/Capture.h"
#include "decode/FFmpegDecoder.h"
#include "stream/NetStreamPlay.h"
#include "decode/Picture.h"
#include "render/SnapshotWriter.h"
#include "decode/VideoDecodeWrapper.h"
#include "media_fixture.h"
#include "media_frames.h"
#include "record_test_util.h"
#include "stream_test_util.h"

namespace {

using vqtest::MediaFrame;

std::vector<uint8_t> ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ffmpeg's decoding of a picture file into packed rgb24 rows.
std::string FfmpegRgb(const std::string& path)
{
    int status = -1;
    const std::string out = vqtest::RunCapture(
        {"ffmpeg", "-v", "error", "-nostdin", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"}, &status);
    return status == 0 ? out : std::string();
}

struct PictureDeleter {
    void operator()(__VQ_PICTURE_S__* p) const { ZKFreePicture(p); }
};
using PicturePtr = std::unique_ptr<__VQ_PICTURE_S__, PictureDeleter>;

class Capture : public testing::Test {
protected:
    void SetUp() override
    {
        if (!vqtest::HaveProgram("ffmpeg") || !vqtest::HaveProgram("ffprobe"))
            GTEST_SKIP() << "no ffmpeg";
        CFFmpegDecoderBase::LoadDll(nullptr);
        source = vqtest::MediaFixture("h264", "none", "mkv", 1);
        ASSERT_FALSE(source.empty());
        std::string error;
        ASSERT_TRUE(vqtest::LoadMediaFrames(source, frames, &error)) << error;
        ASSERT_EQ(frames.size(), 25u);
    }

    // The first decoded picture of the fixture, as the decode task keeps it.
    PicturePtr FirstPicture()
    {
        VideoDecodeWrapper decoder;
        vqtest::PaddedFrame padded(frames[0].bytes);
        __VQ_DEC_FRAME_S__ dec{};
        if (decoder.DecodeVideoFrame(padded.frame(), &dec, 1) != 0)
            return nullptr;
        PicturePtr picture(vq::AllocPicture(frames[0].head(), dec.width, dec.height));
        if (!picture || !vq::CopyToPicture(dec, picture.get()))
            return nullptr;
        return picture;
    }

    bool SaveToFile(const __VQ_DEC_FRAME_S__* dec, const std::string& path)
    {
        _CAPTURE_CALLBACK_PARAM_ request{};
        request.kind = vq::kCaptureToFile;
        request.target = const_cast<char*>(path.c_str());
        return vq::SaveImageWithoutLock(dec, request);
    }

    std::string source;
    std::vector<MediaFrame> frames;
    vqtest::TempDir dir;
};

// Every file format by its extension: ffprobe reads BMP, PNG and JPEG 2000 at the
// picture's size, ffmpeg decodes the three to the same pixels as the raw RGB24 capture
// (stored blue first), and a .jpg name gets JPEG 2000 too.
TEST_F(Capture, FilesOfEveryFormatAgreeWithFfmpeg)
{
    PicturePtr picture = FirstPicture();
    ASSERT_TRUE(picture);
    const struct {
        const char* name;
        const char* probe;
    } files[] = {{"shot.bmp", "bmp,352,288"}, {"shot.png", "png,352,288"}, {"shot.jp2", "jpeg2000,352,288"}};

    ASSERT_TRUE(SaveToFile(&picture->dec, dir.file("shot.rgb24")));
    std::vector<uint8_t> rgb = ReadAll(dir.file("shot.rgb24"));
    ASSERT_EQ(rgb.size(), 352u * 288u * 3u);
    for (size_t i = 0; i + 2 < rgb.size(); i += 3)
        std::swap(rgb[i], rgb[i + 2]);
    const std::string expected(rgb.begin(), rgb.end());

    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const std::string path = dir.file(f.name);
        ASSERT_TRUE(SaveToFile(&picture->dec, path));
        EXPECT_EQ(vqtest::ProbeVideo(path), f.probe);
        EXPECT_TRUE(FfmpegRgb(path) == expected) << "pixels differ";
    }
    const std::vector<uint8_t> bmp = ReadAll(dir.file("shot.bmp"));
    ASSERT_EQ(bmp.size(), 54u + 352u * 288u * 3u);
    EXPECT_EQ(bmp[0], 'B');

    ASSERT_TRUE(SaveToFile(&picture->dec, dir.file("shot.jpg")));
    const std::vector<uint8_t> jpg = ReadAll(dir.file("shot.jpg"));
    const uint8_t jp2Signature[] = {0, 0, 0, 0x0C, 'j', 'P', ' ', ' '};
    ASSERT_GE(jpg.size(), sizeof jp2Signature);
    EXPECT_EQ(std::memcmp(jpg.data(), jp2Signature, sizeof jp2Signature), 0);
}

// The raw I420 capture holds exactly the bytes of ffmpeg's rawvideo output for the frame.
TEST_F(Capture, RawI420HasTheBytesOfFfmpegsRawvideo)
{
    PicturePtr picture = FirstPicture();
    ASSERT_TRUE(picture);
    const std::string path = dir.file("shot.yuv420");
    ASSERT_TRUE(SaveToFile(&picture->dec, path));
    int status = -1;
    const std::string raw = vqtest::RunCapture({"ffmpeg", "-v", "error", "-nostdin", "-i", source, "-frames:v", "1",
                                                "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"},
                                               &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(raw.size(), 352u * 288u * 3u / 2u);
    const std::vector<uint8_t> ours = ReadAll(path);
    EXPECT_EQ(vqtest::Md5Hex(ours), vqtest::Md5Hex(std::vector<uint8_t>(raw.begin(), raw.end())));
}

struct Delivered {
    std::vector<std::vector<uint8_t>> data;
    std::vector<uint64_t> third; // format (buffer callback) or time (capture callback)
    static void Buffer(unsigned char* d, unsigned int size, int format, void* user)
    {
        auto* self = static_cast<Delivered*>(user);
        self->data.emplace_back(d, d + size);
        self->third.push_back(static_cast<uint64_t>(format));
    }
    static void Timed(void* d, int size, uint64_t time, void* user)
    {
        auto* self = static_cast<Delivered*>(user);
        auto* bytes = static_cast<unsigned char*>(d);
        self->data.emplace_back(bytes, bytes + size);
        self->third.push_back(time);
    }
};

// Callbacks get BMP, RGB24 and I420 bytes as asked, and PNG for the other formats; the
// buffer callback's third argument is the format, the capture callback's the time.
TEST_F(Capture, CallbacksGetTheBytesOfTheirFormat)
{
    PicturePtr picture = FirstPicture();
    ASSERT_TRUE(picture);
    const struct {
        int format;
        size_t size; // 0: PNG of any length
    } cases[] = {{0, 54 + 352 * 288 * 3}, {1, 0}, {2, 0}, {3, 352 * 288 * 3}, {4, 352 * 288 * 3 / 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        for (int kind : {vq::kCaptureToBufferCallback, vq::kCaptureToCaptureCallback}) {
            Delivered got;
            _CAPTURE_CALLBACK_PARAM_ request{};
            request.kind = kind;
            request.target = kind == vq::kCaptureToBufferCallback ? reinterpret_cast<void*>(&Delivered::Buffer)
                                                                  : reinterpret_cast<void*>(&Delivered::Timed);
            request.user = &got;
            request.format = c.format;
            request.time = 1234567;
            ASSERT_TRUE(vq::SaveImageWithoutLock(&picture->dec, request));
            ASSERT_EQ(got.data.size(), 1u);
            if (c.size)
                EXPECT_EQ(got.data[0].size(), c.size);
            else
                EXPECT_EQ(std::memcmp(got.data[0].data(), "\x89PNG", 4), 0);
            EXPECT_EQ(got.third[0], kind == vq::kCaptureToBufferCallback ? static_cast<uint64_t>(c.format) : 1234567u);
        }
    }
}

// Nothing is reported as captured that was not: a missing picture, a picture without
// planes, a folder that cannot exist, a device that refuses writes, an unknown kind.
TEST_F(Capture, FailuresAreReported)
{
    PicturePtr picture = FirstPicture();
    ASSERT_TRUE(picture);
    const std::string blocker = dir.file("plain.txt");
    std::ofstream(blocker) << "not a folder";
    EXPECT_FALSE(SaveToFile(nullptr, dir.file("x.png")));
    __VQ_DEC_FRAME_S__ empty{};
    empty.width = 8;
    empty.height = 8;
    EXPECT_FALSE(SaveToFile(&empty, dir.file("x.bmp")));
    for (const char* ext : {"bmp", "png", "jp2", "rgb24", "yuv420"}) {
        SCOPED_TRACE(ext);
        EXPECT_FALSE(SaveToFile(&picture->dec, blocker + "/x." + ext));
        const std::string full = dir.file(std::string("full.") + ext);
        ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
        EXPECT_FALSE(SaveToFile(&picture->dec, full));
    }
    _CAPTURE_CALLBACK_PARAM_ request{};
    request.kind = 7;
    request.format = 4;
    EXPECT_FALSE(vq::SaveImageWithoutLock(&picture->dec, request));
}

void IgnorePicture(const VQPlayPictureRecord*, void*) {}

// The picture on screen: refused before the start and after the stop; while playing, the
// file holds one of the stream's pictures exactly and the buffer callback gets a BMP.
// The engine's own pool and timers show the pictures, so the capture is retried for at
// most five seconds until a picture is on screen.
TEST_F(Capture, ThePictureOnScreenIsCapturedWhilePlaying)
{
    const std::vector<std::string> sums = vqtest::FfmpegFrameMd5(source, "yuv420p");
    ASSERT_EQ(sums.size(), 25u);
    CNetStreamPlay player;
    PictureCallbackParam window{};
    window.callback = &IgnorePicture; // counts as a window: pictures are decoded and shown
    player.RegisterPictureCallback(&window);
    EXPECT_EQ(player.CapturePicture(dir.file("early.png").c_str()), -1);
    player.StartPlay();
    EXPECT_EQ(player.CapturePicture(dir.file("none.png").c_str()), -1); // nothing shown yet
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(player.InputNetFrame(reinterpret_cast<__VQ_FRAME_S__*>(frames[i].bytes.data()), frames[i].length()),
                  0);
    const std::string path = dir.file("screen.yuv420");
    int rc = -1;
    for (int attempt = 0; attempt < 500 && rc != 0; ++attempt) {
        rc = player.CapturePicture(path.c_str());
        if (rc != 0)
            usleep(10000);
    }
    ASSERT_EQ(rc, 0);
    const std::string md5 = vqtest::Md5Hex(ReadAll(path));
    EXPECT_NE(std::find(sums.begin(), sums.begin() + 5, md5), sums.begin() + 5) << md5;

    Delivered got;
    ASSERT_EQ(player.CapturePictureBuf(&Delivered::Buffer, &got, 0), 0);
    ASSERT_EQ(got.data.size(), 1u);
    EXPECT_EQ(got.data[0].size(), 54u + 352u * 288u * 3u);
    EXPECT_EQ(got.third[0], 0u);
    EXPECT_EQ(player.CapturePictureBuf(nullptr, &got, 0), -1);
    EXPECT_EQ(player.CapturePicture(nullptr), -1);
    EXPECT_EQ(player.CapturePictureEx(nullptr), -1);

    player.StopPlay();
    EXPECT_EQ(player.CapturePicture(dir.file("late.png").c_str()), -1);
}

// While a capture callback is set, every decoded picture goes to it with its frame's time
// instead of being shown.
TEST_F(Capture, EveryDecodedPictureGoesToTheCaptureCallback)
{
    const std::vector<std::string> sums = vqtest::FfmpegFrameMd5(source, "yuv420p");
    ASSERT_EQ(sums.size(), 25u);
    vqtest::ManualRunner runner;
    vqtest::ScopedRunner scoped(&runner);
    vqtest::CountingTarget target;
    CNetStreamPlay player;
    player.SetRenderTarget(&target);
    Delivered got;
    ASSERT_EQ(player.SetCapturePictureCallback(&Delivered::Timed, &got, 4), 0);
    player.StartPlay();
    for (MediaFrame& f : frames) {
        ASSERT_EQ(player.InputNetFrame(reinterpret_cast<__VQ_FRAME_S__*>(f.bytes.data()), f.length()), 0);
        runner.Drain();
    }
    EXPECT_EQ(target.announced, 0);
    EXPECT_EQ(player.DecodedCount(), 0u);
    ASSERT_EQ(got.data.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(vqtest::Md5Hex(got.data[i]), sums[i]) << i;
        EXPECT_EQ(got.third[i], frames[i].head().Time) << i;
    }
    // Without the callback, pictures are announced again.
    ASSERT_EQ(player.SetCapturePictureCallback(nullptr, nullptr, 0), 0);
    MediaFrame again = frames[0];
    again.head().FrameNo = 1000;
    ASSERT_EQ(player.InputNetFrame(reinterpret_cast<__VQ_FRAME_S__*>(again.bytes.data()), again.length()), 0);
    runner.Drain();
    EXPECT_EQ(target.announced, 1);
    player.StopPlay();
}

} // namespace
