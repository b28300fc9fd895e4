// The play modes' speed table of the public header, which the engine's pacing, the group
// timeline and the application's speed ladder all read.
#include <gtest/gtest.h>

#include <initializer_list>

#include "VQPlayTypes.h"

namespace {

TEST(SpeedTable, EveryModeHasItsHalvingsAndBack)
{
    const struct {
        int mode;
        int step;
    } ladder[] = {{VQPLAY_MODE_SLOW_16, 4}, {VQPLAY_MODE_SLOW_8, 3}, {VQPLAY_MODE_SLOW_4, 2},
                  {VQPLAY_MODE_SLOW_2, 1},  {VQPLAY_MODE_FAST_2, -1}, {VQPLAY_MODE_FAST_4, -2},
                  {VQPLAY_MODE_FAST_8, -3}, {VQPLAY_MODE_FAST_16, -4}};
    for (const auto& rung : ladder) {
        EXPECT_EQ(VQPlaySpeedStep(rung.mode), rung.step) << rung.mode;
        EXPECT_EQ(VQPlayModeOfSpeedStep(rung.step), rung.mode) << rung.step;
    }
    // The modes as numbers, as the C interface carries them.
    EXPECT_EQ(VQPLAY_MODE_SLOW_2, 4);
    EXPECT_EQ(VQPLAY_MODE_SLOW_16, 7);
    EXPECT_EQ(VQPLAY_MODE_FAST_2, 16);
    EXPECT_EQ(VQPLAY_MODE_FAST_16, 19);
    for (int mode : std::initializer_list<int>{0, VQPLAY_MODE_NORMAL, VQPLAY_MODE_RESTART, VQPLAY_MODE_PAUSE, 8, 15, VQPLAY_MODE_FAST_KEY_ONLY, VQPLAY_MODE_STEP,
                     VQPLAY_MODE_BLACK, VQPLAY_MODE_REVERSE_RESTART, -4})
        EXPECT_EQ(VQPlaySpeedStep(mode), 0) << mode;
    EXPECT_EQ(VQPlayModeOfSpeedStep(0), VQPLAY_MODE_NORMAL);
    EXPECT_EQ(VQPlayModeOfSpeedStep(9), VQPLAY_MODE_SLOW_16) << "kept on the ladder";
    EXPECT_EQ(VQPlayModeOfSpeedStep(-9), VQPLAY_MODE_FAST_16) << "kept on the ladder";
}

} // namespace
