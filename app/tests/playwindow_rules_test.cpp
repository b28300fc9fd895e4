// The play window's decisions as tables: the speed ladder, the entry a file play mode
// goes on with, the dropped paths each edition takes and the recording suffix.
#include "playwindow/DropRules.h"
#include "playwindow/FilePlayOrder.h"
#include "playwindow/PlaySpeedLadder.h"
#include "playwindow/PreviewVideoFrame.h"

#include "settings/ZKAppSettings.h"

#include "app_test_util.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(PlaySpeedLadder, FastAndSlowFromEveryState)
{
    const struct {
        int state;
        int faster;
        int slower;
    } cases[] = {
        {1, 16, 4},  {3, 16, 4},  {48, 16, 4}, {4, 16, 5},  {5, 4, 6},   {6, 5, 7},  {7, 6, 7},
        {16, 17, 4}, {17, 18, 16}, {18, 19, 17}, {19, 19, 18}, {2, 2, 2},  {0, 0, 0}, {20, 20, 20},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FasterPlayState(c.state), c.faster) << "Fast from " << c.state;
        EXPECT_EQ(SlowerPlayState(c.state), c.slower) << "Slow from " << c.state;
    }
}

TEST(PlaySpeedLadder, RepeatedFastClimbsToSixteenTimesAndStays)
{
    int state = 1;
    std::vector<int> seen;
    for (int i = 0; i < 6; ++i) {
        state = FasterPlayState(state);
        seen.push_back(state);
    }
    EXPECT_EQ(seen, (std::vector<int>{16, 17, 18, 19, 19, 19}));
    state = 1;
    seen.clear();
    for (int i = 0; i < 6; ++i) {
        state = SlowerPlayState(state);
        seen.push_back(state);
    }
    EXPECT_EQ(seen, (std::vector<int>{4, 5, 6, 7, 7, 7}));
}

// Openable entries given as a string: 'o' opens, 'x' failed.
NextFileChoice Choose(int mode, const char* entries, int current)
{
    const QString list(entries);
    return ChooseNextFile(mode, list.size(), current, [&](int k) { return list.at(k) == 'o'; });
}

TEST(FilePlayOrder, NextEntryByModeTable)
{
    const struct {
        int mode;
        const char* entries;
        int current;
        int play;
        int curIndex;
    } cases[] = {
        // single play: nothing more
        {0, "ooo", 0, -1, 0},
        // list play
        {1, "ooo", 0, 1, 1},
        {1, "oxo", 0, 2, 2},
        {1, "oxx", 0, -1, 2},   // each skipped entry advances the index
        {1, "ooo", 2, -1, 2},   // after the last entry nothing
        {1, "", 0, -1, 0},
        // single circle: the current entry again, nothing past the end
        {2, "oxo", 1, 1, 1},
        {2, "ooo", 3, -1, 3},
        // list circle
        {3, "ooo", 0, 1, 1},
        {3, "oxo", 1, 2, 2},
        {3, "oox", 1, 0, 0},    // after a skipped last entry from the first on
        {3, "ooo", 2, 0, 0},    // the current was the last
        {3, "xxo", 2, 2, 2},    // wraps round to the current entry itself
        {3, "xxx", 0, -1, 0},   // nothing opens: one round, then stop
        {3, "xxx", 2, -1, 0},
        {3, "", 0, -1, 0},
    };
    for (const auto& c : cases) {
        const NextFileChoice choice = Choose(c.mode, c.entries, c.current);
        EXPECT_EQ(choice.play, c.play) << "mode " << c.mode << " list " << c.entries << " at " << c.current;
        if (choice.play < 0) {
            EXPECT_EQ(choice.curIndex, c.curIndex) << "mode " << c.mode << " list " << c.entries;
        }
    }
}

TEST(FilePlayOrder, ListCircleWithNothingOpenableAsksEachEntryOnce)
{
    int asked = 0;
    const NextFileChoice choice = ChooseNextFile(3, 5, 1, [&](int) {
        ++asked;
        return false;
    });
    EXPECT_EQ(choice.play, -1);
    EXPECT_EQ(asked, 5);
}

class PlayWindowSettingsTest : public vqapptest::SettingsTest
{
};

TEST_F(PlayWindowSettingsTest, DroppedPathsByEdition)
{
    ZKAppSettings settings(Path("base"));
    const struct {
        const char* company; // empty: the default edition
        const char* path;
        bool accepted;
    } cases[] = {
        {"", "/r/a.avi", true},
        {"", "/r/a.avi.txt", true},   // a substring test, not a test of the ending
        {"", "/r/a.AVI", false},      // case matters
        {"", "/r/a.vy", true},
        {"", "/r/a.avf", true},
        {"", "/r/a.264", true},
        {"", "/r/a.mkv", false},
        {"", "/r/a.Dwex", false},
        {"WEX", "/r/a.Dwex", true},
        {"WEX", "/r/a.vy", false},
        {"MAVIK", "/r/a.zt", true},
        {"MAVIK", "/r/a.avf", false},
        {"PELDORIAN", "/r/a.KOX", true},
        {"Marquetil", "/r/a.KOX", true},
        {"Marquetil", "/r/a.avf", false},
        {"FELSKAR", "/r/a.yh", true},
        {"FELSKAR", "/r/a.avf", true},
    };
    for (const auto& c : cases) {
        ZKAppSettings edition(Path("base"));
        edition.InitCampany(c.company, "1", false);
        EXPECT_EQ(AcceptsDroppedPath(c.path, edition), c.accepted) << c.company << " " << c.path;
    }
    EXPECT_EQ(DroppedFileTexts(settings), (QStringList{".vy", ".264", ".avi", ".mp4", ".avf"}));
}

TEST_F(PlayWindowSettingsTest, RecordingSuffixBySetting)
{
    const struct {
        int flag;
        const char* suffix;
    } cases[] = {{0, ".avf"}, {1, ".vy"}, {2, ".avi"}, {3, ".mp4"}, {7, ".mp4"}, {-1, ".mp4"}};
    for (const auto& c : cases) {
        ZKAppSettings::instance()->m_recordFileTypeFlag.setValue(c.flag);
        EXPECT_EQ(PreviewVideoFrame::getFileSuffix(), QString(c.suffix)) << c.flag;
    }
    ZKAppSettingItemBase::resetSharedSettings();
    UseIni(Path("fresh.ini"));
    EXPECT_EQ(PreviewVideoFrame::getFileSuffix(), QString(".mp4")) << "the default 3";
}

} // namespace
