// The group timeline with real members on a simulated clock: the timeline reports each
// timed sleep and the test moves the clock to its end at once, so every picture's show
// time is exact. Tables: alternation of two windows, slow and fast play, gap limits, a
// suspended process, members far ahead drawn black, and message 11 once at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "decode/FFmpegDecoder.h"
#include "testing/SimClock.h"
#include "group/SyncPlay.h"
#include "group_test_util.h"
#include "test_wait.h"

namespace {

using namespace grouptest;

struct Show {
    size_t member;
    uint64_t reference;
    uint64_t nowMs;
};

struct Keep {
    size_t member;
    bool black;
    size_t showsBefore;
};

class Driver final : public vq::IGroupTimelineObserver {
public:
    explicit Driver(vq::SimClock& clock) : m_clock(clock) {}

    void OnShow(size_t index, uint64_t reference, uint64_t nowMs) override
    {
        std::function<void(size_t)> hook;
        size_t count;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_shows.push_back(Show{index, reference, nowMs});
            count = m_shows.size();
            hook = afterShow;
        }
        if (hook)
            hook(count);
    }
    void OnKeepAlive(size_t index, bool black) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_keeps.push_back(Keep{index, black, m_shows.size()});
    }
    void OnSleep(uint64_t deadlineMs) override
    {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            ++m_sleeps;
            hook = beforeSleep;
        }
        if (hook)
            hook();
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_idleLeft == 0)
                return; // the timeline sleeps until it is stopped
            if (m_idleLeft > 0)
                --m_idleLeft;
        }
        const uint64_t now = m_clock.NowMs();
        if (deadlineMs > now)
            m_clock.Advance(deadlineMs - now);
    }
    // After the end message, let the timeline run a few more idle passes, then hold it.
    void HoldAfter(int passes)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_idleLeft = passes;
    }
    bool Held()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_idleLeft == 0;
    }
    std::vector<Show> Shows()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_shows;
    }
    std::vector<Keep> Keeps()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_keeps;
    }

    size_t Sleeps()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_sleeps;
    }

    std::function<void(size_t)> afterShow; // set before start
    std::function<void()> beforeSleep;

private:
    vq::SimClock& m_clock;
    std::mutex m_lock;
    std::vector<Show> m_shows;
    std::vector<Keep> m_keeps;
    int m_idleLeft = -1;
    size_t m_sleeps = 0;
};

struct GroupMessages {
    std::atomic<int> ends{0};
    std::atomic<int> others{0};
    Driver* driver = nullptr;
    static void Callback(unsigned message, void* user)
    {
        auto* self = static_cast<GroupMessages*>(user);
        if (message == VQPLAY_MSG_END_OF_STREAM) {
            if (self->ends++ == 0)
                self->driver->HoldAfter(5);
        } else {
            ++self->others;
        }
    }
};

struct MemberPlan {
    const char* video; // fixture
    const char* ext;
    std::vector<uint64_t> offsets; // picture times after kBase + start
    uint64_t start;
};

struct Expected {
    size_t member;
    uint64_t reference; // from kBase
    uint64_t shownMs; // from the first picture
};

struct Scenario {
    const char* name;
    int mode;
    std::vector<MemberPlan> members;
    std::vector<Expected> shows;
    size_t jumpAfterShow = 0; // the process "sleeps" this long after that show (0: never)
    uint64_t jumpMs = 0;
};

class GroupOnSimClock : public testing::Test {
protected:
    void SetUp() override
    {
        if (!vqtest::HaveProgram("ffmpeg"))
            GTEST_SKIP() << "no ffmpeg";
        CFFmpegDecoderBase::LoadDll(nullptr);
    }

    struct Run {
        std::vector<Show> shows;
        std::vector<Keep> keeps;
        std::vector<std::vector<Drawn>> drawn;
        int ends = 0;
    };

