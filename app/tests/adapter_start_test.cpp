// The libraries start on the first opening call and are released once; each library's
// start is tracked on its own, and a failed start makes the opening call fail.
#include "adapter/QZKAdapter.h"
#include "adapter/QZKFileCheck.h"
#include "adapter/QZKLibraryStart.h"

#include "adapter_test_util.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct Counts {
    int netInit = 0;
    int netRelease = 0;
    int playInit = 0;
    int playDeinit = 0;
    int netResult = 1;  // what the network start answers (1 success)
    int playResult = 0; // what the play start answers (0 success)
    int renderKind = -1;
    int drawType = -1;
    const char* folder = "unset";
};
// Global because the library table holds plain function pointers, which cannot carry any state of
// their own.
Counts g_counts;

int CountNetInit()
{
    ++g_counts.netInit;
    return g_counts.netResult;
}
int CountNetRelease()
{
    ++g_counts.netRelease;
    return 0;
}
int CountPlayInit(int renderKind, int drawType, const char* folder)
{
    ++g_counts.playInit;
    g_counts.renderKind = renderKind;
    g_counts.drawType = drawType;
    // Keeps the pointer, not the text; it is meant for the comparison with null and may not
    // outlive the caller's string.
    g_counts.folder = folder;
    return g_counts.playResult;
}
int CountPlayDeinit()
{
    ++g_counts.playDeinit;
    return 0;
}

class AdapterStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        QZKAdapterRelease(); // whatever an earlier test left started
        // Reset after the release above, so that stopping an earlier test's libraries is not
        // counted for this one.
        g_counts = Counts();
        QZKLibraryStart::Calls() = QZKLibraryCalls{&CountNetInit, &CountNetRelease, &CountPlayInit, &CountPlayDeinit};
        ASSERT_TRUE(m_dir.isValid());
        QFile file(m_dir.filePath("a.mp4"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Not playable on purpose. The tests of a successful start therefore look at the counters
        // and flags and ignore what Open returns.
        file.write("not a recording");
        file.close();
        m_entry = vqadaptertest::ZeroEntry();
        ASSERT_EQ(QZKFillFileEntry(m_entry, file.fileName()), QZKEntryFill::Ok);
    }
    void TearDown() override
    {
        QZKAdapterRelease();
        QZKLibraryStart::UseRealLibraries();
    }

    // One probe-style opening call; returns whether it gave a handle (stopped again).
    bool Open(int kind = 0)
    {
        PlayPreviewParam preview{nullptr, nullptr, 0x140};
        QZKLocalRecordPlayFileListParam list{};
        list.entries = &m_entry;
        list.count = 1;
        bool passwordNeeded = false;
        void* handle = QZKAdapterStartLocalFileListPlay(kind, &preview, &list, &passwordNeeded, false);
        if (handle)
            QZKAdapterStopLocalPlayHandle(handle);
        return handle != nullptr;
    }

    // Removed with its file when the fixture is destroyed; gtest builds a new fixture for each
    // test, so no file is shared.
    QTemporaryDir m_dir;
    QZKFileListEntry m_entry;
};

TEST_F(AdapterStart, InitStartsNothing)
{
    EXPECT_EQ(QZKAdapterInit(), 0);
    EXPECT_EQ(g_counts.netInit + g_counts.playInit, 0);
    // The flag reads the opposite way to its name: 1 while the libraries are not both started, 0
    // once they are.
    EXPECT_EQ(g_ZKInited, 1);
}

TEST_F(AdapterStart, FirstOpenStartsBothOnceAndReleaseStopsThemOnce)
{
    Open();
    EXPECT_EQ(g_counts.netInit, 1);
    EXPECT_EQ(g_counts.playInit, 1);
    EXPECT_EQ(g_counts.renderKind, 0);
    EXPECT_EQ(g_counts.drawType, 0);
    EXPECT_EQ(g_counts.folder, nullptr);
    EXPECT_EQ(g_ZKInited, 0);

    Open();
    Open();
    EXPECT_EQ(g_counts.netInit, 1) << "a second opening call does not start again";
    EXPECT_EQ(g_counts.playInit, 1);

    QZKAdapterRelease();
    // The second release must find nothing left to stop, which is why both counters below stay at
    // 1.
    QZKAdapterRelease();
    EXPECT_EQ(g_counts.netRelease, 1);
    EXPECT_EQ(g_counts.playDeinit, 1);
    EXPECT_EQ(g_ZKInited, 1);

    Open();
    EXPECT_EQ(g_counts.netInit, 2) << "an opening call after the release starts again";
    EXPECT_EQ(g_counts.playInit, 2);
}

