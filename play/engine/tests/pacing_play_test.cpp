// Play modes of the stream player that need no pictures.
#include <gtest/gtest.h>

#include "stream/NetStreamPlay.h"

namespace {

TEST(PacingModes, RealTimeInstanceRefusesModesButBlack)
{
    CNetStreamPlay player;
    EXPECT_TRUE(player.RealTime());
    EXPECT_EQ(player.SetPlayMode(17, 0), -1);
    EXPECT_EQ(player.SetPlayMode(49, 0), 0);
    EXPECT_EQ(player.GetPlayMode(), 49);
    EXPECT_EQ(player.SetPlayMode(1, 0), 0); // black can be left again
    player.SetCushionRange(1, 0);
    EXPECT_EQ(player.SetPlayMode(17, 0), 0);
}

} // namespace
