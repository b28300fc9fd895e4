// The group on real threads and the monotonic clock: stopping always returns (a member
// that never reports, a long sleep between key pictures), a member removed while running
// gets message 33 and the others play on, removing the last member leaves the group idle
// but stoppable, and the operations' answers while idle.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "decode/FFmpegDecoder.h"
#include "stream/NetStreamPlay.h"
#include "group/SyncPlay.h"
#include "group_test_util.h"
#include "test_wait.h"

namespace {

using namespace grouptest;

// Runs StopPlay on another thread; true when it returned within the time.
bool StopsWithin(CSyncPlay& group, int ms)
{
    auto done = std::async(std::launch::async, [&] { return group.StopPlay(); });
    if (done.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready) {
        done.wait(); // do not leave the thread behind a failed test
        return false;
    }
    return done.get() == 0;
}

class GroupThreads : public testing::Test {
protected:
    void SetUp() override
    {
        if (!vqtest::HaveProgram("ffmpeg"))
            GTEST_SKIP() << "no ffmpeg";
        CFFmpegDecoderBase::LoadDll(nullptr);
        m_frames = Fixture("h264", "mkv", 2);
        ASSERT_GE(m_frames.size(), 50u);
    }
    std::vector<MediaFrame> Frames(size_t count, uint64_t start)
    {
        return Retimed(m_frames, Steps(count, 40 * kMs), start);
    }
    std::vector<MediaFrame> m_frames;
};

TEST(GroupIdle, OperationsBeforeStart)
{
    CSyncPlay group;
    EXPECT_EQ(group.Kind(), VQPLAY_KIND_SYNC_GROUP);
    EXPECT_EQ(group.StartPlay(), -1) << "no members";
    EXPECT_EQ(group.AddSyncPlayInstance(0), -1);
    EXPECT_EQ(group.DelSyncPlayInstance(0), -1);
    CSyncPlay other;
    EXPECT_EQ(group.AddSyncPlayInstance(reinterpret_cast<unsigned long>(static_cast<CPlayInstance*>(&other))), -1)
        << "only stream players can be members";
    EXPECT_EQ(group.SetPlayMode(5, 0), 0);
    EXPECT_EQ(group.GetPlayMode(), 1) << "modes change only while running";
    EXPECT_EQ(group.StopPlay(), 0);

    Member a;
    EXPECT_EQ(group.AddSyncPlayInstance(a.Handle()), 0);
    EXPECT_EQ(group.AddSyncPlayInstance(a.Handle()), 0);
    EXPECT_EQ(group.MemberCount(), 1u);
    EXPECT_EQ(a.player.SyncPlayInstance(), &group);
    // A member of a group that is not running refuses frames.
    MediaFrame f = vqtest::MakeFrame('I', 2, kBase, {0, 0, 0, 1, 0x65});
    EXPECT_EQ(a.player.InputNetFrame(reinterpret_cast<__VQ_FRAME_S__*>(f.bytes.data()), f.length()), -2);
    // Removed while idle: its window goes black.
    EXPECT_EQ(group.DelSyncPlayInstance(a.Handle()), 0);
    EXPECT_EQ(group.MemberCount(), 0u);
    const std::vector<Drawn> drawn = a.Pictures();
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_EQ(drawn[0].width, 32);
    EXPECT_EQ(a.MessageCount(VQPLAY_MSG_LEFT_SYNC_GROUP), 0);
}

TEST_F(GroupThreads, StopReturnsWhileAMemberNeverReports)
{
    Member a, b;
    CSyncPlay group;
    group.AddSyncPlayInstance(a.Handle());
    group.AddSyncPlayInstance(b.Handle());
    ASSERT_EQ(group.StartPlay(), 0);
    EXPECT_EQ(group.StartPlay(), 0) << "already running";
    std::vector<MediaFrame> frames = Frames(10, 0);
    ASSERT_TRUE(a.Feed(frames, false)); // b gets nothing: the timeline waits for it
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(a.RealPictureCount(), 0u);
    EXPECT_TRUE(StopsWithin(group, 5000));
    EXPECT_EQ(a.player.QueueCount(), 0u) << "members are stopped";
}

TEST_F(GroupThreads, StopReturnsDuringALongWaitBetweenKeyPictures)
{
    std::vector<MediaFrame> keys = Retimed(Fixture("mjpeg", "avi"), {0, 15 * kS}, 0);
    ASSERT_EQ(keys.size(), 2u);
    Member a;
    CSyncPlay group;
    group.AddSyncPlayInstance(a.Handle());
    ASSERT_EQ(group.StartPlay(), 0);
    ASSERT_TRUE(a.Feed(keys, false));
    ASSERT_TRUE(vqtest::WaitUntil([&] { return a.RealPictureCount() >= 1; }, 10000));
    // The position becomes the picture scheduled next, 15 s away: the timeline sleeps.
    ASSERT_TRUE(vqtest::WaitUntil([&] { return group.GetCurPlayedTime() == kBase + 15 * kS; }, 10000));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(StopsWithin(group, 5000));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    EXPECT_EQ(a.RealPictureCount(), 1u);
}

TEST_F(GroupThreads, RemovedMemberGetsMessage33AndTheOthersPlayOn)
{
    Member a, b;
    CSyncPlay group;
    group.AddSyncPlayInstance(a.Handle());
    group.AddSyncPlayInstance(b.Handle());
    ASSERT_EQ(group.StartPlay(), 0);
    std::vector<MediaFrame> fa = Frames(50, 0), fb = Frames(50, 20 * kMs);
    ASSERT_TRUE(a.Feed(fa, true));
    ASSERT_TRUE(b.Feed(fb, true));
    ASSERT_TRUE(vqtest::WaitUntil([&] { return b.RealPictureCount() >= 3; }, 10000));
    ASSERT_EQ(group.DelSyncPlayInstance(b.Handle()), 0);
    EXPECT_TRUE(b.WaitForMessage(VQPLAY_MSG_LEFT_SYNC_GROUP, 5000));
    EXPECT_TRUE(vqtest::WaitUntil([&] { return group.MemberCount() == 1; }, 5000));
    const size_t shown = a.RealPictureCount();
    EXPECT_TRUE(vqtest::WaitUntil([&] { return a.RealPictureCount() >= shown + 5; }, 10000))
        << "the remaining member plays on";
    EXPECT_EQ(a.MessageCount(VQPLAY_MSG_LEFT_SYNC_GROUP), 0);
    EXPECT_TRUE(StopsWithin(group, 5000));
    EXPECT_EQ(b.MessageCount(VQPLAY_MSG_LEFT_SYNC_GROUP), 1);
    b.player.StopPlay();
}

TEST_F(GroupThreads, RemovingTheLastMemberLeavesTheGroupIdleButStoppable)
{
    Member a;
    CSyncPlay group;
    group.AddSyncPlayInstance(a.Handle());
    ASSERT_EQ(group.StartPlay(), 0);
    std::vector<MediaFrame> frames = Frames(50, 0);
    ASSERT_TRUE(a.Feed(frames, false));
    ASSERT_TRUE(vqtest::WaitUntil([&] { return a.RealPictureCount() >= 2; }, 10000));
    ASSERT_EQ(group.DelSyncPlayInstance(a.Handle()), 0);
    EXPECT_TRUE(a.WaitForMessage(VQPLAY_MSG_LEFT_SYNC_GROUP, 5000));
    EXPECT_TRUE(vqtest::WaitUntil([&] { return group.MemberCount() == 0; }, 5000));
    a.player.StopPlay();

    // A member added to the idle running group is started and played.
    Member c;
    ASSERT_EQ(group.AddSyncPlayInstance(c.Handle()), 0);
    ASSERT_TRUE(vqtest::WaitUntil([&] { return group.MemberCount() == 1; }, 5000));
    EXPECT_EQ(c.player.SyncPlayInstance(), &group);
    // Its frames are taken once the timeline has started it.
    std::vector<MediaFrame> more = Frames(10, 0);
    ASSERT_TRUE(vqtest::WaitUntil(
        [&] { return c.player.InputNetFrame(reinterpret_cast<__VQ_FRAME_S__*>(more[0].bytes.data()), more[0].length()) == 0; },
        5000));
    more.erase(more.begin());
    ASSERT_TRUE(c.Feed(more, true));
    EXPECT_TRUE(vqtest::WaitUntil([&] { return c.RealPictureCount() >= 10; }, 10000));
    EXPECT_TRUE(StopsWithin(group, 5000));
}

} // namespace
