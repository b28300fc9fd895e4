// The player itself started as real processes from a folder of its own: the first
// start settles the edition ini files and creates its folders; a later start ends
// at once and hands its file arguments to the running instance.
#include "player_process_util.h"
#include "x_close_window.h"

#include "media_fixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

namespace {

using vqapptest::PlayerProcessTest;
using vqapptest::ReadFile;

constexpr int kStartLimitMs = vqapptest::kPlayerStartLimitMs;

// The open-request lines of the log ("file = <path>" at the start of a line); the
// play windows write "... Play file = " lines of their own when a file plays.
int OpenRequestLines(const QByteArray& log)
{
    int count = 0;
    for (const QByteArray& line : log.split('\n')) {
        if (line.startsWith("file = "))
            ++count;
    }
    return count;
}

// Whether the process has the file open (one of its descriptors names it).
bool HoldsOpen(qint64 pid, const QString& path)
{
    const QString wanted = QFileInfo(path).canonicalFilePath();
    const QString fds = QString("/proc/%1/fd").arg(pid);
    for (const QString& fd : QDir(fds).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
        if (QFileInfo(fds + "/" + fd).symLinkTarget() == wanted)
            return true;
    return false;
}

TEST_F(PlayerProcessTest, FirstStartWithTheDeliveredIniOnlyMakesTheWorkingCopyAndFolders)
{
    const QByteArray delivered = ReadFile(m_folder + "/vqplayer.ini");
    ASSERT_FALSE(QFileInfo::exists(m_folder + "/vqplayerEx.ini"));
    Start(m_first, {});
    ASSERT_TRUE(WaitFor(m_first, [this] { return Running(); })) << m_log.toStdString();
    EXPECT_EQ(ReadFile(m_folder + "/vqplayerEx.ini"), delivered) << "the working copy is the delivered file";
    EXPECT_EQ(ReadFile(m_folder + "/vqplayer.ini"), delivered) << "the delivered file is left as it was";
    EXPECT_TRUE(QFileInfo(m_folder + "/VQPlayerFile/picture").isDir());
    EXPECT_TRUE(QFileInfo(m_folder + "/VQPlayerFile/video").isDir());
    EXPECT_FALSE(QFileInfo::exists(m_folder + "/recordfiles.dat")) << "the save setting is off";
    EXPECT_EQ(m_first.state(), QProcess::Running);
}

TEST_F(PlayerProcessTest, SecondStartEndsAtOnceAndHandsItsFilesToTheRunningInstance)
{
    vqapptest::WriteFile(m_folder + "/clip one.mp4", "x");
    vqapptest::WriteFile(m_folder + "/second.avi", "x");
    const QByteArray delivered = ReadFile(m_folder + "/vqplayer.ini");
    Start(m_first, {});
    ASSERT_TRUE(WaitFor(m_first, [this] { return Running(); })) << m_log.toStdString();
    // Building its window, the running instance stores its play mode, and its settings
    // rewrite the working copy in their own key order a moment later: wait for that
    // write, so that it is not taken for one of the second start.
    ASSERT_TRUE(WaitFor(m_first, [&] { return ReadFile(m_folder + "/vqplayerEx.ini") != delivered; }))
        << m_log.toStdString();

    // Without arguments: it ends with 0, settles no ini file, and the running
    // instance sees nothing.
    ASSERT_TRUE(QFile::remove(m_folder + "/vqplayerEx.ini"));
    Start(m_second, {});
    ASSERT_TRUE(m_second.waitForFinished(kStartLimitMs));
    EXPECT_EQ(m_second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_second.exitCode(), 0);
    EXPECT_FALSE(QFileInfo::exists(m_folder + "/vqplayerEx.ini"));

    // With files, named relative to its own working folder: handed over as absolute
    // paths; a folder argument is not passed on.
    QElapsedTimer timer;
    timer.start();
    Start(m_second, {"clip one.mp4", m_folder + "/second.avi", "run"});
    ASSERT_TRUE(m_second.waitForFinished(kStartLimitMs));
    EXPECT_EQ(m_second.exitCode(), 0);
    EXPECT_LT(timer.elapsed(), 10000);
    const QByteArray first = "file = " + (m_folder + "/clip one.mp4").toUtf8();
    const QByteArray second = "file = " + (m_folder + "/second.avi").toUtf8();
    EXPECT_TRUE(WaitFor(m_first, [&] { return m_log.contains(first) && m_log.contains(second); }, 10000))
        << m_log.toStdString();
    EXPECT_LT(m_log.indexOf(first), m_log.indexOf(second)) << "in the order given";
    EXPECT_FALSE(m_log.contains("file = " + (m_folder + "/run").toUtf8()));
    EXPECT_EQ(OpenRequestLines(m_log), 2) << "the start without files sent nothing";
    EXPECT_EQ(m_first.state(), QProcess::Running);
}

TEST_F(PlayerProcessTest, FirstStartOpensItsOwnFileArguments)
{
    vqapptest::WriteFile(m_folder + "/a.mp4", "x");
    Start(m_first, {"a.mp4"});
    const QByteArray opened = "file = " + (m_folder + "/a.mp4").toUtf8();
    EXPECT_TRUE(WaitFor(m_first, [&] { return m_log.contains(opened); })) << m_log.toStdString();
}

TEST_F(PlayerProcessTest, ListOfOpenRequestsIsSavedOnceEachAtExitAndReadAtTheNextStart)
{
    ASSERT_TRUE(ReadFile(m_folder + "/vqplayer.ini").contains("SaveFileFlag=0"));
    SetDeliveredValue("SaveFileFlag", "1");
    vqapptest::WriteFile(m_folder + "/a.mp4", "x");
    vqapptest::WriteFile(m_folder + "/b.avi", "x");
    const QByteArray a = (m_folder + "/a.mp4").toUtf8();
    const QByteArray b = (m_folder + "/b.avi").toUtf8();

    Start(m_first, {"a.mp4"});
    ASSERT_TRUE(WaitFor(m_first, [&] { return Running() && m_log.contains("file = " + a); })) << m_log.toStdString();
    // The same file again, and a new one: the list keeps each once.
    Start(m_second, {"a.mp4", "b.avi"});
    ASSERT_TRUE(m_second.waitForFinished(kStartLimitMs));
    ASSERT_TRUE(WaitFor(m_first, [&] { return OpenRequestLines(m_log) == 3; })) << m_log.toStdString();

    // Closed as by the window manager: the loop ends and the list is saved.
    ASSERT_TRUE(WaitFor(m_first, [&] { return vqapptest::CloseWindowsOf(m_first.processId()) > 0; }));
    ASSERT_TRUE(m_first.waitForFinished(kStartLimitMs)) << "the player did not end when its window closed";
    m_log += m_first.readAllStandardError();
    EXPECT_EQ(m_first.exitCode(), 0);
    EXPECT_TRUE(m_log.contains("window close~~~~~~~~result = 0")) << m_log.toStdString();
    EXPECT_EQ(ReadFile(m_folder + "/recordfiles.dat"), a + "\n" + b + "\n");

    // The next start reads the saved list and writes it back unchanged.
    m_log.clear();
    Start(m_first, {});
    ASSERT_TRUE(WaitFor(m_first, [&] { return Running(); })) << m_log.toStdString();
    ASSERT_TRUE(WaitFor(m_first, [&] { return vqapptest::CloseWindowsOf(m_first.processId()) > 0; }));
    ASSERT_TRUE(m_first.waitForFinished(kStartLimitMs));
    EXPECT_EQ(ReadFile(m_folder + "/recordfiles.dat"), a + "\n" + b + "\n");
}

// Run as a user runs it (no logging rules, no FFmpeg level asked), the player playing a
// recording with sound keeps its error output for warnings and errors: none of its own
// progress lines, nothing about a password, no play status lines, no FFmpeg stream dump.
TEST_F(PlayerProcessTest, PlayingARecordingWritesNoProgressLinesToTheErrorOutput)
{
    const std::string media = vqtest::MediaFixture("h264", "aac", "mp4", 4, "320x240", 25);
    ASSERT_FALSE(media.empty()) << "ffmpeg is needed";
    const QString path = QString::fromStdString(media);
    m_debugLines = false;
    Start(m_first, {path});
    // Playing: the player holds the recording open; it plays on for a few seconds.
    ASSERT_TRUE(WaitFor(m_first, [&] { return HoldsOpen(m_first.processId(), path); })) << m_log.toStdString();
    Pass(m_first, 3000);
    ASSERT_TRUE(WaitFor(m_first, [&] { return vqapptest::CloseWindowsOf(m_first.processId()) > 0; }));
    ASSERT_TRUE(m_first.waitForFinished(kStartLimitMs)) << "the player did not end when its window closed";
    m_log += m_first.readAllStandardError();
    EXPECT_EQ(m_first.exitCode(), 0);
    for (const char* text : {"file = ", "password", "GetStatus", "window close", "Input #0", "Stream #0", "Duration:"})
        EXPECT_FALSE(m_log.contains(text)) << text << " in:\n" << m_log.toStdString();
}

} // namespace
