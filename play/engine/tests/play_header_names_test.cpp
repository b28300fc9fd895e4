// The values the play library's public header names are the numbers the library works
// with: the record-file results compared at compile time with the record files' own
// codes, the rest through the functions that act on them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "BaseRecordFile.h"
#include "audio/DualTalk.h"
#include "record/RecordNaming.h"
#include "render/BaseRender.h"
#include "source/RecordSource.h"
#include "VQPlayTypes.h"

namespace {

// The two sides are enumerators of different enumerations: compared as the numbers they are.
constexpr bool PlayNamesSame(int a, int b) { return a == b; }

static_assert(PlayNamesSame(VQPLAY_OK, VQ_RF_OK), "results");
static_assert(PlayNamesSame(VQPLAY_ERR_FAILED, VQ_RF_FAIL), "results");
static_assert(PlayNamesSame(VQPLAY_ERR_PASSWORD, VQ_RF_PASSWORD), "results");
static_assert(PlayNamesSame(VQPLAY_ERR_INTEGRITY, VQ_RF_INTEGRITY), "results");
static_assert(PlayNamesSame(VQPLAY_ERR_CIPHER, VQ_RF_CIPHER), "results");
static_assert(PlayNamesSame(VQPLAY_ERR_DAMAGED, VQ_RF_DAMAGED), "results");

TEST(PlayHeaderNames, CaptureFormatsAreWhatAFileNameAsksFor)
{
    const struct {
        const char* path;
        int format;
    } cases[] = {
        {"/tmp/a.bmp", VQPLAY_CAPTURE_BMP},       {"/tmp/a.png", VQPLAY_CAPTURE_PNG},
        {"/tmp/a.rgb24", VQPLAY_CAPTURE_RGB24},   {"/tmp/a.yuv420", VQPLAY_CAPTURE_I420},
        {"/tmp/a.jp2", VQPLAY_CAPTURE_JPEG2000}, {"/tmp/a", VQPLAY_CAPTURE_JPEG2000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vq::CaptureFormatForPath(c.path), c.format) << c.path;
}

TEST(PlayHeaderNames, ProportionModesPlaceThePicture)
{
    // A 1600x900 (16:9) picture in a 1000x1000 window.
    const struct {
        int mode;
        RECT target;
    } cases[] = {
        {VQPLAY_PROPORTION_FILL, {0, 0, 1000, 1000}},
        {VQPLAY_PROPORTION_PICTURE, {0, 219, 1000, 781}}, // 1000 * 9 / 16 = 562 rows
        {VQPLAY_PROPORTION_4_3, {0, 125, 1000, 875}},
        {VQPLAY_PROPORTION_16_9, {0, 219, 1000, 781}},
        {7, {0, 0, 1000, 1000}},
    };
    for (const auto& c : cases) {
        CBaseRender render(0, false, false);
        render.SetPictureSize(1600, 900);
        EXPECT_EQ(render.RenderActualProportion(c.mode), VQPLAY_OK);
        const RECT view{0, 0, 1000, 1000};
        RECT pic{}, target{};
        render.GetPicRectAndBltRect(&pic, &target, &view);
        EXPECT_EQ(std::vector<int>({target.left, target.top, target.right, target.bottom}),
                  std::vector<int>({c.target.left, c.target.top, c.target.right, c.target.bottom}))
            << "mode " << c.mode;
    }
}

TEST(PlayHeaderNames, FileIndexByTimeLetsTheTimeChooseTheFile)
{
    std::vector<vq::RecordSource::Entry> list(3);
    const uint64_t ranges[3][2] = {{0, 10}, {10, 20}, {30, 40}};
    for (size_t i = 0; i < list.size(); ++i) {
        std::memset(&list[i], 0, sizeof list[i]);
        list[i].beginTime = ranges[i][0];
        list[i].endTime = ranges[i][1];
    }
    vq::RecordSource source;
    source.SetList(list);
    const struct {
        uint64_t time;
        uint32_t index;
        size_t chosen;
    } cases[] = {
        {10, VQPLAY_FILE_INDEX_BY_TIME, 0}, // the first file holding the time
        {10, 1, 1},                         // the named file, as it holds the time too
        {15, VQPLAY_FILE_INDEX_BY_TIME, 1},
        {25, VQPLAY_FILE_INDEX_BY_TIME, 2}, // in a gap: the next file
        {45, VQPLAY_FILE_INDEX_BY_TIME, 3}, // past the list: none
    };
    for (const auto& c : cases) {
        uint64_t time = c.time;
        EXPECT_EQ(source.FindEntryByTime(time, c.index), c.chosen) << c.time << " " << c.index;
    }
}

TEST(PlayHeaderNames, TalkEchoModeIsRefused)
{
    CDualTalk talk;
    AudioTalkConfig_Ex config;
    std::memset(&config, 0, sizeof config);
    config.receiveMode = VQPLAY_TALK_RECEIVE_ECHO;
    EXPECT_EQ(talk.StartDualTalk(&config), VQPLAY_ERR_FAILED);
}

} // namespace
