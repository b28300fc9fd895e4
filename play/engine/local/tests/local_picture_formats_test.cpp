// Pictures in the formats decoders give besides 8-bit 4:2:0: 10-bit HEVC Main 10 (as HDR
// phones record) and H.264 High 10 play, picture by picture, close to ffmpeg's own 8-bit
// decode; 4:2:2, 4:4:4, 10 and 12 bits, grey and full-range Motion JPEG give the picture
// at a position close to ffmpeg's; a format the play side does not show (H.264 in RGB,
// 12-bit 4:2:2) is refused at the open with one line naming it, and in a file of this
// system's own the decoder names it once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "VQPlay.h"
#include "decode/Picture.h"
#include "local/LocalFilePlay.h"
#include "local_test_util.h"
#include "sim_clock_play.h"

namespace {

using namespace vqlocaltest;

constexpr int kWidth = 160, kHeight = 120;
constexpr int kPictures = 25;

struct FormatCase {
    const char* name;
    const char* encoder;
    const char* pixFmt;
};

void PrintTo(const FormatCase& c, std::ostream* os)
{
    *os << c.name;
}

// One second of 25 pictures in `c`'s format, in an MP4 (or, for Motion JPEG, an AVI).
std::string Encoded(const FormatCase& c)
{
    const bool mjpeg = std::string(c.encoder) == "mjpeg";
    std::vector<std::string> args{"-f",   "lavfi",   "-i",       "testsrc2=size=160x120:rate=25:duration=1",
                                  "-c:v", c.encoder, "-pix_fmt", c.pixFmt};
    if (std::string(c.encoder) == "libx265")
        args.insert(args.end(), {"-x265-params", "log-level=error"});
    return vqtest::FfmpegFixture(std::string("format_") + c.name + (mjpeg ? ".avi" : ".mp4"), args);
}

// ffmpeg's decode of `path` brought to 8-bit 4:2:0 (the format the renderer takes), as
// `out` (rawvideo or rgb24) pictures.
std::string FfmpegDecode(const std::string& path, const char* outFormat, int frames)
{
    int status = -1;
    const std::string out =
        vqtest::RunCapture({"ffmpeg", "-v", "error", "-nostdin", "-i", path, "-frames:v", std::to_string(frames), "-vf",
                            "format=yuv420p", "-f", "rawvideo", "-pix_fmt", outFormat, "-"},
                           &status);
    return status == 0 ? out : std::string();
}

double MeanAbsDifference(const uint8_t* a, const uint8_t* b, size_t n)
{
    long long sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += std::abs(int(a[i]) - int(b[i]));
    return n ? double(sum) / double(n) : -1;
}

class PictureFormat : public ::testing::TestWithParam<FormatCase> {
protected:
    static void SetUpTestSuite() { VQPlayInitPlayLib(0, 0, nullptr); }
    void SetUp() override
    {
        if (!vqtest::HaveProgram("ffmpeg") || !vqtest::HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    }
};

// The picture at a position of each format the play side converts, next to ffmpeg's.
TEST_P(PictureFormat, PictureAtAPositionIsCloseToFfmpegs)
{
    const FormatCase& c = GetParam();
    const std::string path = Encoded(c);
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(vqtest::RunCapture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "stream=pix_fmt", "-of", "csv=p=0", path}),
              std::string(c.pixFmt) + "\n")
        << "the decoder gives the format asked for";
    CLocalFilePlay play;
    ASSERT_EQ(play.OpenPlayFile(path.c_str(), nullptr, 0), 0);
    uint64_t begin = 0, end = 0;
    ASSERT_EQ(play.GetPlayFileTimeRange(begin, end), 0);
    ImageRun run;
    IMAGE_INFO info{&ImageRun::Allocate, &ImageRun::Complete, 0, &run, &run};
    ASSERT_EQ(play.GetPosImage(begin, nullptr, &info), 0);
    ASSERT_EQ(run.width, kWidth);
    ASSERT_EQ(run.height, kHeight);
    const std::string rgb = FfmpegDecode(path, "rgb24", 1);
    ASSERT_EQ(rgb.size(), size_t(kWidth) * kHeight * 3);
    const double diff = MeanRgbDifference(rgb, run.pixels);
    EXPECT_GE(diff, 0.0);
    // libyuv and ffmpeg take chroma down to 4:2:0 with filters of their own.
    EXPECT_LT(diff, 4.0) << "mean difference per channel";
}

