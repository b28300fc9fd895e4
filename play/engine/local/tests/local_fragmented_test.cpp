// Fragmented MP4 files as other programs write them while recording (ffmpeg's
// frag_keyframe+empty_moov, with and without default_base_moof; H.264 and H.265) play
// through a kind-0 instance: every picture is decoded, and each equals the one ffmpeg
// decodes from the same file (framemd5). The pictures come through the capture callback
// in I420, as the instance decodes them.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "VQPlay.h"
#include "local_test_util.h"
#include "stream_test_util.h"

namespace {

using namespace vqlocaltest;

struct Pictures {
    std::mutex lock;
    std::vector<std::string> sums;
    static void Callback(void* picture, int size, uint64_t, void* user)
    {
        auto* self = static_cast<Pictures*>(user);
        const auto* bytes = static_cast<const unsigned char*>(picture);
        const std::string sum = vqtest::Md5Hex(std::vector<uint8_t>(bytes, bytes + size));
        std::lock_guard<std::mutex> guard(self->lock);
        self->sums.push_back(sum);
    }
    std::vector<std::string> Snapshot()
    {
        std::lock_guard<std::mutex> guard(lock);
        return sums;
    }
};

struct FragCase {
    const char* name;
    const char* video;
    const char* movflags;
};

class LocalFragmented : public ::testing::TestWithParam<FragCase> {
protected:
    static void SetUpTestSuite() { VQPlayInitPlayLib(0, 0, nullptr); }
};

TEST_P(LocalFragmented, EveryPictureEqualsFfmpegs)
{
    if (!vqtest::HaveProgram("ffmpeg") || !vqtest::HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    const FragCase c = GetParam();
    const std::string source = vqtest::MediaFixture(c.video, "none", "mp4", 1);
    ASSERT_FALSE(source.empty());
    vqtest::TempDir dir;
    const std::string path = dir.file("frag.mp4");
    int st = -1;
    vqtest::RunCapture({"ffmpeg", "-nostdin", "-v", "error", "-i", source, "-c", "copy", "-movflags", c.movflags, path},
                       &st);
    ASSERT_EQ(st, 0);
    const std::vector<std::string> expected = vqtest::FfmpegFrameMd5(path, "yuv420p");
    ASSERT_EQ(expected.size(), 25u);

    VQPlayHandle play = VQPlayCreatePlayInstance(VQPLAY_KIND_LOCAL_FILE);
    ASSERT_NE(play, nullptr);
    std::vector<VQPlayFileListEntryV1> entries{Entry(path)};
    VQPlayNewOpenPlayFileListExParamV1 list = ListOf(entries);
    ASSERT_EQ(VQPlayNewOpenPlayFileListExV1(play, &list), 0);
    uint64_t begin = 1, end = 0;
    EXPECT_EQ(VQPlayGetPlayFileTimeRange(play, &begin, &end), 0);
    EXPECT_EQ(begin, 0u);
    EXPECT_EQ(end, 960000u); // the 25th picture of a 25 fps second
    MessageLog log;
    Pictures pictures;
    // A picture callback stands for a window: pictures are decoded; while the capture
    // callback is set, each goes to it instead of being shown.
    PictureCounter shown;
    PictureCallbackParam window = shown.Param();
    EXPECT_EQ(VQPlayRegisterPictureCallback(play, &window), 0);
    EXPECT_EQ(VQPlaySetCapturePictureCallback(play, 4, &Pictures::Callback, &pictures), 0);
    EXPECT_EQ(VQPlaySetCallbackMessageEx(play, &MessageLog::Callback, &log), 0);
    EXPECT_EQ(VQPlayStartPlay(play), 0);
    EXPECT_TRUE(log.WaitFor(VQPLAY_MSG_END_OF_STREAM)) << "no end of stream";
    EXPECT_TRUE(WaitUntil([&] { return pictures.Snapshot().size() >= expected.size(); }, 5000));
    EXPECT_EQ(pictures.Snapshot(), expected);
    EXPECT_EQ(VQPlayStopPlay(play), 0);
    EXPECT_EQ(VQPlayClosePlayFile(play), 0);
    EXPECT_EQ(VQPlayDestroyPlayInstance(play), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Files, LocalFragmented,
    ::testing::Values(FragCase{"h264_empty_moov", "h264", "frag_keyframe+empty_moov"},
                      FragCase{"h264_default_base_moof", "h264", "frag_keyframe+empty_moov+default_base_moof"},
                      FragCase{"h265_empty_moov", "h265", "frag_keyframe+empty_moov"},
                      FragCase{"h265_default_base_moof", "h265", "frag_keyframe+empty_moov+default_base_moof"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
