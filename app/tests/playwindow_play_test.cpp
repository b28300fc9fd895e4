// Recordings made by ffmpeg playing in a play window on an X display with the play
// library's own child view: the picture on the screen, speed, seeking, the file play
// modes, sound, status messages, snapshots, local recordings and zoom. Each test skips,
// saying why, while the play library lacks what it needs.
#include "playwindow/PreviewVideoFrame.h"
#include "playwindow/VideoScreen.h"

#include "adapter/QZKAdapter.h"
#include "adapter/QZKEvents.h"
#include "capture/FileSearch.h"
#include "language/XmlLanguage.h"
#include "recordfile/RecordFileObject.h"
#include "settings/ZKAppSettings.h"

#include "adapter_test_util.h"
#include "app_test_util.h"
#include "playwindow_test_util.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

using vqwintest::CloseAllPopups;
using vqwintest::Pump;
using vqwintest::PopupTexts;
using vqwintest::WaitFor;

// Size of the recordings. SteadyColours cuts the raw pictures by it and Matching scales from it,
// so it has to agree with the "320x240" given in Recording.
constexpr int kWidth = 320;
constexpr int kHeight = 240;

// A testsrc2 recording of the given length made by ffmpeg (AVI: H.264 with its
// parameter sets in the stream).
std::string Recording(int seconds, const std::string& audio = "none", const std::string& ext = "avi")
{
    return vqtest::MediaFixture("h264", audio, ext, seconds, "320x240", 25);
}

// A point of the picture whose colour stays the same through nearly the whole
// recording (the colour bars of testsrc2, which a moving line and small squares cross
// now and then), in picture coordinates.
struct SteadyPoint {
    int x;
    int y;
    QRgb colour;
};

// Decodes the recording with ffmpeg and keeps up to `count` well-spread points whose
// saturated colour (and that of their neighbourhood) stays in at least 90 % of the
// pictures.
std::vector<SteadyPoint> SteadyColours(const std::string& media, const std::string& scratch, int count = 24)
{
    // The raw pictures go through a file in the caller's scratch folder; -y lets a second call in
    // the same folder overwrite it.
    const std::string raw = scratch + "/frames.rgb";
    int status = -1;
    vqtest::RunCapture({"ffmpeg", "-v", "error", "-y", "-i", media, "-f", "rawvideo", "-pix_fmt", "rgb24", raw},
                       &status);
    QFile file(QString::fromStdString(raw));
    // A failed decode gives an empty list, which callers catch by asserting on the number of
    // points.
    if (status != 0 || !file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    // rgb24 has three bytes a pixel and no padding: 320 * 240 * 3 = 230400 bytes a picture. A 4
    // second recording at 25 pictures a second gives about 100 of them, and the division below
    // drops an incomplete last one.
    const int frameBytes = kWidth * kHeight * 3;
    const int frames = bytes.size() / frameBytes;
    std::vector<SteadyPoint> points;
    // With a single picture every colour would count as steady.
    if (frames < 2)
        return points;
    auto at = [&](int f, int x, int y) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData()) + f * frameBytes + (y * kWidth + x) * 3;
        return qRgb(p[0], p[1], p[2]);
    };
    auto near = [](QRgb a, QRgb b, int tolerance) {
        return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
               std::abs(qBlue(a) - qBlue(b)) <= tolerance;
    };
    // Compares nine pixels, the point and its neighbours 3 pixels away, so that a point at the
    // edge of a bar is dropped. Such a point could show the next bar's colour after a small shift
    // or scaling on the screen.
    auto steadyIn = [&](int f, int x, int y, QRgb c) {
        for (int dy = -3; dy <= 3; dy += 3)
            for (int dx = -3; dx <= 3; dx += 3)
                if (!near(at(f, x + dx, y + dy), c, 12))
                    return false;
        return true;
    };
    // The margin of 8 keeps the neighbours at +-3 inside the picture; at() does no range check of
    // its own.
    for (int y = 8; y < kHeight - 8; y += 7) {
        for (int x = 8; x < kWidth - 8; x += 9) {
            // The colour is taken from the first picture and, if that one fails, from the middle
            // one, as something moving may cover the point in either. The break below keeps a
            // point from being added twice.
            for (int reference : {0, frames / 2}) {
                const QRgb c = at(reference, x, y);
                const int spread =
                    std::max({qRed(c), qGreen(c), qBlue(c)}) - std::min({qRed(c), qGreen(c), qBlue(c)});
                // The spread between the strongest and weakest channel stands for saturation: a
                // grey of 128, 128, 128 has 0, a pure red 255. Black, white and greys are left out
                // because an empty window or the desktop could show them as well.
                if (spread < 80)
                    continue;
                int steady = 0;
                for (int f = 0; f < frames; ++f)
                    steady += steadyIn(f, x, y, c);
                // The 90 % in whole numbers: of 100 pictures at least 90 have to show the colour.
                if (steady * 10 >= frames * 9) {
                    points.push_back({x, y, c});
                    break;
                }
            }
        }
    }
    // Spread the kept points over what was found.
    std::vector<SteadyPoint> kept;
    // 100 found points and a count of 24 give a step of 4, so indices 0, 4, ... 92 are kept. With
    // fewer points than the count the division gives 0, and the lower bound of 1 keeps the loop
    // moving.
    const size_t step = std::max<size_t>(1, points.size() / count);
    for (size_t i = 0; i < points.size() && static_cast<int>(kept.size()) < count; i += step)
        kept.push_back(points[i]);
    return kept;
}

