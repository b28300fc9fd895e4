// Render pacing decided on simulated time: each case feeds pictures to the decision the
// way the render task does (a timer fires at its time, a re-check comes back 40 ms later)
// and checks the exact moment each picture is shown.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "stream/RenderPacing.h"

namespace {

constexpr uint64_t kBase = 1700000000000000ull; // frame times, µs since 1970
constexpr uint64_t kStartMs = 1000; // monotonic clock at the first picture
constexpr int64_t kDropped = -1;

struct Pic {
    uint64_t offsetMs;
    bool key;
};

struct Case {
    const char* name;
    std::vector<Pic> pictures;
    int mode;
    bool net;
    int cushionMs;
    uint64_t queuedBeyondMs; // last queued frame, beyond the picture being decided
    uint64_t renderCostMs; // the clock moves on this much while a picture is drawn (a drop draws nothing)
    std::vector<int64_t> shownAtMs; // relative to kStartMs; kDropped for a dropped picture
};

std::vector<Pic> Evenly(int count, uint64_t stepMs, bool key = false)
{
    std::vector<Pic> out;
    for (int i = 0; i < count; ++i)
        out.push_back({static_cast<uint64_t>(i) * stepMs, key || i == 0});
    return out;
}

std::vector<int64_t> Simulate(const Case& c, int* rechecks = nullptr)
{
    vq::RenderPacingState state;
    uint64_t now = kStartMs;
    std::vector<int64_t> shown;
    int recheckCount = 0;
    for (const Pic& pic : c.pictures) {
        for (int guard = 0; guard < 100000; ++guard) {
            vq::RenderPacingInput in;
            in.pictureTime = kBase + pic.offsetMs * 1000;
            in.key = pic.key;
            in.nowMs = now;
            in.mode = c.mode;
            in.netStream = c.net;
            in.cushionMs = c.cushionMs;
            in.queueHasFrames = c.queuedBeyondMs != 0;
            in.lastQueuedTime = in.pictureTime + c.queuedBeyondMs * 1000;
            const vq::RenderPacingDecision d = vq::DecideRenderPacing(state, in);
            if (d.action == vq::RenderPacingAction::Recheck) {
                EXPECT_EQ(d.timerMs, now + 40);
                now = d.timerMs;
                ++recheckCount;
                continue;
            }
            if (d.action == vq::RenderPacingAction::TimerAt) {
                EXPECT_GE(d.timerMs, now);
                now = d.timerMs;
            }
            const bool drop = d.action == vq::RenderPacingAction::RenderDrop;
            if (vq::PacingRenderDrops(state, c.mode, c.net, drop)) {
                shown.push_back(kDropped);
            } else {
                shown.push_back(static_cast<int64_t>(now - kStartMs));
                now += c.renderCostMs;
            }
            break;
        }
    }
    if (rechecks)
        *rechecks = recheckCount;
    return shown;
}

TEST(PacingTable, ExactShowTimes)
{
    const std::vector<Case> cases = {
        {"normal speed 40 ms apart", Evenly(5, 40), 1, false, 0, 0, 0, {0, 40, 80, 120, 160}},
        // A mode other than 1 restarts the clock at the second picture, then paces.
        {"slow 1/2", Evenly(5, 40), 4, false, 0, 0, 0, {0, 0, 80, 160, 240}},
        {"slow 1/16", Evenly(3, 40), 7, false, 0, 0, 0, {0, 0, 640}},
        {"fast x2", Evenly(5, 40), 16, false, 0, 0, 0, {0, 0, 20, 40, 60}},
        {"fast x4", Evenly(5, 40), 17, false, 0, 0, 0, {0, 0, 10, 20, 30}},
        {"long gap in play is not waited for", {{0, true}, {5000, false}, {5040, false}}, 1, false, 0, 0, 0,
         {0, 40, 80}},
        {"gap of 1.2 s is waited for", {{0, true}, {1200, false}}, 1, false, 0, 0, 0, {0, 1200}},
        {"key pictures 5 s apart at x2", {{0, true}, {5000, true}, {10000, true}}, 16, false, 0, 0, 0,
         {0, 0, 2500}},
        {"key-only play keeps the spacing", {{0, true}, {1000, true}, {2000, true}, {3000, true}}, 20, false, 0, 0, 0,
         {0, 0, 1000, 2000}},
        {"key pictures 5 s apart in play", {{0, true}, {5000, true}}, 1, false, 0, 0, 0, {0, 40}},
        {"equal times count as 40 ms", {{0, true}, {0, false}, {0, false}}, 1, false, 0, 0, 0, {0, 40, 80}},
        {"an older picture counts as 40 ms", {{1000, true}, {0, false}}, 1, false, 0, 0, 0, {0, 40}},
        {"stream with a full cushion at 95%", Evenly(4, 40), 1, true, 500, 1000, 0, {0, 38, 76, 114}},
        {"stream below its cushion", Evenly(3, 40), 1, true, 500, 200, 0, {0, 40, 80}},
        {"stream ignores the mode", Evenly(3, 40), 17, true, 0, 0, 0, {0, 0, 40}},
        // Drawing takes 50 ms at x4 (10 ms spacing): at most three late pictures in a row
        // are dropped, then the clock restarts at now and the next is shown.
        {"drop limit", Evenly(8, 40), 17, false, 0, 0, 50,
         {0, kDropped, 60, kDropped, kDropped, kDropped, 110, kDropped}},
        // Outside the fast modes a late picture is shown all the same.
        {"late in play is shown", Evenly(4, 40), 1, false, 0, 0, 60, {0, 60, 120, 180}},
        // A stream never drops.
        {"late stream is shown", Evenly(3, 10), 17, true, 0, 0, 30, {0, 30, 60}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Simulate(c), c.shownAtMs);
    }
}

TEST(PacingTable, FarPicturesAreRecheckedWithoutCommitting)
{
    int rechecks = 0;
    const Case c{"two seconds at x2", {{0, true}, {4000, true}, {8000, true}}, 16, false, 0, 0, 0, {0, 0, 2000}};
    EXPECT_EQ(Simulate(c, &rechecks), c.shownAtMs);
    // 2000 ms ahead, re-checked every 40 ms until within 66.666 ms.
    EXPECT_EQ(rechecks, 49);

    vq::RenderPacingState state;
    state.nextRenderUs = 5000000;
    state.lastShownTime = kBase;
    state.lastWasKey = true;
    const vq::RenderPacingState before = state;
    vq::RenderPacingInput in;
    in.pictureTime = kBase + 200000;
    in.nowMs = 5000;
    in.mode = 1;
    const vq::RenderPacingDecision d = vq::DecideRenderPacing(state, in);
    EXPECT_EQ(d.action, vq::RenderPacingAction::Recheck);
    EXPECT_EQ(d.timerMs, 5040u);
    EXPECT_EQ(state.nextRenderUs, before.nextRenderUs);
    EXPECT_EQ(state.lastShownTime, before.lastShownTime);

    // A mode change takes effect at the re-check: the clock restarts at now.
    in.mode = 3;
    in.nowMs = 5040;
    const vq::RenderPacingDecision after = vq::DecideRenderPacing(state, in);
    EXPECT_EQ(after.action, vq::RenderPacingAction::TimerAt);
    EXPECT_EQ(after.timerMs, 5040u);
    EXPECT_EQ(state.prevMode, 3);
}

TEST(PacingTable, AFirstPictureAtTimeZeroStartsTheClock)
{
    // Files of other programs start their pictures at time 0: the second picture is still
    // due one interval after the first.
    vq::RenderPacingState state;
    vq::RenderPacingInput in;
    in.mode = 1;
    in.nowMs = 5000;
    in.pictureTime = 0;
    EXPECT_EQ(vq::DecideRenderPacing(state, in).action, vq::RenderPacingAction::RenderNow);
    in.pictureTime = 40000;
    const vq::RenderPacingDecision second = vq::DecideRenderPacing(state, in);
    EXPECT_EQ(second.action, vq::RenderPacingAction::TimerAt);
    EXPECT_EQ(second.timerMs, 5040u);
}

TEST(PacingTable, ReverseTakesTheDistanceBackwards)
{
    vq::RenderPacingState state;
    state.lastShownTime = kBase + 10000000;
    state.lastWasKey = true;
    vq::RenderPacingInput in;
    in.pictureTime = kBase + 7000000; // 3 s earlier
    in.reverse = true;
    in.key = true;
    in.mode = 1;
    EXPECT_EQ(vq::PacingIntervalUs(state, in), 3000000u);
    in.pictureTime = kBase; // 10 s earlier: under the 20 s limit of reverse play
    EXPECT_EQ(vq::PacingIntervalUs(state, in), 10000000u);
    in.reverse = false; // forward, an older picture is a wrapped gap
    EXPECT_EQ(vq::PacingIntervalUs(state, in), 40000u);
}

TEST(PacingTable, OnlyFastModesOfFileKindsDrop)
{
    vq::RenderPacingState state;
    for (int mode : {1, 3, 4, 7, 48}) {
        EXPECT_FALSE(vq::PacingRenderDrops(state, mode, false, true)) << mode;
        EXPECT_EQ(state.dropCount, 0);
    }
    for (int mode : {16, 17, 18, 19, 20})
        EXPECT_TRUE(vq::PacingRenderDrops(state, mode, false, true)) << mode;
    EXPECT_EQ(state.dropCount, 5);
    EXPECT_FALSE(vq::PacingRenderDrops(state, 17, true, true));
    EXPECT_EQ(state.dropCount, 0);
}

} // namespace
