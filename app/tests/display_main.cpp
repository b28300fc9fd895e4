// Test entry for widgets on a real X display. The tests move the pointer, so each
// run gets an X server of its own (Xvfb) and parallel tests cannot disturb it;
// without Xvfb the display given in DISPLAY is used.
//
// The server ends with the test process, not before it: the play library keeps its
// own X connection to the end of the process, and a server that went away first
// would make Xlib or Qt end the process from another thread while it exits.
#include "child_process.h"

#include <QApplication>
#include <QLoggingCategory>
#include <QByteArray>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>


namespace {

// Starts Xvfb on a free display and returns its name (":N"), or empty.
QByteArray StartOwnDisplay(QProcess& server)
{
    const QString xvfb = QStandardPaths::findExecutable("Xvfb");
    if (xvfb.isEmpty())
        return QByteArray();
    server.setProgram(xvfb);
    server.setArguments({"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
    server.setProcessChannelMode(QProcess::SeparateChannels);
    server.start();
    if (!server.waitForStarted(5000))
        return QByteArray();
    for (int i = 0; i < 100 && !server.canReadLine(); ++i)
        server.waitForReadyRead(100);
    const QByteArray number = server.readLine().trimmed();
    if (number.isEmpty()) {
        server.kill();
        server.waitForFinished(2000);
        return QByteArray();
    }
    return ":" + number;
}

} // namespace

int main(int argc, char** argv)
{
    // Never destroyed: destroying it would stop the server before the process ends.
    auto* server = new vqapptest::ChildProcess;
    const QByteArray display = StartOwnDisplay(*server);
    if (!display.isEmpty())
        qputenv("DISPLAY", display);
    qputenv("QT_QPA_PLATFORM", "xcb");
    int result = 1;
    {
        QApplication app(argc, argv);
        // The player's own debug lines, which cases read through a message handler.
        QLoggingCategory::setFilterRules("vqplayer.debug=true");
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    return result;
}