    static Run Play(const Scenario& s)
    {
        Run run;
        vq::SimClock clock(9000000);
        Driver driver(clock);
        if (s.jumpAfterShow)
            driver.afterShow = [&](size_t count) {
                if (count == s.jumpAfterShow)
                    clock.Advance(s.jumpMs);
            };
        GroupMessages messages;
        messages.driver = &driver;
        std::vector<std::unique_ptr<Member>> members;
        {
            CSyncPlay group(clock);
            group.SetObserver(&driver);
            group.SetCallbackMessageEx(&GroupMessages::Callback, &messages);
            for (size_t i = 0; i < s.members.size(); ++i) {
                members.push_back(std::make_unique<Member>());
                EXPECT_EQ(group.AddSyncPlayInstance(members.back()->Handle()), 0);
            }
            EXPECT_EQ(group.StartPlay(), 0);
            EXPECT_EQ(group.SetPlayMode(s.mode, 0), 0);
            EXPECT_EQ(group.GetPlayMode(), s.mode);
            for (size_t i = 0; i < s.members.size(); ++i) {
                const MemberPlan& plan = s.members[i];
                std::vector<MediaFrame> frames = Retimed(Fixture(plan.video, plan.ext), plan.offsets, plan.start);
                EXPECT_EQ(frames.size(), plan.offsets.size());
                EXPECT_TRUE(members[i]->Feed(frames, true));
            }
            EXPECT_TRUE(vqtest::WaitUntil([&] { return driver.Held(); }, 30000)) << s.name;
            run.ends = messages.ends.load();
            EXPECT_EQ(group.StopPlay(), 0);
            EXPECT_EQ(group.GetPlayMode(), 1);
            EXPECT_EQ(group.GetCurPlayedTime(), 0u);
        }
        run.shows = driver.Shows();
        run.keeps = driver.Keeps();
        for (auto& m : members)
            run.drawn.push_back(m->Pictures());
        EXPECT_EQ(messages.others.load(), 0);
        return run;
    }
};

std::vector<Expected> Alternating(size_t perMember, uint64_t showStepMs)
{
    std::vector<Expected> out;
    for (size_t k = 0; k < 2 * perMember; ++k)
        out.push_back(Expected{k % 2, k * 20 * kMs, k * showStepMs});
    return out;
}

std::vector<Expected> OneMember(const std::vector<uint64_t>& references, const std::vector<uint64_t>& shownMs)
{
    std::vector<Expected> out;
    for (size_t i = 0; i < references.size(); ++i)
        out.push_back(Expected{0, references[i], shownMs[i]});
    return out;
}

TEST_F(GroupOnSimClock, TimelineDecisions)
{
    const std::vector<uint64_t> gapOffsets{0, 40 * kMs, 80 * kMs, 5080 * kMs, 5120 * kMs};
    const std::vector<uint64_t> keyOffsets{0, 5 * kS, 10 * kS, 35 * kS};
    const std::vector<uint64_t> plain{0, 40 * kMs, 80 * kMs, 120 * kMs, 160 * kMs};
    std::vector<Expected> farApart;
    for (size_t m = 0; m < 3; ++m)
        for (size_t k = 0; k < 10; ++k)
            farApart.push_back(Expected{m, (m == 0 ? 0 : m == 1 ? 5 * kS : 15 * kS) + k * 40 * kMs,
                                        m * 400 + k * 40});
    const std::vector<Scenario> scenarios = {
        // Recordings that start at 10:00:00.000 and 10:00:00.020 alternate 20 ms apart.
        {"alternation", 1,
         {{"h264", "mkv", Steps(10, 40 * kMs), 0}, {"h264", "mkv", Steps(10, 40 * kMs), 20 * kMs}},
         Alternating(10, 20)},
        {"slow x4", 5,
         {{"h264", "mkv", Steps(5, 40 * kMs), 0}, {"h264", "mkv", Steps(5, 40 * kMs), 20 * kMs}},
         Alternating(5, 80)},
        {"fast x2", 16,
         {{"h264", "mkv", Steps(5, 40 * kMs), 0}, {"h264", "mkv", Steps(5, 40 * kMs), 20 * kMs}},
         Alternating(5, 10)},
        {"a 5 s jump to a P picture is shown after 40 ms", 1, {{"h264", "mkv", gapOffsets, 0}},
         OneMember(gapOffsets, {0, 40, 80, 120, 160})},
        {"key pictures in a row keep their distance up to 20 s", 1, {{"mjpeg", "avi", keyOffsets, 0}},
         OneMember(keyOffsets, {0, 5000, 10000, 10040})},
        {"suspended for 3 s: the next picture at once, the schedule from there", 1,
         {{"h264", "mkv", plain, 0}}, OneMember(plain, {0, 40, 3040, 3080, 3120}), 2, 3000},
        // The second window starts 5 s later, the third 15 s later: each waits for the one
        // before to end, then is shown 40 ms after its last picture.
        {"members far ahead wait", 1,
         {{"h264", "mkv", Steps(10, 40 * kMs), 0},
          {"h264", "mkv", Steps(10, 40 * kMs), 5 * kS},
          {"h264", "mkv", Steps(10, 40 * kMs), 15 * kS}},
         farApart},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        const Run run = Play(s);
        ASSERT_FALSE(run.shows.empty());
        const uint64_t first = run.shows[0].nowMs;
        std::string seen;
        for (const Show& show : run.shows)
            seen += " " + std::to_string(show.member) + "@" + std::to_string((show.reference - kBase) / kMs) + "ms:" +
                    std::to_string(show.nowMs - first);
        ASSERT_EQ(run.shows.size(), s.shows.size()) << seen;
        for (size_t i = 0; i < s.shows.size(); ++i) {
            EXPECT_EQ(run.shows[i].member, s.shows[i].member) << "show " << i;
            EXPECT_EQ(run.shows[i].reference, kBase + s.shows[i].reference) << "show " << i;
            EXPECT_EQ(run.shows[i].nowMs - first, s.shows[i].shownMs) << "show " << i;
        }
        EXPECT_EQ(run.ends, 1) << "message 11 once when every member has ended";
        // Every member drew each of its pictures, in order.
        for (size_t m = 0; m < s.members.size(); ++m) {
            std::vector<uint64_t> real;
            for (const Drawn& d : run.drawn[m])
                if (d.real == 1 && (real.empty() || real.back() != d.time))
                    real.push_back(d.time);
            std::vector<uint64_t> planned;
            for (uint64_t o : s.members[m].offsets)
                planned.push_back(kBase + s.members[m].start + o);
            EXPECT_EQ(real, planned) << "member " << m;
        }
    }
}

