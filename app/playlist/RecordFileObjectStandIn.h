// Stand-in for the list entry's file object while the real one (with the probe
// through the adapter) is being written: the same public members and signal, no
// probe, so every entry is reported as not opened. Removed when the real class
// arrives; the list reaches the class only through RecordFileObjectRef.h.
#pragma once

#include <QObject>
#include <QString>

class RecordFileObject : public QObject
{
    Q_OBJECT
public:
    RecordFileObject(QString path, QObject* parent);

    bool verifyPassword(QString password);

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
