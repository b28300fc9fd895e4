/*
 * Runs modal choosers built on QFileDialog and hands back plain strings, with a marker in place of
 * a path when nothing usable was chosen. The extension list from ChooserFileTypes serves twice in
 * the file chooser: ChooserNameFilter turns it into the dialog's filter, and HasChooserType then
 * tests each returned path against it. Nothing is kept between calls.
 */
#include "dialogs/NativeDialogs.h"

#include "log/PlayerLog.h"
#include "settings/ZKAppSettings.h"

#include <QDebug>
#include <QFileDialog>
#include <QFileInfo>
#include <QWidget>

namespace {

// Also returned when a dialog was accepted but left no usable path, so callers never receive an
// empty list.
const char kCancelled[] = "err";

// The chooser compares extensions without regard to case, as the dialog's filter does.
bool HasChooserType(const QString& path, const QStringList& types)
{
    // suffix() is the text after the last dot: "a.b.MP4" gives "MP4" and matches "mp4". A name
    // without a dot gives an empty suffix, which matches none of the types.
    const QString suffix = QFileInfo(path).suffix();
    for (const QString& t : types) {
        if (suffix.compare(t, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

} // namespace

QStringList ChooserFileTypes(const ZKAppSettings& settings)
{
    // The flags are tested in order and the first one set decides; the last list applies when none
    // of them is set.
    if (settings.m_bMAVIK)
        return {"zt", "vy", "264", "avi", "265", "mp4"};
    if (settings.m_bWEX)
        return {"Dwex", "264", "avi", "265", "mp4"};
    if (settings.m_bBROVANTIS)
        return {"264", "avi", "265", "mp4"};
    if (settings.m_bPELDORIAN)
        return {"KOX", "264", "avi", "mp4", "265", "vy"};
    if (settings.m_bFELSKAR)
        return {"yh", "264", "avi", "mp4", "265", "vy"};
    return {"vy", "264", "avi", "265", "mp4", "avf"};
}

QString ChooserNameFilter(const QStringList& types)
{
    QStringList patterns;
    for (const QString& t : types)
        patterns.append("*." + t);
    // {"vy", "264"} becomes "(*.vy *.264)"; Qt reads the patterns between the brackets.
    return "(" + patterns.join(' ') + ")";
}

QStringList NSOpenFiles()
{
    return NSOpenFilesFor(*ZKAppSettings::instance());
}

QStringList NSOpenFilesFor(const ZKAppSettings& settings, QWidget* parent)
{
    const QStringList types = ChooserFileTypes(settings);
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setNameFilter(ChooserNameFilter(types));
    if (dialog.exec() != QDialog::Accepted)
        return {QLatin1String(kCancelled)};
    QStringList paths;
    for (const QString& path : dialog.selectedFiles()) {
        if (HasChooserType(path, types))
            paths.append(path);
    }
    if (paths.isEmpty())
        return {QLatin1String(kCancelled)};
    return paths;
}

QString NSOpenDirectory(QWidget* parent)
{
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    if (dialog.exec() != QDialog::Accepted)
        return QLatin1String(kCancelled);
    const QStringList chosen = dialog.selectedFiles();
    // Guards the first() calls below, which need a non-empty list.
    if (chosen.isEmpty())
        return QLatin1String(kCancelled);
    qCDebug(vqPlayerLog).noquote() << "strPath = " + chosen.first();
    return chosen.first();
}

void MiniMizedWindow(QWidget* widget)
{
    if (widget)
        widget->window()->showMinimized();
}
