// Showing a file in the desktop's file manager. The file manager is asked over
// D-Bus (org.freedesktop.FileManager1.ShowItems with the file's URI) to open its
// folder with the file selected; without one, the folder is opened with the
// desktop's default handler. No shell is involved: the path travels as one URI.
#pragma once

#include <QDBusConnection>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace vqapp {

// The two ways of showing a file; tests put their own in place.
class RevealLauncher
{
public:
    virtual ~RevealLauncher() = default;
    // Asks the file manager to show these items (file URIs) selected; true
    // when it accepted the request.
    virtual bool showItems(const QStringList& fileUris) = 0;
    // Opens a folder with the desktop's default handler; true on success.
    virtual bool openFolder(const QUrl& folder) = 0;
};

class DesktopRevealLauncher : public RevealLauncher
{
public:
    static constexpr int kCallTimeoutMs = 5000;

    explicit DesktopRevealLauncher(const QDBusConnection& bus = QDBusConnection::sessionBus());
    bool showItems(const QStringList& fileUris) override;
    bool openFolder(const QUrl& folder) override;

private:
    QDBusConnection m_bus;
};

// Puts a launcher in place (not owned); nullptr restores the desktop one.
void SetRevealLauncher(RevealLauncher* launcher);

// The file's URI as the file manager takes it (percent-encoded "file://" URL of
// the absolute path).
QString FileUri(const QString& path);

// Shows an existing regular file in the file manager, or failing that opens its
// folder. Anything else (missing, a folder, a device) is not revealed. True when
// one of the two ways succeeded.
bool RevealFile(const QString& path);

} // namespace vqapp
