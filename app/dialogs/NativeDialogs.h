// The file chooser, folder chooser and window minimise the main window calls. The
// choosers are modal QFileDialogs (the desktop's own where the platform offers
// one); the file chooser offers only the record-file types of the edition.
#pragma once

#include <QString>
#include <QStringList>

class QWidget;
class ZKAppSettings;

// The file types (extensions without the dot, in order) the file chooser offers
// in the edition the settings carry.
QStringList ChooserFileTypes(const ZKAppSettings& settings);

// The chooser's name filter for those types, such as "(*.vy *.264 ...)".
QString ChooserNameFilter(const QStringList& types);

// The chosen files, in the chooser's order; the one-element list "err" when the
// user cancels. Files of other types are never returned (a name typed by hand
// that the filter hides is dropped; when nothing is left, "err").
QStringList NSOpenFiles();
QStringList NSOpenFilesFor(const ZKAppSettings& settings, QWidget* parent = nullptr);

// The chosen folder; "err" when the user cancels.
QString NSOpenDirectory(QWidget* parent = nullptr);

// Minimises the top-level window that holds the widget.
void MiniMizedWindow(QWidget* widget);