// How many of the points show their colour in the picture (scaled from the recording's
// size to the picture's).
int Matching(const QImage& picture, const std::vector<SteadyPoint>& points, int tolerance = 48)
{
    int matching = 0;
    for (const SteadyPoint& p : points) {
        // A point at x = 100 is looked up at 200 in a picture 640 wide, so a view that isn't
        // exactly the recording's size still matches.
        const int x = p.x * picture.width() / kWidth;
        const int y = p.y * picture.height() / kHeight;
        const QRgb c = picture.pixel(x, y);
        if (std::abs(qRed(c) - qRed(p.colour)) <= tolerance && std::abs(qGreen(c) - qGreen(p.colour)) <= tolerance &&
            std::abs(qBlue(c) - qBlue(p.colour)) <= tolerance)
            ++matching;
    }
    return matching;
}

// What the screen shows where the view is.
QImage Screen(VideoScreen* view)
{
    // Window 0 is the whole screen, so this grabs what is really visible at the view's place,
    // including whatever covers it. The picture has to have reached the display, not just a buffer
    // of the widget.
    const QPoint at = view->mapToGlobal(QPoint(0, 0));
    return QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), view->width(), view->height()).toImage();
}

class PlayWindowPlayTest : public vqapptest::SettingsTest
{
protected:
    void SetUp() override
    {
        // The base class comes first: the paths and settings below build on the test folder it
        // prepares.
        vqapptest::SettingsTest::SetUp();
        // A skip here leaves out the test body, but TearDown still runs, with window still null.
        if (!vqadaptertest::LocalFileKindBuilt())
            GTEST_SKIP() << "waits for the local-file play instance: VQPlayCreatePlayInstance(0) returns NULL in "
                            "this build of the play library";
        if (!vqtest::HaveProgram("ffmpeg"))
            GTEST_SKIP() << "ffmpeg is needed";
        InitXmlLanguage(QString(VQ_APP_SOURCE_DIR) + "/delivered/Language/ENU.xml");
        // Snapshots and recordings land in the test folder, which lets the tests predict the start
        // of their names.
        ZKAppSettings::instance()->m_picturePath.setValue(Path("pictures"));
        ZKAppSettings::instance()->m_videoPath.setValue(Path("videos"));
        ZKAppSettings::instance()->m_hardware.setValue(false);
        window = std::make_unique<PreviewVideoFrame>();
        window->resize(kWidth + 2, kHeight + 2);
        window->move(40, 40);
        window->show();
        // Screen reads the display, so the window has to be exposed before a test looks for a
        // picture there.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        Pump(50);
    }
    void TearDown() override
    {
        // Playing ends and the window goes before the adapter is released, since the window plays
        // through the adapter. The window is null when SetUp skipped.
        if (window)
            window->Stop();
        window.reset();
        CloseAllPopups();
        UnInitXmlLanguage();
        QZKAdapterRelease();
        vqapptest::SettingsTest::TearDown();
    }

    // Plays the file and waits for the first picture on the screen.
    void PlayAndShow(const std::string& media, const std::vector<SteadyPoint>& points)
    {
        // A failed ASSERT leaves this helper, not the test that called it.
        window->Play(QString::fromStdString(media), 0, QString());
        ASSERT_NE(window->handle(), nullptr);
        // One matching point is enough to say that pictures arrive; tests that need the whole
        // picture wait for three quarters of the points themselves.
        ASSERT_TRUE(WaitFor([&] { return Matching(Screen(window->videoScreen()), points) >= 1; }, 5000))
            << "no picture of the recording on the screen";
    }

    std::unique_ptr<PreviewVideoFrame> window;
};

