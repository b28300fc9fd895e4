// Paths and passwords that do not fit the play library's fields are refused whole,
// never cut; only regular files reach the play library; bad files end each call in
// time and without a crash.
#include "adapter/QZKAdapter.h"
#include "adapter/QZKFileCheck.h"

#include "adapter_test_util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <random>
#include <string>

namespace {

using vqadaptertest::ZeroEntry;

// Looks at every byte of the entry, padding included, so it holds only if the whole struct was
// cleared and not just its text fields.
bool AllZero(const QZKFileListEntry& entry)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(&entry);
    for (size_t i = 0; i < sizeof entry; ++i) {
        if (bytes[i] != 0)
            return false;
    }
    return true;
}

TEST(AdapterFileEntry, PathAndPasswordFitWholeOrAreRefused)
{
    // The limits count UTF-8 bytes, not characters, and keep one byte for the NUL: a path may have
    // 1023 bytes and a password 63. The two-byte letter reaches them with half as many characters,
    // so a check on QString::size() would let 512 of them through.
    struct Case {
        QString path;
        QString password;
        QZKEntryFill result;
    };
    const QString e = QString::fromUtf8("\xC3\xA9"); // two UTF-8 bytes
    const Case cases[] = {
        {QString(1023, 'p'), QString(), QZKEntryFill::Ok},
        {QString(1024, 'p'), QString(), QZKEntryFill::PathTooLong},
        {QString(1100, 'p'), QString(), QZKEntryFill::PathTooLong},
        {e.repeated(511), QString(), QZKEntryFill::Ok},           // 1022 bytes
        {e.repeated(512), QString(), QZKEntryFill::PathTooLong},  // 1024 bytes in 512 characters
        {QString(), QString(), QZKEntryFill::EmptyPath},
        {QStringLiteral("/r/a.mp4"), QString(63, 'w'), QZKEntryFill::Ok},
        {QStringLiteral("/r/a.mp4"), QString(64, 'w'), QZKEntryFill::PasswordTooLong},
        {QStringLiteral("/r/a.mp4"), e.repeated(32), QZKEntryFill::PasswordTooLong}, // 64 bytes
        {QStringLiteral("/r/a.mp4"), e.repeated(31), QZKEntryFill::Ok},
    };
    for (const Case& c : cases) {
        QZKFileListEntry entry;
        // A nonzero pattern stands in for old content, so any byte that the fill forgets to clear
        // is noticed.
        std::memset(&entry, 0x5A, sizeof entry);
        EXPECT_EQ(QZKFillFileEntry(entry, c.path, c.password), c.result)
            << c.path.toUtf8().size() << " / " << c.password.toUtf8().size();
        if (c.result == QZKEntryFill::Ok) {
            // Building the QByteArray reads up to the first NUL, so equality also proves that the
            // field is terminated at the right place.
            EXPECT_EQ(QByteArray(entry.path), c.path.toUtf8());
            EXPECT_EQ(QByteArray(entry.password), c.password.toUtf8());
            EXPECT_EQ(entry.beginTime, 0u) << "the rest of the entry is zero";
            EXPECT_EQ(entry.recordingIndex, 0);
        } else {
            // This also holds when only the password is too long: the path, though it fits, is
            // cleared as well, so a refused entry cannot be opened by mistake.
            EXPECT_TRUE(AllZero(entry)) << "nothing of a refused text is kept, not even a cut part";
        }
    }
}

