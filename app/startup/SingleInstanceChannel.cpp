/*
 * Implements both ends of the hand-over between two starts. In the primary instance, becomePrimary
 * takes the lock before it touches the socket; onNewConnection then gives each connection a buffer
 * in m_pending, and onReadyRead fills it until one whole message is there, answers with one byte
 * and emits pathsReceived. A later start uses send, which encodes the paths and blocks until that
 * byte arrives. Removing a connection's entry from m_pending marks it as finished, so later bytes
 * on it are ignored.
 */
#include "startup/SingleInstanceChannel.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kAck = 'k';
constexpr int kConnectRetryMs = 50;

quint32 ReadBigEndian32(const char* p)
{
    return qFromBigEndian<quint32>(reinterpret_cast<const uchar*>(p));
}

void AppendBigEndian32(QByteArray& out, quint32 value)
{
    uchar bytes[4];
    qToBigEndian(value, bytes);
    out.append(reinterpret_cast<const char*>(bytes), 4);
}

} // namespace

SingleInstanceChannel::SingleInstanceChannel(const QString& name, QObject* parent) : QObject(parent), m_name(name) {}

SingleInstanceChannel::~SingleInstanceChannel()
{
    // Closing the server removes its socket file, so it comes before the unlock: in the other
    // order a new start could take the lock, create its own socket and lose it here.
    if (m_server)
        m_server->close();
    if (m_lock)
        m_lock->unlock();
}

QString SingleInstanceChannel::NameFor(const QString& executablePath)
{
    // The zero byte cannot occur in the number or in a path, so different pairs never join into
    // the same key.
    const QByteArray key = QByteArray::number(static_cast<qulonglong>(::getuid())) + '\0' +
                           QFileInfo(executablePath).absoluteFilePath().toUtf8();
    const QByteArray hash = QCryptographicHash::hash(key, QCryptographicHash::Sha1).toHex().left(20);
    return QStringLiteral("vqplayer-") + QString::fromLatin1(hash);
}

QString SingleInstanceChannel::RuntimeFolder()
{
    const QString runtime = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
    if (!runtime.isEmpty() && QFileInfo(runtime).isDir())
        return runtime;
    // A folder of the user's own in the shared temporary folder: created private,
    // and used only while it is a real folder that the user alone may enter, so
    // that nobody else can hold the lock or listen in place of the running instance.
    const QString own = QDir::tempPath() + "/vqplayer-runtime-" + QString::number(::getuid());
    const QByteArray path = QFile::encodeName(own);
    ::mkdir(path.constData(), 0700);
    struct stat st {};
    // lstat decides whether the folder may be used, whether mkdir made it or found it there, and
    // it does not follow a symbolic link. The mask 077 covers the group and other bits: mode 0700
    // passes, while 0750 leaves 050 and gives an empty string.
    if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 077) != 0)
        return QString();
    return own;
}

QString SingleInstanceChannel::socketPath() const
{
    return RuntimeFolder() + "/" + m_name + ".socket";
}

bool SingleInstanceChannel::becomePrimary()
{
    if (m_primary)
        return true;
    if (RuntimeFolder().isEmpty()) {
        qWarning() << "single instance: no private runtime folder; running without the instance check";
        // Primary without lock or server: both pointers stay null, which the destructor allows
        // for.
        m_primary = true;
        return true;
    }
    m_lock.reset(new QLockFile(RuntimeFolder() + "/" + m_name + ".lock"));
    // Only a lock whose process has ended is taken over, however old it is.
    m_lock->setStaleLockTime(0);
    if (!m_lock->tryLock(0)) {
        m_lock.reset();
        return false;
    }
    m_primary = true;
    // The lock is ours, so a socket file left there belongs to an ended instance.
    QLocalServer::removeServer(socketPath());
    m_server = new QLocalServer(this);
    // Must come before listen, which applies the access rights when it creates the socket.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstanceChannel::onNewConnection);
    // A failed listen is only logged: the instance keeps the lock and stays primary, and a later
    // start's send gives up when its time is over.
    if (!m_server->listen(socketPath()))
        qWarning().noquote() << "single instance: cannot listen on" << socketPath() << m_server->errorString();
    return true;
}

void SingleInstanceChannel::onNewConnection()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        m_pending.insert(socket, QByteArray());
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
            m_pending.remove(socket);
            // deleteLater, since this handler runs inside a signal of the very socket it disposes
            // of.
            socket->deleteLater();
        });
        // A sender that never finishes is dropped.
        QTimer::singleShot(kReceiveTimeoutMs, socket, [socket] { socket->abort(); });
        // Bytes that arrived before readyRead was connected may raise no further signal, so they
        // are fetched here; with none waiting the call returns at once.
        onReadyRead(socket);
    }
}