TEST_F(PlayWindowPlayTest, RecordingPlaysVisiblyInTheNativeView)
{
    const std::string media = Recording(4);
    ASSERT_FALSE(media.empty());
    const std::vector<SteadyPoint> points = SteadyColours(media, m_dir.path().toStdString());
    ASSERT_GE(points.size(), 8u) << "testsrc2 keeps its colour bars";
    // The spies are connected before playing starts, so the signals sent from within Play are
    // counted.
    QSignalSpy runs(window.get(), qOverload<int>(&PreviewVideoFrame::PlayOrStopSignal));
    QSignalSpy buttons(window.get(), &PreviewVideoFrame::changeBtnStatus);
    QSignalSpy times(window.get(), &PreviewVideoFrame::playTimeChanged);
    PlayAndShow(media, points);
    EXPECT_EQ(runs.count(), 1);
    EXPECT_EQ(buttons.count(), 1);
    EXPECT_EQ(window->playMode(), 1);
    EXPECT_TRUE(window->isPlaying());
    EXPECT_TRUE(window->statusTimer().isActive());
    // Times are in microseconds: the 4 second recording has to report more than 3 seconds.
    EXPECT_GT(window->totalUs(), 3000000u);
    // Three quarters, 18 of 24 points, leave room for the moving parts of the pattern, which may
    // cover some points at the moment of the grab.
    ASSERT_TRUE(WaitFor([&] { return Matching(Screen(window->videoScreen()), points) >= int(points.size()) * 3 / 4; },
                        3000))
        << "the colour bars on the screen: " << Matching(Screen(window->videoScreen()), points) << " of "
        << points.size();
    // The grab is saved beside the fixtures, where it outlives the test and can be looked at.
    const QImage shot = Screen(window->videoScreen());
    const QString shotPath = QString::fromStdString(vqtest::FixtureDir()) + "/playwindow_testsrc2.png";
    EXPECT_TRUE(shot.save(shotPath)) << shotPath.toStdString();
    ASSERT_TRUE(WaitFor([&] { return times.count() >= 2; }, 3000)) << "the 500 ms poll publishes the time";
    const QList<QVariant> last = times.last();
    // Argument 1 is the total length as text. Whole seconds are shown, so a length just under 4
    // seconds reads 00:00:03.
    EXPECT_TRUE(last.at(1).toString() == "00:00:03" || last.at(1).toString() == "00:00:04")
        << last.at(1).toString().toStdString();
    // Argument 2 is the position on a scale up to 10000, the same scale videoSliderReleased takes.
    EXPECT_GT(last.at(2).toInt(), 0);
    EXPECT_LE(last.at(2).toInt(), 10000);
}

TEST_F(PlayWindowPlayTest, SpeedLadderReadBackThroughThePlayMode)
{
    const std::string media = Recording(6);
    ASSERT_FALSE(media.empty());
    window->Play(QString::fromStdString(media), 0, QString());
    ASSERT_NE(window->handle(), nullptr);
    // Asks the adapter for the mode instead of the window, so each step below checks that the
    // window's own record and the running instance agree.
    auto mode = [&] { return QZKAdapterGetPlayMode(window->handle(), window->playInstance(), 0, 0); };
    EXPECT_EQ(mode(), 1);
    // The repeated 19 checks the upper end: another Fast there changes nothing.
    for (int expected : {16, 17, 18, 19, 19}) {
        window->Fast();
        EXPECT_EQ(window->playMode(), expected);
        EXPECT_EQ(mode(), expected);
    }
    // Slowing down walks back from 19 to 16 and goes straight on to 4, without stopping at the
    // normal mode 1. The repeated 7 checks the lower end.
    for (int expected : {18, 17, 16, 4, 5, 6, 7, 7}) {
        window->Slow();
        EXPECT_EQ(window->playMode(), expected);
        EXPECT_EQ(mode(), expected);
    }
    // Pausing also stops the status timer, so no times are published while the picture stands
    // still.
    window->Pause();
    EXPECT_EQ(mode(), 3);
    EXPECT_FALSE(window->statusTimer().isActive());
    // Fast on a paused window changes the mode of the instance but neither clears the pause mark
    // nor restarts the timer. The Play below depends on that mark.
    window->Fast();
    EXPECT_EQ(mode(), 16);
    EXPECT_TRUE(window->isPaused()) << "still marked paused";
    EXPECT_FALSE(window->statusTimer().isActive());
    QSignalSpy runs(window.get(), qOverload<int>(&PreviewVideoFrame::PlayOrStopSignal));
    // While the window is paused, Play ignores the path it is given, so a file that doesn't exist
    // does no harm. It goes back to mode 1 and sends no PlayOrStopSignal, as nothing was opened or
    // closed.
    window->Play("/any/other/path.mp4", 0, QString());
    EXPECT_EQ(mode(), 1) << "a paused window resumes its own file";
    EXPECT_EQ(window->filePath(), QString::fromStdString(media));
    EXPECT_EQ(runs.count(), 0);
    // The window keeps 48 as its mode, while the instance falls back to the held mode 3 once the
    // one picture is out. That happens some time after the call, hence the wait.
    window->SingleFrameFoward();
    EXPECT_EQ(window->playMode(), 48);
    EXPECT_TRUE(WaitFor([&] { return mode() == 3; }, 2000)) << "one picture, then held";
}

