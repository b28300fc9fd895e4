/*
 * Checks that revealing a file hands its path to the desktop as one encoded file URI, or opens the
 * containing folder when no file manager takes the request. The first tests run against a fake
 * launcher that records what it was asked to show or open. The last two install the real desktop
 * launcher, connected to a message bus started just for the test. The installed launcher is
 * process-wide state, so those tests put nullptr back before their local launcher goes out of
 * scope.
 */
#include "app_test_util.h"
#include "fake_reveal_launcher.h"
#include "platform/FileReveal.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <sys/stat.h>

using vqapptest::FakeRevealLauncher;
using vqapptest::WriteFile;

namespace {

// File names that a command line would split, quote or take for options.
const char* const kTrickyNames[] = {
    "plain.png",
    "with space.png",
    "double\"quote.png",
    "single'quote.png",
    "-rf leading dash.png",
    "<\"angle.png",
    "semi;colon $(touch x) `y` &.png",
    "uml\xc3\xa4ut \xe2\x82\xac.png",
};

// Googletest builds a new fixture object for each test, so each starts with its own empty
// temporary folder, which is removed with the fixture.
class RevealTest : public ::testing::Test
{
protected:
    // The name is decoded as UTF-8 because the literals spell their non-ASCII letters as UTF-8
    // bytes. The file has to be really created: RevealFile refuses a path that does not exist.
    QString MakeFile(const char* name)
    {
        const QString path = m_dir.filePath(QString::fromUtf8(name));
        WriteFile(path, "png");
        return path;
    }
    QTemporaryDir m_dir;
};

TEST_F(RevealTest, PathTravelsAsOneUri)
{
    FakeRevealLauncher fake;
    for (const char* name : kTrickyNames) {
        SCOPED_TRACE(name);
        const QString path = MakeFile(name);
        // The fake outlives the loop, so without this the count of 1 below would fail from the
        // second name on.
        fake.shown.clear();
        EXPECT_TRUE(vqapp::RevealFile(path));
        // ASSERT rather than EXPECT, as the lines after it index the list.
        ASSERT_EQ(fake.shown.size(), 1);
        ASSERT_EQ(fake.shown[0].size(), 1);
        const QString uri = fake.shown[0][0];
        EXPECT_TRUE(uri.startsWith("file:///"));
        // Decoding must give back the exact path: "with space.png" travels as "with%20space.png"
        // and returns with its blank.
        EXPECT_EQ(QUrl(uri).toLocalFile(), path);
        // Fully encoded: no blank, quote or angle bracket that a receiver could
        // split on or take for markup.
        for (QChar c : QString(" \"<>`"))
            EXPECT_FALSE(uri.contains(c)) << uri.toStdString();
        // Never cleared in the loop, so this also covers the names before.
        EXPECT_TRUE(fake.folders.isEmpty());
    }
}

TEST_F(RevealTest, FolderOpensWhenNoFileManagerAnswers)
{
    FakeRevealLauncher fake;
    fake.fileManagerAnswers = false;
    const QString path = MakeFile("with space.png");
    EXPECT_TRUE(vqapp::RevealFile(path));
    // The refused request is still recorded, which shows that the file manager is asked before the
    // folder is opened.
    ASSERT_EQ(fake.shown.size(), 1);
    ASSERT_EQ(fake.folders.size(), 1);
    // The fallback opens the folder that holds the file, not the file itself.
    EXPECT_EQ(fake.folders[0].toLocalFile(), m_dir.path());
}

TEST_F(RevealTest, OnlyExistingRegularFilesAreRevealed)
{
    FakeRevealLauncher fake;
    // A FIFO exists and is no folder, so a test for those two things alone would let it through.
    const QString fifo = m_dir.filePath("pipe");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // In order: a missing file, a folder, a FIFO, an empty path and a relative name expected not
    // to exist in the working directory.
    for (const QString& path : {m_dir.filePath("missing.png"), m_dir.path(), fifo, QString(), QString("dir is Empty")})
        EXPECT_FALSE(vqapp::RevealFile(path)) << path.toStdString();
    EXPECT_TRUE(fake.shown.isEmpty());
    EXPECT_TRUE(fake.folders.isEmpty());
}

// The real desktop launcher against a private message bus, with a stand-in
// file manager on its own connection.
class FileManagerStandIn : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QStringList received;
    QString startupId;
public slots:
    // Exported on the bus through ExportAllSlots, so the slot's name and argument types form the
    // D-Bus method that the launcher calls.
    void ShowItems(const QStringList& uris, const QString& id)
    {
        received = uris;
        startupId = id;
    }
};

