// Probes of real recordings through the adapter. They need the play library's
// local-file play instance and skip, saying so, while it is not built.
#include "adapter/QZKAdapter.h"
#include "adapter/QZKFileCheck.h"

#include "adapter_test_util.h"

#include "VQPrivateRecordFile.h"
#include "media_fixture.h"
#include "media_frames.h"

#include <QFile>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr char kPassword[] = "adapter-pw";
// Goes into the fixture request and also sets the tolerance of the span test: one frame at 25 fps
// lasts 1000000 / 25 = 40000 us.
constexpr int kFps = 25;

// What one opening call gave back. A null handle means the file was refused, and passwordNeeded
// then tells a locked file from an unreadable one.
struct Probe {
    void* handle = nullptr;
    bool passwordNeeded = false;
    unsigned long play = 0;
};

// The record file object's probe: a list of one file, no window.
Probe ProbeFile(const std::string& path, const QString& password = QString())
{
    QZKFileListEntry entry = vqadaptertest::ZeroEntry();
    // EXPECT and not ASSERT, because the fatal gtest macros return without a value and so cannot
    // stand in a function that returns a Probe.
    EXPECT_EQ(QZKFillFileEntry(entry, QString::fromStdString(path), password), QZKEntryFill::Ok);
    PlayPreviewParam preview{nullptr, nullptr, 0x140};
    QZKLocalRecordPlayFileListParam list{};
    list.entries = &entry;
    list.count = 1;
    Probe probe;
    probe.handle = QZKAdapterStartLocalFileListPlay(0, &preview, &list, &probe.passwordNeeded, false);
    // Has to be read after the opening call: the list was zeroed above, so before the call the
    // play instance would be 0.
    probe.play = reinterpret_cast<unsigned long>(list.playInstance);
    return probe;
}

class AdapterPlayback : public ::testing::Test {
protected:
    // Runs after a failed ASSERT as well, so the libraries a broken test started do not stay up
    // for the next one.
    void TearDown() override { QZKAdapterRelease(); }
};

TEST_F(AdapterPlayback, ProbeOfAnFfmpegMp4GivesTheSpanFfprobeReports)
{
    VQ_SKIP_WITHOUT_LOCAL_FILE_KIND();
    if (!vqtest::HaveProgram("ffmpeg") || !vqtest::HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    const std::string media = vqtest::MediaFixture("h264", "none", "mp4", 2, "352x288", kFps);
    ASSERT_FALSE(media.empty());
    long long expected = 0;
    ASSERT_TRUE(vqtest::FfprobeVideoSpan(media, &expected));

    Probe probe = ProbeFile(media);
    ASSERT_NE(probe.handle, nullptr);
    ASSERT_NE(probe.play, 0u);
    EXPECT_FALSE(probe.passwordNeeded);
    unsigned long long begin = 0, end = 0;
    EXPECT_EQ(QZKAdapterGetPlayTimeRange(probe.handle, probe.play, begin, end), 0);
    // The subtraction is unsigned; the cast to signed turns an end before the begin into a
    // negative span, which llabs can then compare, instead of a huge positive one.
    const long long span = static_cast<long long>(end - begin);
    EXPECT_LE(std::llabs(span - expected), 1000000LL / kFps) << "span " << span << " us, ffprobe " << expected;
    QZKAdapterStopLocalPlayHandle(probe.handle); // a probe is closed without being stopped
}

TEST_F(AdapterPlayback, ProtectedPrivateFileWithoutItsPasswordSetsTheLockedFlag)
{
    VQ_SKIP_WITHOUT_LOCAL_FILE_KIND();
    if (!vqtest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is needed";
    const std::string media = vqtest::MediaFixture("h264", "none", "mkv", 1);
    ASSERT_FALSE(media.empty());
    std::vector<vqtest::MediaFrame> frames;
    ASSERT_TRUE(vqtest::LoadMediaFrames(media, frames));
    while (!frames.empty() && frames.front().head().FrameType != 'I')
        frames.erase(frames.begin());
    ASSERT_FALSE(frames.empty());

    vqtest::TempDir dir;
    const std::string path = dir.file("locked.vq");
    {
        // The writer lives in its own block, so it is closed and destroyed before the probes open
        // the same path.
        CVQPrivateRecordFile writer;
        ASSERT_EQ(writer.Open(path.c_str(), false, kPassword, false, nullptr, false, 0, nullptr, 0), 0);
        for (vqtest::MediaFrame& frame : frames) {
            int size = frame.length();
            ASSERT_EQ(writer.WriteFrame(frame.bytes.data(), size, nullptr), 0);
        }
        ASSERT_EQ(writer.Close(), 0);
    }

    Probe none = ProbeFile(path);
    EXPECT_EQ(none.handle, nullptr);
    EXPECT_TRUE(none.passwordNeeded) << "no password";
    // A wrong password fails the file's integrity check, which the record file reports as
    // -7 (a damaged protected file), not as the missing password -4.
    Probe wrong = ProbeFile(path, QStringLiteral("not-it"));
    // The locked flag is deliberately left unchecked here, since this failure is reported
    // differently from a missing password.
    EXPECT_EQ(wrong.handle, nullptr);
    Probe right = ProbeFile(path, QString::fromLatin1(kPassword));
    ASSERT_NE(right.handle, nullptr);
    QZKAdapterStopLocalPlayHandle(right.handle);
}

TEST_F(AdapterPlayback, GarbageAndTruncatedFilesFailWithoutTheLockedFlag)
{
    VQ_SKIP_WITHOUT_LOCAL_FILE_KIND();
    if (!vqtest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is needed";
    const std::string media = vqtest::MediaFixture("h264", "none", "mp4", 2);
    ASSERT_FALSE(media.empty());
    QFile source(QString::fromStdString(media));
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    const QByteArray whole = source.readAll();

    vqtest::TempDir dir;
    QByteArray garbage(32 * 1024, '\0');
    // Gives a repeatable pattern: 7, 138, then 269 & 0xFF = 13. As 131 is odd, each run of 256
    // bytes holds every byte value once.
    for (int i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    struct Case {
        std::string name;
        QByteArray bytes;
    };
    // The same garbage goes under two extensions, then come the first half of a real mp4 and its
    // first 100 bytes under an avi name.
    for (const Case& c : {Case{"garbage.vq", garbage}, Case{"garbage.mp4", garbage},
                          Case{"half.mp4", whole.left(whole.size() / 2)}, Case{"head.avi", whole.left(100)}}) {
        QFile file(QString::fromStdString(dir.file(c.name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.bytes);
        // Closing flushes the buffered bytes; the probe below opens the file by its path and would
        // otherwise see it incomplete.
        file.close();
        Probe probe = ProbeFile(dir.file(c.name));
        EXPECT_EQ(probe.handle, nullptr) << c.name;
        EXPECT_FALSE(probe.passwordNeeded) << c.name;
        // Reached with a handle only when the expectation above has failed; stopping it keeps the
        // remaining cases independent.
        if (probe.handle)
            QZKAdapterStopLocalPlayHandle(probe.handle);
    }
}

} // namespace
