// One running instance per user and executable. The first start takes a lock file
// and listens on a local socket beside it; a later start finds the lock held,
// hands its open requests (file paths) over the socket and ends. Both files lie in
// the user's runtime folder ($XDG_RUNTIME_DIR, else a private folder of the user's
// in the temporary folder), named after the user and the executable's path.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QLocalServer;
class QLocalSocket;

class SingleInstanceChannel : public QObject
{
    Q_OBJECT
public:
    // Most bytes one hand-over may carry; a longer one is refused.
    static constexpr quint32 kMaxMessageBytes = 1024 * 1024;
    // How long a connected sender may take to deliver its message.
    static constexpr int kReceiveTimeoutMs = 5000;

    // `name` tells instances of one program apart from others (see NameFor).
    explicit SingleInstanceChannel(const QString& name, QObject* parent = nullptr);
    ~SingleInstanceChannel() override;

    // The channel name of an executable for the current user.
    static QString NameFor(const QString& executablePath);
    // The folder the lock and the socket lie in; empty when no private folder can
    // be had (then every start runs on its own and nothing is handed over).
    static QString RuntimeFolder();

    // Takes the lock and listens; false when another instance holds the lock.
    bool becomePrimary();
    bool isPrimary() const { return m_primary; }

    // Hands the paths to the running instance; true once it confirmed receipt.
    // Waits at most `timeoutMs` in all (the running instance may still be starting).
    bool send(const QStringList& paths, int timeoutMs);

    QString socketPath() const;

    // The wire form: for each path its UTF-8 length (32 bits, big-endian) and bytes,
    // the whole preceded by its own length.
    static QByteArray Encode(const QStringList& paths);
    // The paths of a message body (without the leading length); false for a body
    // whose lengths do not add up.
    static bool DecodeBody(const QByteArray& body, QStringList& paths);

signals:
    // The paths one later start handed over, in its order.
    void pathsReceived(const QStringList& paths);

private:
    void onNewConnection();
    void onReadyRead(QLocalSocket* socket);

    QString m_name;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer* m_server = nullptr;
    QHash<QLocalSocket*, QByteArray> m_pending;
    bool m_primary = false;
};