TEST(AdapterFileEntry, OnlyTerminatedFieldsNamingRegularFilesAreUsable)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile file(dir.filePath("f.mp4"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    ASSERT_TRUE(QDir(dir.path()).mkdir("x.avi"));
    const QByteArray fifo = dir.filePath("p.avi").toUtf8();
    // Opening a FIFO for reading blocks until a writer comes, so the file type has to be found
    // without such an open.
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
    // The link is expected to be usable, which means that the check follows it and judges its
    // target.
    ASSERT_EQ(::symlink(file.fileName().toUtf8().constData(), dir.filePath("l.mp4").toUtf8().constData()), 0);

    QZKFileListEntry entry = ZeroEntry();
    struct Case {
        QString path;
        bool usable;
    };
    for (const Case& c : {Case{file.fileName(), true}, Case{dir.filePath("l.mp4"), true},
                          Case{dir.filePath("x.avi"), false}, Case{dir.filePath("p.avi"), false},
                          Case{QStringLiteral("/dev/zero"), false}, Case{dir.filePath("missing.mp4"), false}}) {
        // Filling succeeds even for the folder, the device and the missing file, because it looks
        // only at lengths. Whether the path names a regular file is a separate question, asked on
        // the next line.
        ASSERT_EQ(QZKFillFileEntry(entry, c.path), QZKEntryFill::Ok);
        EXPECT_EQ(QZKUsableEntry(entry), c.usable) << c.path.toStdString();
    }
    ASSERT_EQ(QZKFillFileEntry(entry, file.fileName(), QStringLiteral("pw")), QZKEntryFill::Ok);
    // The path is still good, so only the unterminated password can make the entry unusable.
    std::memset(entry.password, 'w', sizeof entry.password);
    EXPECT_FALSE(QZKUsableEntry(entry)) << "a password field without NUL";
    // Filling again restores a terminated password, so that the next failure can come only from
    // the path.
    ASSERT_EQ(QZKFillFileEntry(entry, file.fileName()), QZKEntryFill::Ok);
    std::memset(entry.path, 'p', sizeof entry.path);
    EXPECT_FALSE(QZKUsableEntry(entry)) << "a path field without NUL";
}

// ---- Bad input, each within a time limit ----

constexpr auto kTimeLimit = std::chrono::seconds(10);

// Each test gets a new fixture and so its own folder with fresh files. The tests loop over the
// same inputs and run each call through the time limit, so one blocking call is reported by name.
class AdapterBadInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        WriteBytes("empty.mp4", QByteArray());
        // The fixed seed gives the same noise in every run, so a failure can be repeated.
        std::mt19937 random(20);
        QByteArray noise(64 * 1024, '\0');
        for (char& c : noise)
            c = static_cast<char>(random());
        // The same bytes are stored under two suffixes, so that a reader chosen by name and one
        // chosen by content both meet them.
        WriteBytes("noise.avi", noise);
        WriteBytes("noise.vq", noise);
        ASSERT_TRUE(QDir(m_dir.path()).mkdir("x.avi"));
        m_fifo = m_dir.filePath("pipe.mp4");
        ASSERT_EQ(::mkfifo(m_fifo.toUtf8().constData(), 0600), 0);
    }
    void TearDown() override { QZKAdapterRelease(); }

    // ASSERT macros need a function returning void. A failure in here leaves only this helper, is
    // recorded, and does not stop SetUp from going on.
    void WriteBytes(const QString& name, const QByteArray& bytes)
    {
        QFile file(m_dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    // Runs the call on a worker within the time limit. A reader stuck on the FIFO is
    // freed by opening its other end, so that a failure does not hang the run.
    template <typename Call>
    void WithinTimeLimit(const std::string& what, Call call)
    {
        // The launch policy is needed: without it the call might be deferred, and then wait_for
        // would never report ready.
        auto done = std::async(std::launch::async, call);
        if (done.wait_for(kTimeLimit) != std::future_status::ready) {
            ADD_FAILURE() << what << " did not end within the time limit";
            // O_NONBLOCK keeps this open from blocking in turn: if no reader is waiting it simply
            // fails. If one is, the open succeeds and the close gives that reader an end of file.
            int fd = ::open(m_fifo.toUtf8().constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        }
        // Waits for the worker to end, so the locals that the call captured by reference stay
        // valid, and passes on any exception it threw.
        done.get();
    }

    // Every bad input of the list: name and raw path bytes (the long one has none that fit).
    std::vector<std::pair<std::string, QByteArray>> Inputs() const
    {
        // The last path is longer than 1100 bytes once the folder and suffix are added, so it
        // exceeds the 1024-byte field whatever the temporary folder is called.
        return {
            {"0-byte file", m_dir.filePath("empty.mp4").toUtf8()},
            {"random bytes (AVI name)", m_dir.filePath("noise.avi").toUtf8()},
            {"random bytes (private name)", m_dir.filePath("noise.vq").toUtf8()},
            {"/dev/zero", QByteArrayLiteral("/dev/zero")},
            {"FIFO", m_fifo.toUtf8()},
            {"folder named x.avi", m_dir.filePath("x.avi").toUtf8()},
            {"path of 1100 bytes", (m_dir.path() + "/" + QString(1100, 'l') + ".mp4").toUtf8()},
        };
    }

    QTemporaryDir m_dir;
    // Kept as a member because the time limit helper has to open this same FIFO to free a stuck
    // reader.
    QString m_fifo;
};

// Raw field fill as a careless caller might do: copies what fits, cut, without NUL.
template <size_t N>
void RawCopy(char (&field)[N], const QByteArray& bytes)
{
    // A source of at least N bytes fills the field to its last byte and leaves no terminator; a
    // shorter one keeps the zeros behind it. Taking the smaller of both sizes avoids reading past
    // the source as well as writing past the field.
    std::memset(field, 0, N);
    std::memcpy(field, bytes.constData(), std::min(N, static_cast<size_t>(bytes.size())));
}

TEST_F(AdapterBadInput, ListOpenRefusesOrFailsWithoutLockedFlag)
{
    for (const auto& input : Inputs()) {
        QZKFileListEntry entry = ZeroEntry();
        // For the long path this leaves an all-zero entry, so without the raw copy below the open
        // would only ever meet an empty path.
        const QZKEntryFill filled = QZKFillFileEntry(entry, QString::fromUtf8(input.second));
        EXPECT_EQ(filled, input.second.size() >= 1024 ? QZKEntryFill::PathTooLong : QZKEntryFill::Ok) << input.first;
        RawCopy(entry.path, input.second); // the adapter refuses what does not fit by itself, too
        WithinTimeLimit(input.first, [&] {
            PlayPreviewParam preview{nullptr, nullptr, 0x140};
            QZKLocalRecordPlayFileListParam list{};
            list.entries = &entry;
            list.count = 1;
            bool passwordNeeded = false;
            void* handle = QZKAdapterStartLocalFileListPlay(0, &preview, &list, &passwordNeeded, false);
            EXPECT_EQ(handle, nullptr) << input.first;
            EXPECT_EQ(list.playInstance, nullptr) << input.first;
            // A bad file must not look like a locked one, or the user would be asked for a
            // password that cannot help.
            EXPECT_FALSE(passwordNeeded) << input.first;
            // Only reached when the test has already failed; stopping the play keeps it from
            // running on into the next input.
            if (handle)
                QZKAdapterStopLocalPlayHandle(handle);
        });
    }
}

TEST_F(AdapterBadInput, SingleFileOpenRefusesOrFails)
{
    for (const auto& input : Inputs()) {
        WithinTimeLimit(input.first, [&] {
            PlayPreviewParam preview{nullptr, nullptr, 0x140};
            QZKLocalRecordPlayParam file{};
            // The field is filled without the helper that measures lengths, so the open has to
            // notice a missing terminator by itself.
            RawCopy(file.path, input.second);
            void* handle = QZKAdapterStartLocalPlayHandle(0, &preview, &file);
            EXPECT_EQ(handle, nullptr) << input.first;
            if (handle)
                QZKAdapterStopLocalPlayHandle(handle);
        });
    }
}

// The file information needs no instance: the play library's reader runs on the
// regular bad files; the others never reach it.
TEST_F(AdapterBadInput, FileInformationEndsInTime)
{
    // One handle serves all inputs. Each worker has ended before the next starts, so the adapter
    // is never used by two of them at once.
    auto handle = vqadaptertest::HandleWithAdapter(true);
    for (const auto& input : Inputs()) {
        WithinTimeLimit(input.first, [&] {
            VQPlayGetFileInfoParam info;
            std::memset(&info, 0, sizeof info);
            RawCopy(info.path, input.second);
            QZKAdapterGetFileInfo(handle.get(), &info);
            // Only the order of the times is required, not their values. A refused input leaves
            // both at zero, which passes as well.
            EXPECT_EQ(info.endTime < info.beginTime, false) << input.first;
        });
    }
}

TEST_F(AdapterBadInput, PictureAndConversionFromBadSourcesFail)
{
    auto handle = vqadaptertest::HandleWithAdapter(true);
    for (const auto& input : Inputs()) {
        WithinTimeLimit(input.first, [&] {
            ZKLocalRecordParamEx picture{};
            RawCopy(picture.targetPath, input.second);
            // The target is a writable place with a valid name, so a failure can only come from
            // the source.
            const QByteArray target = m_dir.filePath("pic.png").toUtf8();
            RawCopy(picture.secondName, target);
            EXPECT_NE(QZKAdapterCreatePicbylocalFile(&picture), 0) << input.first;

            QZKConvertParam convert{};
            convert.playInstance = reinterpret_cast<void*>(uintptr_t{1}); // refused before it is used
            RawCopy(convert.source, input.second);
            RawCopy(convert.target, m_dir.filePath("out.avi").toUtf8());
            // With a callback, a target and a non-NULL instance in place, the bad source is the
            // only reason left for a refusal.
            convert.callback = [](int, void*) { return 0; };
            // The made-up instance may go only to conversions refused at the source, so the empty
            // and noise files are skipped. The length is tested first because a source cut at the
            // field's end has no NUL, and the file check must not read it as a string.
            if (input.second.size() >= 1024 || !QZKIsRegularFile(convert.source)) {
                EXPECT_EQ(handle->adapter->PlayConvertFileStart(&convert), -1) << input.first;
            }
        });
    }
    // Checked after all the inputs, so an output file left by any one of them is caught.
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath("pic.png")));
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath("out.avi")));
}

} // namespace
