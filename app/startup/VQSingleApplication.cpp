/*
 * Ties the channel to the application object: the constructor settles whether this start is
 * primary, and handed-over paths and file-open events both pass through the file check in
 * deliverOpenRequests before messageReceived is emitted.
 */
#include "startup/VQSingleApplication.h"

#include <QFileInfo>
#include <QFileOpenEvent>

// The QApplication base is built before m_channel, as applicationFilePath needs an application
// object.
VQSingleApplication::VQSingleApplication(int& argc, char** argv)
    : QApplication(argc, argv), m_channel(SingleInstanceChannel::NameFor(QCoreApplication::applicationFilePath()))
{
    m_channel.becomePrimary();
    connect(&m_channel, &SingleInstanceChannel::pathsReceived, this, &VQSingleApplication::deliverOpenRequests);
}

QStringList VQSingleApplication::openRequestsFromArguments() const
{
    QStringList paths;
    const QStringList args = arguments();
    for (int i = 1; i < args.size(); ++i) {
        // Made absolute here because the running instance may have another working directory, and
        // deliverOpenRequests drops relative paths.
        if (!args.at(i).isEmpty())
            paths.append(QFileInfo(args.at(i)).absoluteFilePath());
    }
    return paths;
}

bool VQSingleApplication::sendOpenRequests(const QStringList& paths, int timeoutMs)
{
    if (paths.isEmpty() || m_channel.isPrimary())
        return false;
    return m_channel.send(paths, timeoutMs);
}

void VQSingleApplication::deliverOpenRequests(const QStringList& paths)
{
    for (const QString& path : paths) {
        if (QFileInfo(path).isAbsolute() && QFileInfo(path).isFile())
            emit messageReceived(path);
    }
}

bool VQSingleApplication::event(QEvent* event)
{
    if (event->type() == QEvent::FileOpen) {
        deliverOpenRequests({static_cast<QFileOpenEvent*>(event)->file()});
        return true;
    }
    return QApplication::event(event);
}