TEST_F(PlayWindowPlayTest, SeekLandsMidFile)
{
    const std::string media = Recording(8);
    ASSERT_FALSE(media.empty());
    window->Play(QString::fromStdString(media), 0, QString());
    ASSERT_NE(window->handle(), nullptr);
    // Pressing the slider stops the status timer, which would otherwise go on publishing positions
    // during the drag; releasing it seeks and starts the timer again.
    window->videoSliderPressed();
    EXPECT_FALSE(window->statusTimer().isActive());
    window->videoSliderReleased(5000);
    EXPECT_TRUE(window->statusTimer().isActive());
    // 5000 of 10000 is the middle, about 4 seconds into this recording. Accepted is 1 second
    // before to 1.5 seconds after, so roughly 3 to 5.5 seconds: a seek may land off the mark, and
    // playing goes on during the wait.
    const unsigned long long middle = window->startUs() + window->totalUs() / 2;
    unsigned long long now = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            now = QZKAdapterGetCurPlayedTime(window->handle(), window->playInstance(), 256, 0);
            return now >= middle - 1000000 && now <= middle + 1500000;
        },
        3000))
        << "position " << now << " wanted near " << middle;
    EXPECT_EQ(window->playMode(), 1) << "seeking keeps the speed";
    QSignalSpy times(window.get(), &PreviewVideoFrame::playTimeChanged);
    ASSERT_TRUE(WaitFor([&] { return times.count() >= 1; }, 2000));
    // One second of the 8 is 1250 on this scale, so the tolerance is 2 seconds. It covers the
    // playing that goes on until the timer publishes.
    EXPECT_NEAR(times.last().at(2).toInt(), 5000, 2500);
}

TEST_F(PlayWindowPlayTest, PlayOnARunningWindow)
{
    const std::string media = Recording(6);
    ASSERT_FALSE(media.empty());
    const QString path = QString::fromStdString(media);
    window->Play(path, 0, QString());
    ASSERT_NE(window->handle(), nullptr);
    void* const first = window->handle();
    QSignalSpy runs(window.get(), qOverload<int>(&PreviewVideoFrame::PlayOrStopSignal));
    // Leaves mode 1 first, so that the return to 1 below can be put down to the second Play.
    window->Fast();
    window->Play(path, 0, QString());
    EXPECT_EQ(window->handle(), first) << "the same file is not opened again";
    EXPECT_EQ(window->playMode(), 1);
    EXPECT_EQ(QZKAdapterGetPlayMode(window->handle(), window->playInstance(), 0, 0), 1);
    EXPECT_EQ(runs.count(), 0);

    // The copy has the same content under another name, so it is the path that decides whether a
    // file is opened anew.
    ASSERT_TRUE(QFile::copy(path, Path("other.avi")));
    window->Play(Path("other.avi"), 0, QString());
    ASSERT_NE(window->handle(), nullptr);
    EXPECT_EQ(window->filePath(), Path("other.avi"));
    // Opening another file stops the running one first: -1 for the stop, then 1 for the new start.
    ASSERT_EQ(runs.count(), 2);
    EXPECT_EQ(runs.at(0).at(0).toInt(), -1);
    EXPECT_EQ(runs.at(1).at(0).toInt(), 1);
}

// Records the PlayOrStopSignal values in order.
struct RunLog {
    // The lambda holds this, so a log has to stay where it was built; the QObject member already
    // rules out copying.
    explicit RunLog(PreviewVideoFrame* window)
    {
        QObject::connect(window, qOverload<int>(&PreviewVideoFrame::PlayOrStopSignal), &context,
                         [this](int change) { changes.push_back(change); });
    }
    // Declared before context and therefore destroyed after it: the connection is gone before the
    // vector it writes to.
    std::vector<int> changes;
    QObject context; // ends the connection with the log
};

TEST_F(PlayWindowPlayTest, ListPlayGoesThroughTheListAndEndsStopped)
{
    const std::string a = Recording(1);
    ASSERT_FALSE(a.empty());
    const QString first = QString::fromStdString(a);
    ASSERT_TRUE(QFile::copy(first, Path("b.avi")));
    ASSERT_TRUE(QFile::copy(first, Path("c.avi")));
    const QStringList paths = {first, Path("missing.avi"), Path("b.avi"), Path("c.avi")};
    QList<RecordFileObject*> entries;
    // The window is the parent and deletes the entries when TearDown resets it.
    for (const QString& p : paths)
        entries.append(new RecordFileObject(p, window.get()));
    // The entry for the missing file is marked on construction, before anything is played, and
    // that mark is what playing through the list goes by.
    ASSERT_TRUE(entries[1]->m_openFailed);
    window->UpdateFileList(paths);
    window->updateFileObjList(entries);
    window->SetFilePlayMode(1);
    RunLog log(window.get());
    window->Play(first, 0, QString());
    // Three of the four entries can be opened, and each gives a start and a stop: 6 changes. The
    // missing one gives none.
    ASSERT_TRUE(WaitFor([&] { return log.changes.size() >= 6; }, 15000)) << log.changes.size();
    // Time for a further file to start, if the list wrongly went on after its end.
    Pump(1500);
    EXPECT_EQ(log.changes, (std::vector<int>{1, -1, 1, -1, 1, -1}));
    EXPECT_EQ(window->handle(), nullptr);
    EXPECT_EQ(window->filePath(), Path("c.avi"));
    // The index counts the skipped entry too: c.avi is the fourth in the list.
    EXPECT_EQ(window->curIndex(), 3);
}

