// The player's entry: one instance per user and executable; a later start hands
// the files named on its command line to the running instance and ends.
#include "log/PlayerLog.h"
#include "mainwindow/window_main.h"
#include "settings/ZKAppSettings.h"
#include "startup/PlayerStartup.h"
#include "startup/VQSingleApplication.h"

#include <QDebug>
#include <QFileInfo>
#include <QTextCodec>

#include <memory>

int main(int argc, char** argv)
{
    ApplyFfmpegLogLevel();
    std::unique_ptr<VQSingleApplication> app(new VQSingleApplication(argc, argv));
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    const QStringList openRequests = app->openRequestsFromArguments();
    if (app->isRunning()) {
        if (!openRequests.isEmpty() && !app->sendOpenRequests(openRequests))
            qWarning() << "the running instance did not take the files";
        return 0;
    }

    const QFileInfo executable(QCoreApplication::applicationFilePath());
    std::unique_ptr<PlayerStartup> startup(new PlayerStartup(executable.absolutePath(), executable.completeBaseName()));
    startup->initialise(*app);

    std::unique_ptr<window_main> window(new window_main(nullptr));
    PlayerStartup::ApplyWindowFlag(window.get(), ZKAppSettings::instance()->m_windowFlag.value());
    window->InitFiles();
    window->show();
    QObject::connect(app.get(), &VQSingleApplication::messageReceived, window.get(), &window_main::handleMessage);
    // This start's own files are opened as if the system had sent them.
    QMetaObject::invokeMethod(
        app.get(), [&app, openRequests] { app->deliverOpenRequests(openRequests); }, Qt::QueuedConnection);

    const int result = app->exec();
    startup->shutDown(result);
    window.reset();
    startup.reset();
    app.reset();
    return 0;
}
