// The cushion of live network streams: three times the largest recent gap between video
// frames, raised at once by a longer gap, lowered a quarter of the way every five seconds,
// blind to gaps of five seconds or more.
#include <gtest/gtest.h>

#include "stream/CushionEstimator.h"

namespace {

TEST(Cushion, FramesEvery40msGiveEstimate150AndCushion450)
{
    vq::CushionEstimator est;
    EXPECT_EQ(est.CushionMs(), 100);
    int64_t now = 1000000;
    est.OnArrival(now);
    EXPECT_EQ(est.CushionMs(), 100) << "the first frame only starts the clock";
    for (int i = 0; i < 300; ++i)
        est.OnArrival(now += 40);
    EXPECT_EQ(est.IntervalMs(), 150);
    EXPECT_EQ(est.CushionMs(), 450);

    // One gap of 6000 ms changes neither.
    est.OnArrival(now += 6000);
    EXPECT_EQ(est.IntervalMs(), 150);
    EXPECT_EQ(est.CushionMs(), 450);
    est.OnArrival(now += 40);
    EXPECT_EQ(est.CushionMs(), 450);
}

TEST(Cushion, LongerGapRaisesAtOnceAndShorterOnesLowerByAQuarter)
{
    vq::CushionEstimator est;
    int64_t now = 5000;
    est.OnArrival(now);
    est.OnArrival(now += 40);   // gap counts as 150
    est.OnArrival(now += 1000); // raises at once
    EXPECT_EQ(est.IntervalMs(), 1000);
    EXPECT_EQ(est.CushionMs(), 3000);
    // Steady 40 ms frames: after the window of 5 s, 0.25 * 150 + 0.75 * 1000 = 787.5 -> 787.
    while (est.IntervalMs() == 1000)
        est.OnArrival(now += 40);
    EXPECT_EQ(est.IntervalMs(), 787);
    EXPECT_EQ(est.CushionMs(), 2361);
    // 4999 ms still counts; 5000 is ignored.
    est.OnArrival(now += 4999);
    EXPECT_EQ(est.CushionMs(), 3 * 4999);
    est.OnArrival(now += 5000);
    EXPECT_EQ(est.CushionMs(), 3 * 4999);
}

} // namespace