TEST_F(PlayWindowPlayTest, ListCircleWithEveryEntryFailingStopsAfterOneRound)
{
    const std::string a = Recording(1);
    ASSERT_FALSE(a.empty());
    const QString file = QString::fromStdString(a);
    const QStringList paths = {file, Path("x.avi"), Path("y.avi")};
    QList<RecordFileObject*> entries;
    for (const QString& p : paths)
        entries.append(new RecordFileObject(p, window.get()));
    // Whatever happened since the list was built, nothing of it opens now.
    for (RecordFileObject* e : entries)
        e->m_openFailed = true;
    window->UpdateFileList(paths);
    window->updateFileObjList(entries);
    // In this mode the list starts over after its last entry. With every entry marked as failed
    // the search for the next file has to end after one round, or it would go on forever.
    window->SetFilePlayMode(3);
    RunLog log(window.get());
    window->Play(file, 0, QString());
    // Play opens the file it is given despite the mark on its entry, so there is one start and one
    // stop, and nothing after that.
    ASSERT_TRUE(WaitFor([&] { return log.changes.size() >= 2; }, 8000));
    Pump(1500);
    EXPECT_EQ(log.changes, (std::vector<int>{1, -1}));
    EXPECT_EQ(window->handle(), nullptr);
}

TEST_F(PlayWindowPlayTest, SingleCirclePlaysTheFileAgain)
{
    const std::string a = Recording(1);
    ASSERT_FALSE(a.empty());
    const QString file = QString::fromStdString(a);
    // The file stands second in the list, so playing it again can't be mistaken for a return to
    // the first entry.
    window->UpdateFileList({Path("other.avi"), file});
    window->updateFileObjList({new RecordFileObject(Path("other.avi"), window.get()),
                               new RecordFileObject(file, window.get())});
    window->SetFilePlayMode(2);
    RunLog log(window.get());
    window->Play(file, 0, QString());
    EXPECT_EQ(window->curIndex(), 1);
    // Five changes are two complete plays of one second each and the start of a third, which shows
    // that the repeat itself repeats.
    ASSERT_TRUE(WaitFor([&] { return log.changes.size() >= 5; }, 12000)) << log.changes.size();
    EXPECT_EQ(log.changes[0], 1);
    EXPECT_EQ(log.changes[1], -1);
    EXPECT_EQ(log.changes[2], 1);
    EXPECT_EQ(log.changes[3], -1);
    EXPECT_EQ(window->filePath(), file);
}

TEST_F(PlayWindowPlayTest, StatusMessagesOfThePlay)
{
    const std::string media = Recording(6);
    ASSERT_FALSE(media.empty());
    // Status 37 gives a message but lets the play go on; the other two also end it.
    const struct {
        int status;
        bool stops;
        const char* text;
    } cases[] = {
        {37, false, "Damaged data in the file"},
        {21, true, "Not enough resources to play the file"},
        {36, true, "Wrong password"},
    };
    for (const auto& c : cases) {
        window->Play(QString::fromStdString(media), 0, QString());
        ASSERT_NE(window->handle(), nullptr);
        // Made after Play, so the start isn't in the log and the expected list holds at most the
        // one stop.
        RunLog log(window.get());
        // The window hands out the instance as a number, the event carries it as a pointer.
        auto* instance = reinterpret_cast<void*>(static_cast<uintptr_t>(window->playInstance()));
        // postEvent takes ownership, so the event has to come from the heap. It is delivered while
        // Pump runs the event loop.
        QCoreApplication::postEvent(window.get(), new QConnectEvent(kZKEventPlayStatus, c.status, window.get(), instance));
        Pump(100);
        EXPECT_EQ(window->handle() == nullptr, c.stops) << c.status;
        EXPECT_EQ(log.changes, c.stops ? std::vector<int>{-1} : std::vector<int>{}) << c.status;
        EXPECT_EQ(PopupTexts(), QStringList{c.text}) << c.status;
        CloseAllPopups();
        // After status 37 the file is still playing; stopping it gives the next round a fresh
        // start.
        window->Stop();
    }
}

// ---- Sound through the ALSA file plugin ----

