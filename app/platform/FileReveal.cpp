/*
 * Checks that the path names a regular file, then tries the file manager over D-Bus and, if that
 * fails, the default folder handler. Both ways go through the current launcher, which can be
 * swapped.
 */
#include "platform/FileReveal.h"

#include "log/PlayerLog.h"

#include <QDBusMessage>
#include <QDebug>
#include <QDesktopServices>
#include <QFileInfo>

namespace vqapp {

namespace {

const char kFileManagerService[] = "org.freedesktop.FileManager1";
const char kFileManagerPath[] = "/org/freedesktop/FileManager1";
const char kFileManagerInterface[] = "org.freedesktop.FileManager1";

RevealLauncher* g_launcher = nullptr;

RevealLauncher& launcher()
{
    if (g_launcher)
        return *g_launcher;
    // Built on first use, so this launcher does not ask for the session bus before a file is
    // revealed.
    static DesktopRevealLauncher desktop;
    return desktop;
}

} // namespace

DesktopRevealLauncher::DesktopRevealLauncher(const QDBusConnection& bus) : m_bus(bus) {}

bool DesktopRevealLauncher::showItems(const QStringList& fileUris)
{
    if (!m_bus.isConnected())
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(kFileManagerService, kFileManagerPath,
                                                       kFileManagerInterface, "ShowItems");
    call << fileUris << QString(); // no start-up notification id
    // Blocks the calling thread for up to five seconds; a timeout comes back as an error message,
    // so it also leads to the folder fallback.
    const QDBusMessage reply = m_bus.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        qCDebug(vqPlayerLog).noquote() << "ShowItems failed: " + reply.errorName();
        return false;
    }
    return true;
}

bool DesktopRevealLauncher::openFolder(const QUrl& folder)
{
    return QDesktopServices::openUrl(folder);
}

void SetRevealLauncher(RevealLauncher* launcher)
{
    // Just the pointer is kept, so the launcher must stay alive until it is replaced.
    g_launcher = launcher;
}

QString FileUri(const QString& path)
{
    return QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString(QUrl::FullyEncoded);
}

bool RevealFile(const QString& path)
{
    const QFileInfo info(path);
    if (path.isEmpty() || !info.isFile())
        return false;
    if (launcher().showItems({FileUri(path)}))
        return true;
    return launcher().openFolder(QUrl::fromLocalFile(info.absolutePath()));
}

} // namespace vqapp
