// One entry of the player's file list: a recording on disk with the texts the list
// shows (name, size, length, time range) and what the play windows need to open it
// (path, open state, whether a password is needed, the password that opened it).
// The constructor opens the file once without a window to learn its time range.
#pragma once

#include <QObject>
#include <QString>

class RecordFileObject : public QObject
{
    Q_OBJECT
public:
    RecordFileObject(const QString& path, QObject* parent = nullptr);
    ~RecordFileObject() override;

    // Opens and closes the file: fills the time range, the length and the open state.
    void getVideoInfo();
    // True when the file opens with this password; it is then kept in m_password and
    // refreshFileInfo() is emitted. A failure changes nothing.
    bool verifyPassword(const QString& password);

    // The size with its unit in steps of 1024 ("512.0B", "1.5KB", "1.00MB", "3.00GB").
    static QString CalculateFileSize(quint64 bytes);

    QString m_password;
    QString m_fileName;
    QString m_filePath;
    QString m_TotalTime;
    QString m_fileSize;
    QString m_timeRange;
    bool m_openFailed = false;
    bool m_needPassword = false;

signals:
    void refreshFileInfo();
};