class ScopedAlsaFile
{
public:
    // For as long as this object lives, ALSA's file plugin writes the samples to the path. It has
    // to exist before Play opens the sound device and outlive the Stop that closes it, hence the
    // inner blocks in the test.
    explicit ScopedAlsaFile(const QString& path)
    {
        qputenv("VQPLAY_ALSA_DEVICE", ("file:FILE=" + path + ",FORMAT=raw").toUtf8());
    }
    ~ScopedAlsaFile() { qunsetenv("VQPLAY_ALSA_DEVICE"); }
};

// Counts 16-bit samples louder than 200 of 32767, which passes over faint noise. A file that can't
// be opened counts as 0, so silence and no output at all look the same here.
int LoudSamples(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray bytes = file.readAll();
    const auto* samples = reinterpret_cast<const int16_t*>(bytes.constData());
    int loud = 0;
    for (int i = 0; i < bytes.size() / 2; ++i)
        loud += std::abs(samples[i]) > 200;
    return loud;
}

TEST_F(PlayWindowPlayTest, SoundPlaysWhenSwitchedOnAndIsSilentWhenMuted)
{
    const std::string media = Recording(2, "alaw", "avi");
    ASSERT_FALSE(media.empty());
    {
        ScopedAlsaFile sink(Path("on.raw"));
        window->SoundBtnClicked(true);
        window->SoundValueChanged(80);
        window->Play(QString::fromStdString(media), 0, QString());
        ASSERT_NE(window->handle(), nullptr);
        EXPECT_TRUE(window->isSoundOpen());
        Pump(1500);
        window->Stop();
    }
    // Read after Stop, when the sound output has ended.
    EXPECT_GT(LoudSamples(Path("on.raw")), 1000) << "the sine reaches the sound device";
    {
        ScopedAlsaFile sink(Path("muted.raw"));
        // The first block switched the sound on, so this shows that setMute(0) takes it away again
        // and that the next Play doesn't bring it back.
        window->setMute(0);
        window->Play(QString::fromStdString(media), 0, QString());
        ASSERT_NE(window->handle(), nullptr);
        EXPECT_FALSE(window->isSoundOpen()) << "another window holds the sound";
        Pump(1500);
        window->Stop();
    }
    EXPECT_EQ(LoudSamples(Path("muted.raw")), 0);
}

// ---- Snapshots ----

TEST_F(PlayWindowPlayTest, SnapshotIsAPngOfTheRecordingInTheDayFolder)
{
    const std::string media = Recording(4);
    ASSERT_FALSE(media.empty());
    const std::vector<SteadyPoint> points = SteadyColours(media, m_dir.path().toStdString());
    ASSERT_GE(points.size(), 8u);
    PlayAndShow(media, points);
    const QString probe = Path("probe.png");
    auto* instance = reinterpret_cast<VQPlayHandle>(static_cast<uintptr_t>(window->playInstance()));
    // Tries the library directly first: if it refuses, the test skips, so a failure of Capture
    // after this point is the window's own.
    if (VQPlayCapturePicture(instance, probe.toUtf8().constData()) != 0)
        GTEST_SKIP() << "the play library takes no snapshots of local plays in this build";
    window->Capture();
    const QStringList texts = PopupTexts();
    // On success the one pop-up shows the path of the picture, which is how the test learns its
    // name.
    ASSERT_EQ(texts.size(), 1);
    const QString name = texts.first();
    ASSERT_NE(name, QString("Capture Failed"));
    EXPECT_TRUE(name.startsWith(Path("pictures") + "/" + QDate::currentDate().toString("yyyyMMdd") + "/"))
        << name.toStdString();
    EXPECT_TRUE(name.endsWith(".png"));
    EXPECT_TRUE(QFileInfo(name).fileName().contains("_512_"));
    // The name may be announced before the file is written. A new QFileInfo on each try avoids a
    // remembered size.
    ASSERT_TRUE(WaitFor([&] { return QFileInfo(name).size() > 0; }, 3000));
    QImage picture(name, "PNG");
    ASSERT_FALSE(picture.isNull());
    // The snapshot has the size of the recording, not that of the window, which is 322 x 242.
    EXPECT_EQ(picture.size(), QSize(kWidth, kHeight));
    EXPECT_GE(Matching(picture, points, 40), int(points.size()) * 3 / 4);
}

// ---- Local recording ----

struct RecordingCase {
    int flag;
    const char* suffix;
};

// The options make ffprobe print the bare number of seconds, such as 2.560000, ready for atof. An
// empty text stands for a failure.
std::string ProbeDuration(const QString& path)
{
    int status = -1;
    const std::string out = vqtest::RunCapture({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                                "default=nw=1:nk=1", path.toStdString()},
                                               &status);
    return status == 0 ? out : std::string();
}