INSTANTIATE_TEST_SUITE_P(
    Shown, PictureFormat,
    ::testing::Values(FormatCase{"h264_high10", "libx264", "yuv420p10le"},
                      FormatCase{"hevc_main10", "libx265", "yuv420p10le"},
                      FormatCase{"h264_422_10bit", "libx264", "yuv422p10le"},
                      FormatCase{"h264_444_10bit", "libx264", "yuv444p10le"},
                      FormatCase{"hevc_420_12bit", "libx265", "yuv420p12le"},
                      FormatCase{"h264_422", "libx264", "yuv422p"}, FormatCase{"h264_444", "libx264", "yuv444p"},
                      FormatCase{"hevc_gray", "libx265", "gray"}, FormatCase{"hevc_gray10", "libx265", "gray10le"},
                      FormatCase{"hevc_gray12", "libx265", "gray12le"},
                      FormatCase{"mjpeg_yuvj422p", "mjpeg", "yuvj422p"},
                      FormatCase{"mjpeg_yuvj444p", "mjpeg", "yuvj444p"}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

// Every picture drawn, in 8-bit 4:2:0 planes close to ffmpeg's own conversion.
struct Drawn {
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> planes;
    bool ended = false;
    size_t drawnAtEnd = 0;
    uint64_t lastTime = UINT64_MAX;

    static int OnRender(void* picture, void* user, int real)
    {
        auto* self = static_cast<Drawn*>(user);
        const auto* p = static_cast<const __VQ_PICTURE_S__*>(picture);
        if (!real)
            return 0;
        std::lock_guard<std::mutex> lock(self->mutex);
        if (self->lastTime == p->head.Time2) // a redraw is not a new picture
            return 0;
        self->lastTime = p->head.Time2;
        const int w = p->dec.width, h = p->dec.height, cw = vq::ChromaWidth(w), ch = vq::ChromaHeight(h);
        std::vector<uint8_t> out;
        for (int y = 0; y < h; ++y)
            out.insert(out.end(), p->dec.plane0 + y * p->dec.stride0, p->dec.plane0 + y * p->dec.stride0 + w);
        for (const uint8_t* plane : {p->dec.plane1, p->dec.plane2}) {
            for (int y = 0; y < ch; ++y)
                out.insert(out.end(), plane + y * p->dec.stride1, plane + y * p->dec.stride1 + cw);
        }
        self->planes.push_back(std::move(out));
        return 0;
    }
    static void OnPicture(const VQPlayPictureRecord*, void*) {}
    static void OnMessage(unsigned message, void* user)
    {
        auto* self = static_cast<Drawn*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        if (message == VQPLAY_MSG_END_OF_STREAM && !self->ended) {
            self->ended = true;
            self->drawnAtEnd = self->planes.size();
        }
    }
};

class TenBitPlay : public ::testing::TestWithParam<FormatCase>, public vqtest::SimClockPlay {
protected:
    static void SetUpTestSuite() { VQPlayInitPlayLib(0, 0, nullptr); }
    void SetUp() override
    {
        if (!vqtest::HaveProgram("ffmpeg") || !vqtest::HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    }
};

TEST_P(TenBitPlay, EveryPictureIsShownCloseToFfmpegs8BitDecode)
{
    const std::string path = Encoded(GetParam());
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(FfprobeFrameCount(path), kPictures);
    const size_t pictureBytes = size_t(kWidth) * kHeight * 3 / 2;
    const std::string reference = FfmpegDecode(path, "yuv420p", kPictures);
    ASSERT_EQ(reference.size(), pictureBytes * kPictures);

    CLocalFilePlay play;
    ASSERT_EQ(play.OpenPlayFile(path.c_str(), nullptr, 0), 0);
    Drawn drawn;
    BindObserver(play, drawn);
    ASSERT_EQ(play.StartPlay(), 0);
    RunOnClock(play, 20000, [&] {
        std::lock_guard<std::mutex> lock(drawn.mutex);
        return drawn.ended;
    });
    WhileDraining([&] { play.StopPlay(); });

    std::lock_guard<std::mutex> lock(drawn.mutex);
    ASSERT_TRUE(drawn.ended) << "no end message";
    EXPECT_EQ(drawn.drawnAtEnd, size_t(kPictures)) << "pictures drawn before message 11";
    ASSERT_EQ(drawn.planes.size(), size_t(kPictures));
    for (size_t i = 0; i < drawn.planes.size(); ++i) {
        ASSERT_EQ(drawn.planes[i].size(), pictureBytes);
        const double diff = MeanAbsDifference(drawn.planes[i].data(),
                                              reinterpret_cast<const uint8_t*>(reference.data()) + i * pictureBytes,
                                              pictureBytes);
        EXPECT_LT(diff, 1.0) << "picture " << i << ": mean difference per sample";
    }
}

INSTANTIATE_TEST_SUITE_P(TenBit, TenBitPlay,
                         ::testing::Values(FormatCase{"h264_high10", "libx264", "yuv420p10le"},
                                           FormatCase{"hevc_main10", "libx265", "yuv420p10le"}),
                         [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

class RefusedFormat : public PictureFormat {};

// Refused at the open, with one line naming the format; in a file of this system's own
// (which says nothing of its pictures' format) the decoder names it once and no picture
// comes.
TEST_P(RefusedFormat, OpenIsRefusedWithOneLineNamingTheFormat)
{
    const FormatCase& c = GetParam();
    const std::string path = Encoded(c);
    ASSERT_FALSE(path.empty());
    const std::string line = std::string("picture format ") + c.pixFmt + " is not shown";
    auto count = [&](const std::string& out) {
        int n = 0;
        for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1))
            ++n;
        return n;
    };
    CLocalFilePlay play;
    testing::internal::CaptureStdout();
    const int open = play.OpenPlayFile(path.c_str(), nullptr, 0);
    std::fflush(stdout);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(open, -1);
    EXPECT_EQ(count(said), 1) << said;

    vqtest::TempDir dir;
    const std::string own = dir.file("own.vq");
    ASSERT_TRUE(WriteRecording(own, FixtureFrames(path)));
    ASSERT_EQ(play.OpenPlayFile(own.c_str(), nullptr, 0), 0);
    uint64_t begin = 0, end = 0;
    ASSERT_EQ(play.GetPlayFileTimeRange(begin, end), 0);
    ImageRun run;
    IMAGE_INFO info{&ImageRun::Allocate, &ImageRun::Complete, 0, &run, &run};
    testing::internal::CaptureStdout();
    EXPECT_EQ(play.GetPosImage(begin, nullptr, &info), -1);
    std::fflush(stdout);
    const std::string decoded = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(decoded), 1) << decoded;
    EXPECT_EQ(run.completions, 0);
}

INSTANTIATE_TEST_SUITE_P(NotShown, RefusedFormat,
                         ::testing::Values(FormatCase{"h264_rgb", "libx264rgb", "gbrp"},
                                           FormatCase{"hevc_422_12bit", "libx265", "yuv422p12le"}),
                         [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

} // namespace