TEST_F(GroupOnSimClock, IdleMembersRedrawOrGoBlackByTheirDistance)
{
    Scenario s{"far apart",
               1,
               {{"h264", "mkv", Steps(10, 40 * kMs), 0},
                {"h264", "mkv", Steps(10, 40 * kMs), 5 * kS},
                {"h264", "mkv", Steps(10, 40 * kMs), 15 * kS}},
               {}};
    const Run run = Play(s);
    // While the first window plays (its 10 pictures, 40 ms apart), the second (5 s ahead)
    // redraws and the third (15 s ahead) goes black: at the first picture, and again once
    // more than 200 ms have passed (unless its previous draw is still under way).
    std::vector<Keep> second, third;
    for (const Keep& k : run.keeps) {
        if (k.showsBefore > 10)
            continue;
        (k.member == 1 ? second : third).push_back(k);
    }
    for (const std::vector<Keep>* keeps : {&second, &third}) {
        ASSERT_GE(keeps->size(), 1u);
        ASSERT_LE(keeps->size(), 2u);
        EXPECT_EQ((*keeps)[0].showsBefore, 1u);
        if (keeps->size() == 2) {
            EXPECT_GE((*keeps)[1].showsBefore, 7u); // 240 ms after the first picture
        }
    }
    for (const Keep& k : second)
        EXPECT_FALSE(k.black);
    for (const Keep& k : third)
        EXPECT_TRUE(k.black);
    // The third window really drew the 32 x 32 black picture before its own pictures.
    ASSERT_FALSE(run.drawn[2].empty());
    EXPECT_EQ(run.drawn[2][0].width, 32);
    EXPECT_EQ(run.drawn[2][0].real, 0);
    // The second had no picture yet: its redraws drew nothing.
    ASSERT_FALSE(run.drawn[1].empty());
    EXPECT_EQ(run.drawn[1][0].width, 160);
}

// Times (from the first) of the distinct real pictures a member drew, in order.
std::vector<uint64_t> DistinctTimes(const std::vector<Drawn>& drawn)
{
    std::vector<uint64_t> times;
    for (const Drawn& d : drawn)
        if (d.real == 1 && (times.empty() || times.back() != d.time))
            times.push_back(d.time);
    return times;
}

