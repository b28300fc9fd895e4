// The application object: a Qt widgets application that is the only running
// instance of its executable for the user. Files to open reach it as the
// messageReceived signal: from the system's file-open event, from the files a
// later start hands over, and from this start's own command line.
#pragma once

#include "startup/SingleInstanceChannel.h"

#include <QApplication>
#include <QString>
#include <QStringList>

class VQSingleApplication : public QApplication
{
    Q_OBJECT
public:
    // How long a later start tries to hand its files over.
    static constexpr int kHandOverTimeoutMs = 3000;

    // Takes the instance lock when no other instance holds it.
    VQSingleApplication(int& argc, char** argv);

    // True when another instance was running at construction.
    bool isRunning() const { return !m_channel.isPrimary(); }

    // The files named on the command line (every argument after the program's),
    // as absolute paths.
    QStringList openRequestsFromArguments() const;

    // In a later start: hands the paths to the running instance; true once it
    // confirmed receipt. Nothing is sent for an empty list.
    bool sendOpenRequests(const QStringList& paths, int timeoutMs = kHandOverTimeoutMs);

    // In the running instance: emits messageReceived for each path that names a
    // regular file (folders, devices and FIFOs are never opened from here).
    void deliverOpenRequests(const QStringList& paths);

    // A file-open event (type 116) becomes messageReceived with its file path.
    bool event(QEvent* event) override;

signals:
    void messageReceived(const QString& path);

private:
    SingleInstanceChannel m_channel;
};
