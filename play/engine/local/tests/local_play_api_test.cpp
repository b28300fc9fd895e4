// Record files made from ffmpeg fixtures play to their end through the C interface, the
// way the player's windows drive them: a list of one file, a view (an offscreen target), the
// status callback, start. The pictures shown are counted against ffprobe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VQPlay.h"
#include "local_test_util.h"
#include "platform/vq_offscreen.h"

namespace {

using namespace vqlocaltest;

struct Source {
    std::string name;
    std::string path;      // what is played
    std::string reference; // what ffprobe counts
};

class LocalPlayApi : public ::testing::Test {
protected:
    static void SetUpTestSuite() { VQPlayInitPlayLib(0, 0, nullptr); }

    void SetUp() override
    {
        if (!vqtest::HaveProgram("ffmpeg") || !vqtest::HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";
        // The private and MP4 recordings are written from the fixture's frames by our
        // writers (ffprobe counts the MP4 itself); the AVI is ffmpeg's own.
        const std::string mkv = vqtest::MediaFixture("h264", "none", "mkv", 1);
        const std::string avi = vqtest::MediaFixture("h264", "none", "avi", 1);
        ASSERT_FALSE(mkv.empty() || avi.empty());
        const std::string priv = m_dir.file("clip.vq");
        const std::string mp4 = m_dir.file("clip.mp4");
        ASSERT_TRUE(WriteRecording(priv, FixtureFrames(mkv)));
        ASSERT_TRUE(WriteRecording(mp4, FixtureFrames(mkv)));
        m_sources = {{"private", priv, mkv}, {"avi", avi, avi}, {"mp4", mp4, mp4}};
    }

    // Opens the file as a list of one, as the player does.
    VQPlayHandle OpenAsList(const std::string& path)
    {
        VQPlayHandle play = VQPlayCreatePlayInstance(VQPLAY_KIND_LOCAL_FILE);
        if (!play)
            return nullptr;
        std::vector<VQPlayFileListEntryV1> entries{Entry(path)};
        VQPlayNewOpenPlayFileListExParamV1 list = ListOf(entries);
        if (VQPlayNewOpenPlayFileListExV1(play, &list) != 0) {
            VQPlayDestroyPlayInstance(play);
            return nullptr;
        }
        return play;
    }

    static void Close(VQPlayHandle play)
    {
        EXPECT_EQ(VQPlayStopPlay(play), 0);
        EXPECT_EQ(VQPlayClosePlayFile(play), 0);
        EXPECT_EQ(VQPlayDestroyPlayInstance(play), 0);
    }

    vqtest::TempDir m_dir;
    std::vector<Source> m_sources;
};

TEST_F(LocalPlayApi, EachContainerPlaysToItsEndInAView)
{
    for (const Source& s : m_sources) {
        SCOPED_TRACE(s.name);
        const vqplat::WindowHandle view = vqplat::create_offscreen_target(352, 288);
        ASSERT_NE(view, 0u);
        VQPlayHandle play = OpenAsList(s.path);
        ASSERT_NE(play, nullptr);
        MessageLog log;
        EXPECT_EQ(VQPlaySetPlayWnd(play, reinterpret_cast<void*>(view)), 0);
        EXPECT_EQ(VQPlaySetCallbackMessageEx(play, &MessageLog::Callback, &log), 0);
        EXPECT_EQ(VQPlayStartPlay(play), 0);
        EXPECT_TRUE(log.WaitFor(VQPLAY_MSG_END_OF_STREAM)) << "no end of stream";
        const int first = log.IndexOf(VQPLAY_MSG_FIRST_FRAME_READ);
        const int shown = log.IndexOf(VQPLAY_MSG_FIRST_PICTURE_SHOWN);
        const int end = log.IndexOf(VQPLAY_MSG_END_OF_STREAM);
        EXPECT_GE(first, 0);
        EXPECT_GT(shown, first);
        EXPECT_GT(end, shown);
        EXPECT_EQ(log.Count(VQPLAY_MSG_FIRST_FRAME_READ), 1);
        EXPECT_EQ(log.Count(VQPLAY_MSG_LIST_FILE_DONE), 0);
        // The view draws on the library's main queue, a moment after the picture was handed on.
        EXPECT_TRUE(vqplat::wait_for_offscreen_present(view, 1, 5000)) << "the view was drawn into";
        Close(play);
        vqplat::destroy_offscreen_target(view);
    }
}

TEST_F(LocalPlayApi, PicturesShownEqualTheFramesFfprobeCounts)
{
    for (const Source& s : m_sources) {
        SCOPED_TRACE(s.name);
        const int expected = FfprobeFrameCount(s.reference);
        ASSERT_GT(expected, 0);
        VQPlayHandle play = OpenAsList(s.path);
        ASSERT_NE(play, nullptr);
        MessageLog log;
        PictureCounter pictures;
        PictureCallbackParam param = pictures.Param();
        EXPECT_EQ(VQPlayRegisterPictureCallback(play, &param), 0);
        EXPECT_EQ(VQPlaySetCallbackMessageEx(play, &MessageLog::Callback, &log), 0);
        EXPECT_EQ(VQPlayStartPlay(play), 0);
        EXPECT_TRUE(log.WaitFor(VQPLAY_MSG_END_OF_STREAM));
        EXPECT_EQ(pictures.Settle(), expected);
        Close(play);
    }
}

TEST_F(LocalPlayApi, FileInformationWithoutAnInstance)
{
    for (const Source& s : m_sources) {
        SCOPED_TRACE(s.name);
        VQPlayGetFileInfoParam info;
        std::memset(&info, 0xAB, sizeof info);
        std::memset(info.path, 0, sizeof info.path);
        std::strncpy(info.path, s.path.c_str(), sizeof info.path - 1);
        info.exportOffset = 0;
        ASSERT_EQ(VQPlayGetFileInfo(&info), 0);
        EXPECT_NE(info.beginTime, 0xABABABABABABABABULL);
        EXPECT_GE(info.endTime, info.beginTime);
        EXPECT_EQ(info.reserved[0], 0xAB) << "reserved bytes are left alone";
        // No BackInfo block in these files: the device fields are cleared.
        EXPECT_EQ(info.channel, 0u);
        EXPECT_EQ(info.mac[0], 0);
        EXPECT_EQ(info.deviceType[31], 0);

        VQPlayHandle play = OpenAsList(s.path);
        ASSERT_NE(play, nullptr);
        uint64_t begin = 0, end = 0;
        EXPECT_EQ(VQPlayGetPlayFileTimeRange(play, &begin, &end), 0);
        EXPECT_EQ(begin, info.beginTime);
        EXPECT_EQ(end, info.endTime);
        Close(play);
    }
    EXPECT_EQ(VQPlayGetFileInfo(nullptr), -1);
    VQPlayGetFileInfoParam none{};
    std::strcpy(none.path, "no-dot-here");
    EXPECT_EQ(VQPlayGetFileInfo(&none), -1);
    std::strcpy(none.path, "/nonexistent/file.vq");
    EXPECT_EQ(VQPlayGetFileInfo(&none), -1);
}

TEST(LocalPlayApiKinds, KindZeroIsTheLocalFileInstance)
{
    VQPlayHandle play = VQPlayCreatePlayInstance(VQPLAY_KIND_LOCAL_FILE);
    ASSERT_NE(play, nullptr);
    // Nothing open: the operations that need a file fail, the counts answer 0.
    uint64_t begin = 7, end = 7;
    EXPECT_EQ(VQPlayGetPlayFileTimeRange(play, &begin, &end), -1);
    EXPECT_EQ(VQPlaySetCurPlayedTime(play, 1), -1);
    EXPECT_EQ(VQPlaySeekByKeyFrameIndex(play, 0), -1);
    EXPECT_EQ(VQPlayGetKeyFrameCount(play), 0);
    EXPECT_EQ(VQPlayGetPosImage(play, 0, nullptr), -1);
    EXPECT_EQ(VQPlayClosePlayFile(play), 0);
    EXPECT_EQ(VQPlayOpenPlayFile(play, "no-dot-here"), -1);
    EXPECT_EQ(VQPlayOpenPlayFile(play, "/nonexistent/file.mp4"), -1);
    EXPECT_EQ(VQPlayConvertFileStop(play), 0);
    EXPECT_EQ(VQPlayDestroyPlayInstance(play), 0);
}

} // namespace
