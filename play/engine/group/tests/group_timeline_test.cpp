// The group timeline's rules, each as a table: which member goes next, how the schedule
// follows the recording times (modes, gap limits, drift), and what idle members draw.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "group/GroupTimeline.h"

namespace {

using vq::kGroupNoReference;

constexpr uint64_t kMs = 1000;
constexpr uint64_t kS = 1000 * kMs;
constexpr uint64_t kTimelineBase = 36000 * kS; // 10:00:00 on the day of the recording
constexpr uint64_t kClockStart = 7 * kS;

TEST(GroupChoice, SmallestReferenceFirstOfEqualsNeverTheEnded)
{
    struct Case {
        std::vector<uint64_t> references;
        int chosen;
    };
    const Case cases[] = {
        {{5, 3, 3}, 1},
        {{2, 2}, 0},
        {{kGroupNoReference, 7}, 1},
        {{kGroupNoReference, kGroupNoReference}, -1},
        {{}, -1},
        {{kGroupNoReference - 1, kGroupNoReference}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vq::ChooseGroupMember(c.references.data(), c.references.size()), c.chosen)
            << testing::PrintToString(c.references);
}

TEST(GroupChoice, SingleStepGoesRoundInMemberOrder)
{
    EXPECT_EQ(vq::NextGroupMemberInTurn(-1, 3), 0u);
    EXPECT_EQ(vq::NextGroupMemberInTurn(0, 3), 1u);
    EXPECT_EQ(vq::NextGroupMemberInTurn(1, 3), 2u);
    EXPECT_EQ(vq::NextGroupMemberInTurn(2, 3), 0u);
    EXPECT_EQ(vq::NextGroupMemberInTurn(0, 1), 0u);
}

TEST(GroupSchedule, ModesScaleTheInterval)
{
    const std::pair<int, uint64_t> cases[] = {
        {1, 40000}, {2, 40000}, {3, 40000}, {4, 80000}, {5, 160000}, {6, 320000}, {7, 640000},
        {16, 20000}, {17, 10000}, {18, 5000}, {19, 2500}, {20, 40000}, {48, 40000},
    };
    for (auto [mode, expected] : cases)
        EXPECT_EQ(vq::ScaleGroupInterval(40000, mode), expected) << mode;
}

struct Picture {
    uint64_t reference; // offset from kTimelineBase
    bool key;
};

// Plays the pictures of one member in order with the clock following every sleep exactly,
// and returns the offsets (ms) at which each is shown.
std::vector<uint64_t> ShowTimes(const std::vector<Picture>& pictures, int mode)
{
    vq::GroupSchedule schedule;
    uint64_t now = kClockStart;
    bool previousKey = false;
    std::vector<uint64_t> shown;
    for (const Picture& p : pictures) {
        const uint64_t sleepMs =
            vq::PaceGroupPicture(schedule, now, kTimelineBase + p.reference, p.key, previousKey, mode);
        previousKey = p.key;
        now += sleepMs * kMs;
        EXPECT_EQ(schedule.positionUs, kTimelineBase + p.reference);
        shown.push_back((now - kClockStart) / kMs);
    }
    return shown;
}

TEST(GroupSchedule, ShowTimesFollowTheRecording)
{
    struct Case {
        const char* name;
        int mode;
        std::vector<Picture> pictures;
        std::vector<uint64_t> shownMs;
    };
    const std::vector<Case> cases = {
        // Two windows whose recordings start 20 ms apart, merged in time order.
        {"alternation", 1, {{0, true}, {20 * kMs, true}, {40 * kMs, false}, {60 * kMs, false}, {80 * kMs, false}},
         {0, 20, 40, 60, 80}},
        {"slow x2", 4, {{0, true}, {40 * kMs, false}, {80 * kMs, false}}, {0, 80, 160}},
        {"slow x4", 5, {{0, true}, {40 * kMs, false}, {80 * kMs, false}}, {0, 160, 320}},
        {"slow x16", 7, {{0, true}, {40 * kMs, false}}, {0, 640}},
        {"fast x2", 16, {{0, true}, {40 * kMs, false}, {80 * kMs, false}}, {0, 20, 40}},
        {"fast x4", 17, {{0, true}, {40 * kMs, false}, {80 * kMs, false}}, {0, 10, 20}},
        {"fast x8, 5 ms each: no sleep within 3 ms", 18, {{0, true}, {40 * kMs, false}, {80 * kMs, false}},
         {0, 5, 10}},
        // 2.5 ms is shown at once; the schedule keeps the time and waits once 5 ms are due.
        {"fast x16", 19, {{0, true}, {40 * kMs, false}, {80 * kMs, false}}, {0, 0, 5}},
        {"a gap of 1.2 s is waited for", 1, {{0, true}, {1200 * kMs, false}}, {0, 1200}},
        {"a longer gap is shown after 40 ms", 1, {{0, true}, {1201 * kMs, false}}, {0, 40}},
        {"a 5 s gap after a key picture to a P picture", 1, {{0, true}, {5 * kS, false}}, {0, 40}},
        {"key pictures in a row are paced up to 20 s apart", 1,
         {{0, true}, {5 * kS, true}, {10 * kS, true}, {30 * kS, true}, {50 * kS + 1, true}},
         {0, 5000, 10000, 30000, 30040}},
        {"key pictures in slow play", 4, {{0, true}, {5 * kS, true}}, {0, 10000}},
        {"a step back in time is shown after 40 ms", 1, {{0, true}, {40 * kMs, false}, {20 * kMs, false}},
         {0, 40, 80}},
        {"equal times are shown together", 1, {{0, true}, {0, true}, {40 * kMs, false}}, {0, 0, 40}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ShowTimes(c.pictures, c.mode), c.shownMs) << c.name;
}

TEST(GroupSchedule, DriftOfMoreThanTwoSecondsRestartsTheSchedule)
{
    struct Case {
        const char* name;
        int64_t clockJumpUs; // the clock's move before the third picture, beyond the sleeps
        uint64_t sleepMs; // before the third picture
        uint64_t scheduledAfterUs; // F after the third picture, from the clock's start
    };
    const Case cases[] = {
        // Suspended for 3 s: shown at once, the schedule starts again from now.
        {"3 s late", 3 * kS, 0, 40 * kMs + 3 * kS},
        {"2.000001 s late", 2 * kS + 1, 0, 40 * kMs + 2 * kS + 1},
        // Within 2 s the schedule holds: shown at once, and the next ones catch up.
        {"1.999999 s late", 1999999, 0, 80 * kMs},
        {"1 s late", 1 * kS, 0, 80 * kMs},
        {"on time", 0, 40, 80 * kMs},
    };
    for (const Case& c : cases) {
        vq::GroupSchedule schedule;
        uint64_t now = kClockStart;
        EXPECT_EQ(vq::PaceGroupPicture(schedule, now, kTimelineBase, true, false, 1), 0u);
        now += vq::PaceGroupPicture(schedule, now, kTimelineBase + 40 * kMs, false, true, 1) * kMs;
        ASSERT_EQ(now, kClockStart + 40 * kMs);
        now += c.clockJumpUs;
        EXPECT_EQ(vq::PaceGroupPicture(schedule, now, kTimelineBase + 80 * kMs, false, false, 1), c.sleepMs) << c.name;
        EXPECT_EQ(schedule.scheduledUs - kClockStart, c.scheduledAfterUs) << c.name;
        EXPECT_EQ(schedule.positionUs, kTimelineBase + 80 * kMs) << c.name;
    }
}

TEST(GroupKeepAlive, IdleMembersRedrawOrGoBlack)
{
    struct Case {
        const char* name;
        uint64_t memberScheduled;
        uint64_t memberReference;
        vq::GroupKeepAlive expected;
    };
    const uint64_t f = 100 * kS;
    const uint64_t chosen = kTimelineBase;
    const Case cases[] = {
        {"drew 200 ms ago: nothing yet", f - 200 * kMs, chosen + kS, vq::GroupKeepAlive::None},
        {"drew just now", f, chosen + kS, vq::GroupKeepAlive::None},
        {"never drew", 0, chosen + kS, vq::GroupKeepAlive::Redraw},
        {"idle over 200 ms, 10 s ahead", f - 200 * kMs - 1, chosen + 10 * kS, vq::GroupKeepAlive::Redraw},
        {"10.000001 s ahead", f - kS, chosen + 10 * kS + 1, vq::GroupKeepAlive::Black},
        {"at its end", f - kS, kGroupNoReference, vq::GroupKeepAlive::Black},
        {"behind the chosen picture", f - kS, chosen - 1, vq::GroupKeepAlive::Black},
        {"same time as the chosen picture", f - kS, chosen, vq::GroupKeepAlive::Redraw},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vq::KeepAliveFor(f, c.memberScheduled, c.memberReference, chosen), c.expected) << c.name;
}

TEST(GroupKeepAlive, PausedMembersFarFromThePictureChosenLastGoBlack)
{
    EXPECT_FALSE(vq::PauseDrawsBlack(kTimelineBase + 9999999, kTimelineBase));
    EXPECT_TRUE(vq::PauseDrawsBlack(kTimelineBase + 10000000, kTimelineBase));
    EXPECT_FALSE(vq::PauseDrawsBlack(kTimelineBase - 9999999, kTimelineBase));
    EXPECT_TRUE(vq::PauseDrawsBlack(kTimelineBase - 10000000, kTimelineBase));
    EXPECT_TRUE(vq::PauseDrawsBlack(kGroupNoReference, kTimelineBase));
}

} // namespace