class FolderHandler : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened.append(url); }
};

// Runs a dbus-daemon for as long as the object lives. The constructor reports failure only through
// an empty address, so a test has to check that before connecting.
class PrivateBus
{
public:
    PrivateBus()
    {
        const QString daemon = QStandardPaths::findExecutable("dbus-daemon");
        if (daemon.isEmpty())
            return;
        m_process.setProgram(daemon);
        // With --nofork the daemon stays the process that m_process controls, so the kill in the
        // destructor really ends it. The address is printed on standard output, where it is read
        // below.
        m_process.setArguments({"--session", "--nofork", "--nopidfile", "--print-address=1"});
        m_process.start();
        if (!m_process.waitForStarted(5000))
            return;
        QElapsedTimer timer;
        timer.start();
        // Waits in steps of at most 100 ms, for about 5 seconds in total. If nothing was printed
        // by then, readLine gives nothing and the address stays empty.
        while (!m_process.canReadLine() && timer.elapsed() < 5000)
            m_process.waitForReadyRead(100);
        address = QString::fromUtf8(m_process.readLine()).trimmed();
    }
    ~PrivateBus()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    QString address;

private:
    QProcess m_process;
};

TEST_F(RevealTest, DesktopLauncherAsksTheFileManagerOverDBus)
{
    PrivateBus bus;
    ASSERT_FALSE(bus.address.isEmpty()) << "dbus-daemon did not start";
    // One connection plays the application and the other the file manager. Connection names are
    // shared by the whole process, so each test uses its own and disconnects them at its end.
    QDBusConnection client = QDBusConnection::connectToBus(bus.address, "reveal-client");
    QDBusConnection server = QDBusConnection::connectToBus(bus.address, "reveal-server");
    ASSERT_TRUE(client.isConnected());
    ASSERT_TRUE(server.isConnected());

    // No file manager on the bus: the launcher reports failure at once.
    vqapp::DesktopRevealLauncher launcher(client);
    const QString path = MakeFile("<\"angle with space.png");
    EXPECT_FALSE(launcher.showItems({vqapp::FileUri(path)}));

    // The stand-in answers on its own thread, as a separate process would.
    QThread thread;
    FileManagerStandIn standIn;
    // The slot runs in the thread the object belongs to. Left on the main thread, it could not
    // answer while that thread is blocked inside RevealFile.
    standIn.moveToThread(&thread);
    thread.start();
    ASSERT_TRUE(server.registerObject("/org/freedesktop/FileManager1", &standIn, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(server.registerService("org.freedesktop.FileManager1")) << server.lastError().message().toStdString();

    vqapp::SetRevealLauncher(&launcher);
    EXPECT_TRUE(vqapp::RevealFile(path));
    vqapp::SetRevealLauncher(nullptr);
    thread.quit();
    thread.wait();
    ASSERT_EQ(standIn.received.size(), 1);
    EXPECT_EQ(QUrl(standIn.received[0]).toLocalFile(), path);
    EXPECT_EQ(standIn.startupId, QString());

    server.unregisterService("org.freedesktop.FileManager1");
    QDBusConnection::disconnectFromBus("reveal-server");
    QDBusConnection::disconnectFromBus("reveal-client");
}

TEST_F(RevealTest, DesktopLauncherFallsBackToTheFolder)
{
    PrivateBus bus;
    ASSERT_FALSE(bus.address.isEmpty()) << "dbus-daemon did not start";
    QDBusConnection client = QDBusConnection::connectToBus(bus.address, "fallback-client");
    FolderHandler handler;
    // Takes over "file" URLs for this process, so the fallback ends in the handler and no real
    // folder window opens. Nobody registers a file manager on this bus, so the launcher has to
    // take that way.
    QDesktopServices::setUrlHandler("file", &handler, "open");
    vqapp::DesktopRevealLauncher launcher(client);
    vqapp::SetRevealLauncher(&launcher);
    const QString path = MakeFile("-rf leading dash.png");
    EXPECT_TRUE(vqapp::RevealFile(path));
    vqapp::SetRevealLauncher(nullptr);
    // Done before the ASSERT below, which returns from the test at once on failure and would leave
    // the process-wide handler set.
    QDesktopServices::unsetUrlHandler("file");
    ASSERT_EQ(handler.opened.size(), 1);
    EXPECT_EQ(handler.opened[0].toLocalFile(), m_dir.path());
    QDBusConnection::disconnectFromBus("fallback-client");
}

} // namespace

#include "reveal_test.moc"
