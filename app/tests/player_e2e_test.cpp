// The delivered player from start to end, as a user drives it under a window
// manager: started with two recordings, handed two more by a second start, all
// four played at once, a picture captured from one window, another recorded and
// paused, the window closed. Run in the address-sanitizer build as well
// (scripts/e2e-asan.sh), where the log must hold no sanitizer report.
#include "player_desktop_util.h"
#include "playwindow_test_util.h"

#include <QDirIterator>

namespace {

// Named apart so that the sanitizer run can pick it out.
class PlayerEndToEndTest : public vqapptest::PlayerDesktopTest
{
};

using vqapptest::ReadFile;
using vqapptest::XdoSearch;

QStringList FilesUnder(const QString& folder, const QStringList& patterns)
{
    QStringList files;
    QDirIterator it(folder, patterns, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    return files;
}

// One value ffprobe reads from the first video stream, or empty when it cannot
// read the file.
std::string Probe(const QString& path, const char* entry, bool countPackets = false)
{
    std::vector<std::string> args{"ffprobe", "-v", "error"};
    if (countPackets)
        args.push_back("-count_packets");
    for (const char* a : {"-select_streams", "v:0", "-show_entries"})
        args.push_back(a);
    args.push_back(std::string("stream=") + entry);
    for (const char* a : {"-of", "default=nw=1:nk=1"})
        args.push_back(a);
    args.push_back(path.toStdString());
    int status = -1;
    const std::string out = vqtest::RunCapture(args, &status);
    return status == 0 ? QString::fromStdString(out).trimmed().toStdString() : std::string();
}

// True when the square around `centre` is not of one colour: a picture, not an
// empty window.
bool ShowsAPicture(const QImage& shot, const QPoint& centre)
{
    int low = 255, high = 0;
    for (int y = centre.y() - 20; y <= centre.y() + 20; y += 2) {
        for (int x = centre.x() - 20; x <= centre.x() + 20; x += 2) {
            const int grey = qGray(shot.pixel(x, y));
            low = qMin(low, grey);
            high = qMax(high, grey);
        }
    }
    return high - low > 40;
}

TEST_F(PlayerEndToEndTest, OpenPlayInFourWindowsCaptureRecordPauseAndClose)
{
    SetDeliveredValue("SaveFileFlag", "1");
    // Clips long enough to still play when a loaded machine takes many seconds over the
    // steps before the screenshot: a clip that ended leaves its window black.
    const std::string mp4 = vqtest::MediaFixture("h264", "none", "mp4", 40, "320x240", 25);
    const std::string avi = vqtest::MediaFixture("h264", "none", "avi", 40, "320x240", 25);
    ASSERT_FALSE(mp4.empty() || avi.empty()) << "ffmpeg is needed";
    QStringList files;
    for (const char* name : {"/one.vy", "/two.vy"}) {
        const std::string clip = vqwintest::WritePrivateRecording(mp4, (m_folder + name).toStdString(), nullptr);
        ASSERT_FALSE(clip.empty());
        files << QString::fromStdString(clip);
    }
    files << QString::fromStdString(mp4) << QString::fromStdString(avi);

    // Started with two files; a second start hands over two more and ends. Each
    // file handed over plays in the selected window, the first one.
    Start(m_first, files.mid(0, 2));
    ASSERT_TRUE(FindMainWindow(m_first, files)) << m_log.toStdString();
    ASSERT_EQ(m_points.rows.size(), 4u);
    Start(m_second, files.mid(2));
    ASSERT_TRUE(m_second.waitForFinished(vqapptest::kPlayerStartLimitMs));
    EXPECT_EQ(m_second.exitCode(), 0);
    ASSERT_TRUE(WaitFor(m_first, [&] { return m_log.contains(("Play file = " + files.at(3)).toUtf8()); }))
        << m_log.toStdString();
    EXPECT_EQ(Windows(m_first).size(), 1);
    EXPECT_EQ(XdoSearch({"--maxdepth", "2", "--onlyvisible", "--class", "VQPlayer"}).size(), 1);

    // Four windows from the layout pop-up; the other three files each played in a
    // window of their own by selecting the window and double-clicking the row. Every wait
    // below has the player's start limit: four decoders under a full parallel test run
    // can take many seconds to show their first pictures.
    Click(m_points.layout);
    Click(m_points.fourWindows);
    const QPoint origin = Geometry().topLeft();
    Pass(m_first, 500);
    EXPECT_FALSE(ShowsAPicture(Screenshot(), origin + m_points.panes.at(1))) << "nothing plays there yet";
    for (int i = 1; i < 4; ++i) {
        const int before = m_log.size();
        Click(m_points.panes.at(size_t(i)));
        Click(m_points.rows.at(size_t(i - 1)), 2);
        EXPECT_TRUE(WaitFor(m_first, [&] {
            return m_log.mid(before).contains(("Play file = " + files.at(i - 1)).toUtf8());
        })) << i;
    }
    QImage shot;
    const bool allShown = WaitFor(m_first, [&] {
        shot = Screenshot();
        for (const QPoint& pane : m_points.panes) {
            if (!ShowsAPicture(shot, origin + pane))
                return false;
        }
        return true;
    });
    shot.save(QString::fromStdString(vqtest::FixtureDir()) + "/player_four_windows.png");
    EXPECT_TRUE(allShown) << "a window shows no picture; see player_four_windows.png";

    // A picture of the second window.
    const QString pictures = m_folder + "/VQPlayerFile/picture";
    const QString videos = m_folder + "/VQPlayerFile/video";
    Click(m_points.panes.at(1));
    Click(AtRight(m_points.capture));
    EXPECT_TRUE(WaitFor(m_first, [&] { return FilesUnder(pictures, {"*.png"}).size() == 1; }))
        << FilesUnder(pictures, {"*"}).join(' ').toStdString();

    // The third window recorded for a while, then paused while it records.
    Click(m_points.panes.at(2));
    Click(AtRight(m_points.record));
    EXPECT_TRUE(WaitFor(m_first, [&] { return FilesUnder(videos, {"*.mp4"}).size() == 1; }))
        << FilesUnder(videos, {"*"}).join(' ').toStdString();
    Pass(m_first, 2000);
    Click(m_points.play);
    Pass(m_first, 500);

    // Closed by its own button: the paused window's recording is finished and the
    // list saved.
    Click(AtRight(m_points.closeButton));
    ASSERT_TRUE(WaitFor(m_first, [&] { return m_first.state() == QProcess::NotRunning; }))
        << "the player did not end when its window closed";
    m_log += m_first.readAllStandardError();
    EXPECT_EQ(m_first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_first.exitCode(), 0);

    const QStringList captured = FilesUnder(pictures, {"*.png"});
    ASSERT_EQ(captured.size(), 1);
    EXPECT_EQ(Probe(captured.first(), "width"), "320");
    const QStringList recorded = FilesUnder(videos, {"*.mp4"});
    ASSERT_EQ(recorded.size(), 1);
    const std::string packets = Probe(recorded.first(), "nb_read_packets", true);
    EXPECT_GT(std::atoi(packets.c_str()), 10) << "the recording was not finished: " << packets;
    EXPECT_EQ(Probe(recorded.first(), "codec_name"), "h264");
    EXPECT_EQ(ReadFile(m_folder + "/recordfiles.dat"), (files.join('\n') + '\n').toUtf8());

    for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:"})
        EXPECT_FALSE(m_log.contains(report)) << m_log.toStdString();
}

} // namespace