TEST_F(AdapterStart, ReleaseWithoutOpenDoesNothing)
{
    QZKAdapterRelease();
    EXPECT_EQ(g_counts.netRelease, 0);
    EXPECT_EQ(g_counts.playDeinit, 0);
}

TEST_F(AdapterStart, OtherLibraryKindsFailBeforeStarting)
{
    // The other tests open with kind 0. These values have to be turned away by both opening calls
    // before any library is started.
    for (int kind : {1, -1, 2}) {
        EXPECT_FALSE(Open(kind)) << kind;
        PlayPreviewParam preview{nullptr, nullptr, 0x140};
        QZKLocalRecordPlayParam file{};
        EXPECT_EQ(QZKAdapterStartLocalPlayHandle(kind, &preview, &file), nullptr) << kind;
    }
    // The counters never go down, so a sum of 0 proves that both are 0.
    EXPECT_EQ(g_counts.netInit + g_counts.playInit, 0);
}

TEST_F(AdapterStart, FailedNetworkStartFailsTheCallAndIsTriedAgain)
{
    g_counts.netResult = 0;
    EXPECT_FALSE(Open());
    EXPECT_EQ(g_counts.netInit, 1);
    EXPECT_EQ(g_counts.playInit, 0) << "the play library is not started after a failed network start";
    EXPECT_EQ(g_ZKInited, 1);
    EXPECT_FALSE(QZKLibraryStart::NetStarted());

    // Anything but 1 is a failure, not only 0.
    g_counts.netResult = 2;
    EXPECT_FALSE(Open());
    EXPECT_EQ(g_counts.netInit, 2) << "the next opening call tries again";
    EXPECT_EQ(g_counts.playInit, 0);

    QZKAdapterRelease();
    EXPECT_EQ(g_counts.netRelease, 0) << "nothing started, nothing released";
    EXPECT_EQ(g_counts.playDeinit, 0);

    g_counts.netResult = 1;
    // Third attempt, now answered with success: netInit goes to 3, while playInit gets its first
    // call because both earlier attempts ended at the network start.
    Open();
    EXPECT_EQ(g_ZKInited, 0);
    EXPECT_EQ(g_counts.netInit, 3);
    EXPECT_EQ(g_counts.playInit, 1);
}

TEST_F(AdapterStart, FailedPlayStartKeepsTheNetworkStartAndRetriesOnlyThePlayLibrary)
{
    // The network start still answers 1, so the opening call gets as far as the play library and
    // fails there.
    g_counts.playResult = -1;
    EXPECT_FALSE(Open());
    EXPECT_TRUE(QZKLibraryStart::NetStarted());
    EXPECT_FALSE(QZKLibraryStart::PlayStarted());
    EXPECT_EQ(g_ZKInited, 1);

    EXPECT_FALSE(Open());
    EXPECT_EQ(g_counts.netInit, 1) << "the running network library is not started twice";
    // Two opening calls give two play starts against one network start, which shows that the two
    // libraries are tracked separately.
    EXPECT_EQ(g_counts.playInit, 2);

    QZKAdapterRelease();
    EXPECT_EQ(g_counts.netRelease, 1) << "what did start is released";
    EXPECT_EQ(g_counts.playDeinit, 0) << "what did not start is not released";
    EXPECT_FALSE(QZKLibraryStart::NetStarted());
}

TEST_F(AdapterStart, RealLibrariesStartAndRelease)
{
    QZKLibraryStart::UseRealLibraries();
    Open();
    EXPECT_TRUE(QZKLibraryStart::NetStarted());
    EXPECT_TRUE(QZKLibraryStart::PlayStarted());
    EXPECT_EQ(g_ZKInited, 0);
    QZKAdapterRelease();
    EXPECT_FALSE(QZKLibraryStart::NetStarted());
    EXPECT_FALSE(QZKLibraryStart::PlayStarted());
    // Left running at the end of the test; TearDown releases it.
    Open();
    EXPECT_EQ(g_ZKInited, 0) << "a start after the release works again";
}

} // namespace
