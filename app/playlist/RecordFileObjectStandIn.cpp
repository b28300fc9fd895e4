/*
 * Describes a list entry from its path and file size alone; nothing is opened, and m_openFailed is
 * set for each entry.
 */
#include "playlist/RecordFileObjectStandIn.h"

#include <QFileInfo>

RecordFileObject::RecordFileObject(QString path, QObject* parent) : QObject(parent), m_filePath(path)
{
    m_fileName = path.mid(path.lastIndexOf('/') + 1);
    const qint64 bytes = QFileInfo(path).size();
    // A size of 1536 is shown as "1536.0B".
    m_fileSize = QString::asprintf("%.1fB", double(bytes));
    m_openFailed = true;
}

bool RecordFileObject::verifyPassword(QString)
{
    return false;
}