TEST_F(PlayWindowPlayTest, LocalRecordingForEveryFileType)
{
    const std::string media = Recording(8);
    ASSERT_FALSE(media.empty());
    const RecordingCase cases[] = {{0, ".avf"}, {1, ".vy"}, {2, ".avi"}, {3, ".mp4"}};
    for (const RecordingCase& c : cases) {
        SCOPED_TRACE(c.suffix);
        ZKAppSettings::instance()->m_recordFileTypeFlag.setValue(c.flag);
        window->Play(QString::fromStdString(media), 0, QString());
        ASSERT_NE(window->handle(), nullptr);
        Pump(600);
        FileSearch::resetStamps();
        // Read just before Record, as the basis for both the expected name and the expected
        // length.
        const unsigned long long shown = QZKAdapterGetCurPlayedTime(window->handle(), window->playInstance(), 256, 0);
        window->Record();
        // A refusal has to be told to the user as well; after that the whole test skips, whichever
        // file type it had reached.
        if (!window->isRecording()) {
            EXPECT_EQ(PopupTexts(), QStringList{"Failed to start recording"});
            GTEST_SKIP() << "the play library does not record local plays in this build";
        }
        EXPECT_EQ(PopupTexts(), QStringList{"Recording started"});
        CloseAllPopups();
        const QString name = window->recordFileName();
        EXPECT_TRUE(name.endsWith(c.suffix)) << name.toStdString();
        EXPECT_TRUE(QFileInfo(name).fileName().contains("_1025_"));
        // The name carries the time of the played picture, not the clock's.
        const QDateTime at = FileSearch::changeQuint64ToTime(shown);
        // Playing goes on between reading the position and naming the file: a position read at
        // 05.9 seconds may be named 06, so the following second is accepted too.
        EXPECT_TRUE(name.contains(at.toString("yyyyMMdd") + "/") && (name.contains(at.toString("yyyyMMddhhmmss")) ||
                                                                    name.contains(at.addSecs(1).toString("yyyyMMddhhmmss"))))
            << name.toStdString() << " at " << at.toString(Qt::ISODate).toStdString();
        const unsigned long long from = shown;
        // Read while the file is still open, for the longest length the recording can have.
        const unsigned long long fileEnd = window->startUs() + window->totalUs();
        Pump(2500);
        const unsigned long long to = QZKAdapterGetCurPlayedTime(window->handle(), window->playInstance(), 256, 0);
        // Record works as a switch, so a second call ends the recording. The .mp4 case ends it
        // through Stop instead, and both ways have to give the same single pop-up.
        if (c.flag == 3) {
            window->Stop(); // stopping while recording finishes the file
        } else {
            window->Record();
            EXPECT_FALSE(window->isRecording());
            window->Stop();
        }
        EXPECT_FALSE(window->isRecording());
        EXPECT_EQ(PopupTexts(), QStringList{name}) << "the recording's pop-up";
        CloseAllPopups();
        // The recording holds at least what was shown while it ran, and at most the
        // rest of the file from where it started (the reader works ahead of the screen).
        const double played = (to - from) / 1e6;
        // Started at 0.6 seconds of the 8 and shown for 2.5, the recording may last from 2.5 - 0.6
        // = 1.9 to 7.4 + 0.3 = 7.7 seconds. The times are unsigned, so the position must not have
        // gone back in between.
        const double rest = (fileEnd - from) / 1e6;
        auto expectDuration = [&](double seconds) {
            EXPECT_GE(seconds, played - 0.6) << "shown while recording: " << played;
            EXPECT_LE(seconds, rest + 0.3) << "left of the file: " << rest;
        };
        // The .avi and .mp4 files are measured by ffprobe, from outside the program; the other two
        // are opened with the program's own reader.
        if (c.flag >= 2) {
            const std::string duration = ProbeDuration(name);
            ASSERT_FALSE(duration.empty()) << "ffprobe reads " << name.toStdString();
            expectDuration(std::atof(duration.c_str()));
        } else {
            std::unique_ptr<CBaseRecordFile> file(CreateRecordFileByName(name.toUtf8().constData()));
            ASSERT_TRUE(file);
            ASSERT_EQ(file->Open(name.toUtf8().constData(), true, nullptr, false, nullptr, false, 0, nullptr, 0), 0);
            unsigned long long begin = 0, end = 0;
            ASSERT_EQ(file->GetTimeRange(begin, end), 0);
            expectDuration((end - begin) / 1e6);
            file->Close();
        }
    }
}

// ---- Zoom ----

// A move with the left button held, as a drag delivers it (QTest's move only places the
// pointer, which a view without mouse tracking never hears).
void DragTo(QWidget* widget, const QPoint& at)
{
    // A move has no button that caused it, so that argument is NoButton and the held left button
    // goes into the next one. sendEvent delivers at once, which lets the test check the zoom
    // rectangle right after.
    QMouseEvent move(QEvent::MouseMove, at, widget->mapToGlobal(at), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &move);
}

