// The single-instance channel in one process: one primary per name, the wire form
// and its checks, hand-over of paths from a sender thread, and what the running
// instance passes on.
#include "app_test_util.h"
#include "startup/SingleInstanceChannel.h"
#include "startup/VQSingleApplication.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileOpenEvent>
#include <QFileInfo>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtEndian>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

namespace {

// Keeps the channel's files in a folder of the test's own.
class SingleInstanceTest : public ::testing::Test
{
protected:
    // Points the channel at this case's own folder. A channel must be created after this has run,
    // or its socket would land in the user's real runtime folder and could meet a running player.
    void SetUp() override
    {
        ASSERT_TRUE(m_runtime.isValid());
        m_oldRuntime = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", m_runtime.path().toLocal8Bit());
    }
    // Runs before the fixture's members are destroyed, so the variable no longer names the folder
    // when m_runtime deletes it.
    void TearDown() override { qputenv("XDG_RUNTIME_DIR", m_oldRuntime); }

    // Runs the event loop until the future is ready or the time is up.
    template <typename T>
    T Await(std::future<T>& done, int ms = 10000)
    {
        // The primary lives in this thread and can only answer while events are processed here.
        // Blocking on the future straight away would leave the sender waiting until its own time
        // limit, so the loop polls with a zero wait and handles events in between.
        QElapsedTimer timer;
        timer.start();
        while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready && timer.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // After the loop no more events are handled; this only gives a sender that is already
        // finishing some time to return. get() then blocks without a limit and empties the future,
        // so a future can be awaited once.
        EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        return done.get();
    }