TEST_F(GroupOnSimClock, PauseRedrawsThenPlayResumesOnTheClock)
{
    vq::SimClock clock(9000000);
    Driver driver(clock);
    GroupMessages messages;
    messages.driver = &driver;
    Member a;
    CSyncPlay group(clock);
    group.SetObserver(&driver);
    group.SetCallbackMessageEx(&GroupMessages::Callback, &messages);
    group.AddSyncPlayInstance(a.Handle());
    size_t pauseSleeps = 0;
    std::atomic<bool> paused{false};
    driver.afterShow = [&](size_t count) {
        if (count == 3) {
            group.SetPlayMode(3, 0);
            paused = true;
        }
    };
    driver.beforeSleep = [&] {
        if (paused && ++pauseSleeps == 5) { // 200 ms of pause
            paused = false;
            group.SetPlayMode(1, 0);
        }
    };
    ASSERT_EQ(group.StartPlay(), 0);
    std::vector<MediaFrame> frames = Retimed(Fixture("h264"), Steps(6, 40 * kMs), 0);
    ASSERT_TRUE(a.Feed(frames, true));
    ASSERT_TRUE(vqtest::WaitUntil([&] { return driver.Held(); }, 30000));
    EXPECT_EQ(group.StopPlay(), 0);

    const std::vector<Show> shows = driver.Shows();
    ASSERT_GE(shows.size(), 6u);
    std::vector<std::pair<uint64_t, uint64_t>> seen; // picture (ms) and show time (ms)
    for (const Show& show : shows)
        seen.emplace_back((show.reference - kBase) / kMs, show.nowMs - shows[0].nowMs);
    // 0, 40, 80; then nothing for the 200 ms of pause; play resumes at 280 and the
    // pictures follow 40 ms apart. The picture of 80 ms was chosen as the pause came: the
    // window kept its picture and shows it when play resumes (at once, when a redraw
    // during the pause did not take it first).
    using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;
    const Pairs head{{0, 0}, {40, 40}, {80, 80}};
    const Pairs first(seen.begin(), seen.begin() + 3);
    EXPECT_EQ(first, head);
    const Pairs tail(seen.begin() + 3, seen.end());
    const Pairs resumedWithTheKeptPicture{{80, 280}, {120, 320}, {160, 360}, {200, 400}};
    const Pairs resumedAfterARedrawTookIt{{120, 320}, {160, 360}, {200, 400}};
    EXPECT_TRUE(tail == resumedWithTheKeptPicture || tail == resumedAfterARedrawTookIt) << testing::PrintToString(seen);
    // The window drew every picture once, in order.
    EXPECT_EQ(DistinctTimes(a.Pictures()), (std::vector<uint64_t>{kBase, kBase + 40 * kMs, kBase + 80 * kMs,
                                                                   kBase + 120 * kMs, kBase + 160 * kMs,
                                                                   kBase + 200 * kMs}));
}

TEST_F(GroupOnSimClock, SingleStepAdvancesEveryWindowByOnePicture)
{
    vq::SimClock clock(9000000);
    Driver driver(clock);
    Member a, b;
    CSyncPlay group(clock);
    group.SetObserver(&driver);
    group.AddSyncPlayInstance(a.Handle());
    group.AddSyncPlayInstance(b.Handle());
    ASSERT_EQ(group.StartPlay(), 0);
    ASSERT_EQ(group.SetPlayMode(48, 0), 0);
    std::vector<MediaFrame> fa = Retimed(Fixture("h264"), Steps(5, 40 * kMs), 0);
    std::vector<MediaFrame> fb = Retimed(Fixture("h264"), Steps(5, 40 * kMs), 20 * kMs);
    ASSERT_TRUE(a.Feed(fa, false));
    ASSERT_TRUE(b.Feed(fb, false));
    for (size_t step = 1; step <= 3; ++step) {
        ASSERT_TRUE(vqtest::WaitUntil(
            [&] { return DistinctTimes(a.Pictures()).size() == step && DistinctTimes(b.Pictures()).size() == step; },
            10000))
            << "step " << step;
        // The timeline goes on turning (redraws only): no window moves further.
        const size_t sleeps = driver.Sleeps();
        ASSERT_TRUE(vqtest::WaitUntil([&] { return driver.Sleeps() >= sleeps + 20; }, 10000));
        EXPECT_EQ(DistinctTimes(a.Pictures()).size(), step);
        EXPECT_EQ(DistinctTimes(b.Pictures()).size(), step);
        EXPECT_EQ(a.player.GetPlayMode(), 3);
        if (step < 3) {
            ASSERT_EQ(group.SetPlayMode(48, 0), 0); // the same mode again steps again
        }
    }
    driver.HoldAfter(0);
    EXPECT_EQ(group.StopPlay(), 0);
    EXPECT_EQ(DistinctTimes(a.Pictures()), (std::vector<uint64_t>{kBase, kBase + 40 * kMs, kBase + 80 * kMs}));
    EXPECT_EQ(DistinctTimes(b.Pictures()).size(), 3u);
}

} // namespace
