#include "settings_dialog/ConvertNaming.h"

#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>

namespace {

// Bounded: the first free number is taken; after that many tries the last one is
// used and the play library's own open decides.
constexpr int kTemporaryNameTries = 1000;

} // namespace

QString ConvertTargetPath(const QString& source, const QString& targetFolder, const QString& extension)
{
    QString name = source.section('/', -1);
    const int dot = name.lastIndexOf('.');
    if (dot >= 0)
        name.truncate(dot);
    return targetFolder + "/" + name + extension;
}

QString ConvertTemporaryPath(const QString& target)
{
    const QFileInfo info(target);
    const QString name = info.fileName();
    const int dot = name.lastIndexOf('.');
    const QString stem = dot >= 0 ? name.left(dot) : name;
    const QString extension = dot >= 0 ? name.mid(dot) : QString();
    const QString folder = target.left(target.size() - name.size());
    QString candidate;
    for (int n = 1; n <= kTemporaryNameTries; ++n) {
        candidate = folder + "." + stem + ".part" + QString::number(n) + extension;
        if (!QFileInfo::exists(candidate) && !QFileInfo(candidate).isSymLink())
            break;
    }
    return candidate;
}

bool ConvertTargetIsSource(const QString& source, const QString& target)
{
    if (QDir::cleanPath(QFileInfo(source).absoluteFilePath()) == QDir::cleanPath(QFileInfo(target).absoluteFilePath()))
        return true;
    // A link or a second name of the same file is the same file.
    struct stat a {};
    struct stat b {};
    if (::stat(QFile::encodeName(source).constData(), &a) != 0 ||
        ::stat(QFile::encodeName(target).constData(), &b) != 0)
        return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