void SingleInstanceChannel::onReadyRead(QLocalSocket* socket)
{
    auto it = m_pending.find(socket);
    if (it == m_pending.end())
        return;
    QByteArray& buffer = it.value();
    const qint64 available = socket->bytesAvailable();
    if (available <= 0)
        return;
    // Never hold more than one whole message.
    if (static_cast<quint64>(buffer.size()) + static_cast<quint64>(available) > 4ull + kMaxMessageBytes) {
        // The entry is erased before abort, because abort emits disconnected at once and that
        // handler also removes the entry, which would leave the iterator dangling.
        m_pending.erase(it);
        socket->abort();
        return;
    }
    buffer.append(socket->readAll());
    // A stream may split the message anywhere, even inside the length, so the bytes stay in the
    // buffer until the next readyRead.
    if (buffer.size() < 4)
        return;
    const quint32 length = ReadBigEndian32(buffer.constData());
    if (length > kMaxMessageBytes) {
        m_pending.erase(it);
        socket->abort();
        return;
    }
    if (static_cast<quint64>(buffer.size()) < 4ull + length)
        return;
    QStringList paths;
    // The total must match exactly: with a length of 10, 14 bytes are decoded and 15 are refused.
    // The buffer lives in the entry, so it must not be used after the erase below.
    const bool ok = static_cast<quint64>(buffer.size()) == 4ull + length && DecodeBody(buffer.mid(4), paths);
    m_pending.erase(it);
    if (!ok) {
        socket->abort();
        return;
    }
    // The answer goes out before the signal, so the sender does not wait while the receivers
    // handle the paths.
    socket->write(&kAck, 1);
    socket->flush();
    socket->disconnectFromServer();
    emit pathsReceived(paths);
}

// The single path "/a" gives the body 00 00 00 02 2F 61 and the message 00 00 00 06 followed by
// it, ten bytes in all. An empty list gives four zero bytes.
QByteArray SingleInstanceChannel::Encode(const QStringList& paths)
{
    QByteArray body;
    for (const QString& p : paths) {
        const QByteArray bytes = p.toUtf8();
        AppendBigEndian32(body, static_cast<quint32>(bytes.size()));
        body.append(bytes);
    }
    QByteArray message;
    AppendBigEndian32(message, static_cast<quint32>(body.size()));
    message.append(body);
    return message;
}

bool SingleInstanceChannel::DecodeBody(const QByteArray& body, QStringList& paths)
{
    paths.clear();
    qint64 offset = 0;
    const qint64 size = body.size();
    while (offset < size) {
        if (size - offset < 4)
            return false;
        const qint64 length = ReadBigEndian32(body.constData() + offset);
        offset += 4;
        // Compared with what is left after the length field: in a six-byte body a length of 3
        // exceeds the remaining 2 and fails. Paths decoded before the failure stay in the list, so
        // callers must look at the result first.
        if (length > size - offset)
            return false;
        paths.append(QString::fromUtf8(body.constData() + offset, static_cast<int>(length)));
        offset += length;
    }
    return true;
}

bool SingleInstanceChannel::send(const QStringList& paths, int timeoutMs)
{
    if (RuntimeFolder().isEmpty())
        return false;
    const QByteArray message = Encode(paths);
    if (static_cast<quint64>(message.size()) > 4ull + kMaxMessageBytes)
        return false;
    // One deadline covers connecting, writing and waiting for the answer, so the steps share the
    // time instead of each getting all of it.
    QDeadlineTimer deadline(timeoutMs);
    QLocalSocket socket;
    // The running instance may hold its lock before it listens: try again until
    // the time is up.
    for (;;) {
        socket.connectToServer(socketPath());
        if (socket.waitForConnected(static_cast<int>(qMax<qint64>(1, deadline.remainingTime()))))
            break;
        socket.abort();
        if (deadline.hasExpired())
            return false;
        // Sleeps 50 ms, or only what is left: with 20 ms remaining it sleeps 20.
        QThread::msleep(static_cast<unsigned long>(qMin<qint64>(kConnectRetryMs, deadline.remainingTime())));
        if (deadline.hasExpired())
            return false;
    }
    socket.write(message);
    while (socket.bytesToWrite() > 0) {
        if (deadline.hasExpired() || !socket.waitForBytesWritten(static_cast<int>(qMax<qint64>(1, deadline.remainingTime()))))
            return false;
    }
    while (socket.bytesAvailable() < 1) {
        if (deadline.hasExpired() || !socket.waitForReadyRead(static_cast<int>(qMax<qint64>(1, deadline.remainingTime()))))
            return false;
    }
    char ack = 0;
    return socket.read(&ack, 1) == 1 && ack == kAck;
}