    // Googletest builds a new fixture object for each case, so names used in one case leave no
    // files behind for the next.
    QTemporaryDir m_runtime;
    QByteArray m_oldRuntime;
};

TEST_F(SingleInstanceTest, OnePrimaryPerNameAndUserOnlySocket)
{
    SingleInstanceChannel first("vqtest-one");
    SingleInstanceChannel second("vqtest-one");
    SingleInstanceChannel other("vqtest-other");
    EXPECT_TRUE(first.becomePrimary());
    // Refused because first still holds the same name. Both objects live in one process, so the
    // exclusion has to work between objects and not just between processes.
    EXPECT_FALSE(second.becomePrimary());
    EXPECT_TRUE(other.becomePrimary());
    EXPECT_TRUE(first.socketPath().startsWith(m_runtime.path() + "/"));
    struct stat st {};
    ASSERT_EQ(::stat(first.socketPath().toLocal8Bit().constData(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // 077 covers the group and other bits: a mode of 0600 gives 0 and passes, while 0660 leaves
    // 060 and fails.
    EXPECT_EQ(st.st_mode & 077, 0u) << "only the user may connect";
}

TEST_F(SingleInstanceTest, WithoutRuntimeFolderAPrivateTemporaryFolderOrNoChannel)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QByteArray oldTmp = qgetenv("TMPDIR");
    // TearDown puts this variable back; TMPDIR is not covered by the fixture and is restored at
    // the end of the case.
    qunsetenv("XDG_RUNTIME_DIR");
    qputenv("TMPDIR", tmp.path().toLocal8Bit());
    // The user id is part of the name, for example vqplayer-runtime-1000 for user 1000, so users
    // sharing one temporary folder get separate ones.
    const QString own = tmp.path() + "/vqplayer-runtime-" + QString::number(::getuid());
    {
        // The call also creates the folder: nothing here made it before, and the stat below finds
        // it.
        EXPECT_EQ(SingleInstanceChannel::RuntimeFolder(), own);
        struct stat st {};
        ASSERT_EQ(::stat(own.toLocal8Bit().constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // These two end with the inner block, before the folder's mode is changed. The later check
        // for an empty folder therefore also shows that they left no files behind.
        SingleInstanceChannel first("vqtest-tmp");
        SingleInstanceChannel second("vqtest-tmp");
        EXPECT_TRUE(first.becomePrimary());
        EXPECT_FALSE(second.becomePrimary());
    }
    // A folder others may enter is not used: each start runs on its own.
    ASSERT_EQ(::chmod(own.toLocal8Bit().constData(), 0777), 0);
    // An empty string is how the function reports that there is no usable folder.
    EXPECT_TRUE(SingleInstanceChannel::RuntimeFolder().isEmpty());
    SingleInstanceChannel first("vqtest-open");
    SingleInstanceChannel second("vqtest-open");
    // Without a folder both channels report themselves primary, so a true result does not prove
    // that others can reach this instance. Sending fails as there is no socket to reach.
    EXPECT_TRUE(first.becomePrimary());
    EXPECT_TRUE(second.becomePrimary());
    EXPECT_FALSE(second.send({"/r/a.mp4"}, 200));
    // QDir::System is needed because a plain listing leaves out sockets and would look empty even
    // with one present.
    EXPECT_TRUE(QDir(own).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).isEmpty());
    // A null value means that the variable was not set at all, which differs from one set to an
    // empty text; only the first is undone by unsetting.
    if (oldTmp.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", oldTmp);
}

TEST_F(SingleInstanceTest, NamesDifferByExecutable)
{
    EXPECT_EQ(SingleInstanceChannel::NameFor("/opt/a/VQPlayer"), SingleInstanceChannel::NameFor("/opt/a/VQPlayer"));
    // The file name is the same and only the folder differs, so the name has to depend on the
    // whole path.
    EXPECT_NE(SingleInstanceChannel::NameFor("/opt/a/VQPlayer"), SingleInstanceChannel::NameFor("/opt/b/VQPlayer"));
    EXPECT_TRUE(SingleInstanceChannel::NameFor("/opt/a/VQPlayer").startsWith("vqplayer-"));
}

TEST_F(SingleInstanceTest, WireFormRoundTripAndBrokenBodies)
{
    // Each entry tests the framing: multi-byte UTF-8, a newline inside a path, which rules out
    // splitting at line ends, and an empty entry, which must not vanish from the list.
    const QStringList paths = {"/r/a.mp4", QString::fromUtf8("/r/\xE5\xBD\x95 x\ny.avi"), QString()};
    const QByteArray message = SingleInstanceChannel::Encode(paths);
    // The first four bytes hold the length of what follows, high byte first: a message of 30 bytes
    // starts with 26. DecodeBody takes the part after them, hence mid(4).
    ASSERT_EQ(qFromBigEndian<quint32>(reinterpret_cast<const uchar*>(message.constData())),
              static_cast<quint32>(message.size() - 4));
    QStringList decoded;
    ASSERT_TRUE(SingleInstanceChannel::DecodeBody(message.mid(4), decoded));
    EXPECT_EQ(decoded, paths);

    const QByteArray body = message.mid(4);
    struct Case {
        const char* what;
        QByteArray body;
    };
    // The first body claims 9 bytes where the path has 8, and the second has two of the four
    // length bytes. The third claims 4294967295, which would become -1 in a signed 32-bit number.
    // The last is a valid body with one byte too many.
    const Case broken[] = {
        {"length beyond the body", QByteArray::fromHex("00000009") + "/r/a.mp4"},
        {"length field cut", QByteArray::fromHex("0000")},
        {"huge length", QByteArray::fromHex("ffffffff") + "x"},
        {"trailing bytes", body + "\x01"},
    };
    for (const Case& c : broken)
        EXPECT_FALSE(SingleInstanceChannel::DecodeBody(c.body, decoded)) << c.what;
}

TEST_F(SingleInstanceTest, PathsHandedOverFromAnotherThreadArriveInOrder)
{
    SingleInstanceChannel primary("vqtest-hand");
    ASSERT_TRUE(primary.becomePrimary());
    QSignalSpy received(&primary, &SingleInstanceChannel::pathsReceived);
    const QStringList paths = {"/r/b.avi", "/r/a.mp4"};
    // The secondary is created inside the sender thread, so it belongs to the thread that uses it.
    // It tries to become primary first, and sends only if that is refused.
    auto sent = std::async(std::launch::async, [&] {
        SingleInstanceChannel secondary("vqtest-hand");
        return !secondary.becomePrimary() && secondary.send(paths, 5000);
    });
    EXPECT_TRUE(Await(sent));
    // The whole list travels in one signal. The paths are not in alphabetical order, so a sorted
    // result would fail.
    ASSERT_EQ(received.count(), 1);
    EXPECT_EQ(received.at(0).at(0).toStringList(), paths);
}

TEST_F(SingleInstanceTest, SenderWithoutRunningInstanceGivesUpInTime)
{
    SingleInstanceChannel lonely("vqtest-nobody");
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(lonely.send({"/r/a.mp4"}, 300));
    // Ten times the limit of 300 ms, to leave room for a slow machine while still catching a send
    // that hangs.
    EXPECT_LT(timer.elapsed(), 3000);
}

TEST_F(SingleInstanceTest, MalformedOrOversizedMessagesAreDroppedUnanswered)
{
    SingleInstanceChannel primary("vqtest-bad");
    ASSERT_TRUE(primary.becomePrimary());
    QSignalSpy received(&primary, &SingleInstanceChannel::pathsReceived);
    // The prefix announces 2147483647 bytes and only 64 follow.
    const QByteArray oversize = QByteArray::fromHex("7fffffff") + QByteArray(64, 'x');
    // Here the outer length is right, 4 + 2 = 6 bytes, but the entry inside claims 9 bytes with 2
    // left, so the fault shows only when the body is decoded.
    const QByteArray badBody = QByteArray::fromHex("00000006") + QByteArray::fromHex("00000009") + "ab";
    // The second round also proves that the primary still accepts connections after the first bad
    // message: otherwise the answer would be "no connection", which is not empty.
    for (const QByteArray& bytes : {oversize, badBody}) {
        const QString path = primary.socketPath();
        auto answered = std::async(std::launch::async, [path, bytes] {
            // A bare socket is used since send() would put the paths into the proper form.
            QLocalSocket socket;
            socket.connectToServer(path);
            if (!socket.waitForConnected(2000))
                return QByteArray("no connection");
            socket.write(bytes);
            socket.waitForBytesWritten(2000);
            socket.waitForReadyRead(2000);
            return socket.readAll();
        });
        EXPECT_TRUE(Await(answered).isEmpty()) << "no receipt for a message that was not taken";
    }
    EXPECT_EQ(received.count(), 0);
}

TEST_F(SingleInstanceTest, RunningInstancePassesOnOnlyRegularFiles)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    vqapptest::WriteFile(dir.filePath("a.mp4"), "x");
    // A pipe with a media file's extension: the name alone looks acceptable, and opening it for
    // reading would block until a writer came.
    const QString fifo = dir.filePath("p.mp4");
    ASSERT_EQ(::mkfifo(fifo.toUtf8().constData(), 0600), 0);
    // The cast succeeds only when the program's main created a VQSingleApplication; a plain
    // application object gives null here.
    auto* app = qobject_cast<VQSingleApplication*>(QCoreApplication::instance());
    ASSERT_NE(app, nullptr);
    QSignalSpy messages(app, &VQSingleApplication::messageReceived);
    app->deliverOpenRequests({dir.filePath("a.mp4"), "/dev/zero", fifo, dir.path(), dir.filePath("missing.mp4"),
                              "relative.mp4", dir.filePath("a.mp4")});
    // Of seven entries only a.mp4 passes, and it passes twice: repeated paths are not merged at
    // this stage. The device, the pipe, the folder, the missing file and the relative path are
    // dropped.
    ASSERT_EQ(messages.count(), 2);
    EXPECT_EQ(messages.at(0).at(0).toString(), dir.filePath("a.mp4"));

    // The system's file-open event arrives the same way.
    QFileOpenEvent open(dir.filePath("a.mp4"));
    EXPECT_TRUE(QCoreApplication::sendEvent(app, &open));
    QFileOpenEvent device(QStringLiteral("/dev/zero"));
    // The event counts as handled even though its path is refused, so the count below rises by one
    // for the two events.
    EXPECT_TRUE(QCoreApplication::sendEvent(app, &device));
    ASSERT_EQ(messages.count(), 3);
    EXPECT_EQ(messages.at(2).at(0).toString(), dir.filePath("a.mp4"));
}

} // namespace