TEST_F(PlayWindowPlayTest, ZoomByDraggingAndAClickShowsTheWholePicture)
{
    // Generous: the waits end as soon as the picture shows, and a thread-sanitizer build on
    // a busy machine draws far slower than a plain one; the recording outlasts them all.
    const int kPictureChangeWait = 10000;
    const std::string media = Recording(40);
    ASSERT_FALSE(media.empty());
    const std::vector<SteadyPoint> points = SteadyColours(media, m_dir.path().toStdString());
    ASSERT_GE(points.size(), 8u);
    PlayAndShow(media, points);
    const int whole = static_cast<int>(points.size());
    // The whole picture has to be there first; otherwise the later drop in matching points could
    // just be a picture that hadn't arrived yet.
    ASSERT_TRUE(WaitFor([&] { return Matching(Screen(window->videoScreen()), points) >= whole * 3 / 4; }, kPictureChangeWait));

    auto* instance = reinterpret_cast<VQPlayHandle>(static_cast<uintptr_t>(window->playInstance()));
    if (VQPlayAdjustViewArea(instance, 0, 0, 0, 0) != 0)
        GTEST_SKIP() << "the play library does not crop local plays in this build";
    VideoScreen* view = window->videoScreen();
    // Registers an empty draw function to see whether the library takes one, and removes it again
    // by passing null before the zoom starts.
    if (QZKAdapterPlayRegisterDrawFun(window->handle(), window->playInstance(),
                                      [](void*, unsigned, unsigned, void*, unsigned, unsigned) {}, window.get(),
                                      view) != 0)
        GTEST_SKIP() << "the play library takes no draw callbacks for local plays in this build";
    QZKAdapterPlayRegisterDrawFun(window->handle(), window->playInstance(), nullptr, window.get(), view);

    window->Zoom();
    ASSERT_TRUE(window->isZooming());
    EXPECT_TRUE(view->testAttribute(Qt::WA_SetCursor));
    QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, QPoint(200, 150));
    DragTo(view, QPoint(202, 151));
    EXPECT_TRUE(window->zoomRect().isNull()) << "3 pixels or less select nothing";
    // Dragged up and to the left, so the rectangle isn't normalized: its width is 20 - 200 + 1 =
    // -179. Code that uses zoomRect has to cope with negative sizes.
    DragTo(view, QPoint(20, 20));
    EXPECT_EQ(window->zoomRect(), QRect(QPoint(200, 150), QPoint(20, 20))) << "corners as pressed and moved";
    QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
    // The rectangle lasts for the drag alone; zoom mode itself stays on, as the click and the
    // second drag below need it.
    EXPECT_TRUE(window->zoomRect().isNull());
    // Enlarging moves other colours to the checked places, so at most half the points, 12 of 24,
    // may still match.
    EXPECT_TRUE(WaitFor([&] { return Matching(Screen(view), points) <= whole / 2; }, kPictureChangeWait))
        << "a part of the picture enlarged: " << Matching(Screen(view), points);

    QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, QPoint(50, 50));
    EXPECT_TRUE(WaitFor([&] { return Matching(Screen(view), points) >= whole * 3 / 4; }, kPictureChangeWait))
        << "a click shows the whole picture again: " << Matching(Screen(view), points);

    // The same area dragged the other way, from the upper left, has to enlarge as well.
    QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
    DragTo(view, QPoint(200, 150));
    QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, QPoint(200, 150));
    EXPECT_TRUE(WaitFor([&] { return Matching(Screen(view), points) <= whole / 2; }, kPictureChangeWait));
    // Stops with the picture enlarged and zoom on, so both the mode and the view's cursor have to
    // be put back by Stop.
    window->Stop();
    EXPECT_FALSE(window->isZooming()) << "stopping leaves zoom";
    EXPECT_FALSE(view->testAttribute(Qt::WA_SetCursor));
}

TEST_F(PlayWindowPlayTest, ProportionStepsAndSurvivesStop)
{
    const std::string media = Recording(4);
    ASSERT_FALSE(media.empty());
    window->Play(QString::fromStdString(media), 0, QString());
    ASSERT_NE(window->handle(), nullptr);
    std::vector<int> seen;
    // Four steps show the cycle closing: 2, 3, 0 and then 2 again, with 1 left out.
    for (int i = 0; i < 4; ++i) {
        window->renderProportion();
        seen.push_back(window->proportion());
    }
    EXPECT_EQ(seen, (std::vector<int>{2, 3, 0, 2}));
    window->Stop();
    EXPECT_EQ(window->proportion(), 2);
    // The path can still be asked for after Stop, when nothing is open any more.
    const VQPlayGetFileInfoParam info = window->ShowFileInfo();
    EXPECT_EQ(QString(info.path), QString::fromStdString(media));
}

} // namespace
