// What the file list's opening logic drives in the main window: the file-list
// widget, the play-window grid and the stacked pages. The main window gives one
// implementation over its widgets; tests give their own.
#pragma once

#include <QString>
#include <QStringList>

class FileOpeningView
{
public:
    virtual ~FileOpeningView() = default;

    // ---- The file-list widget ----
    // Appends one entry per path, in order (each entry probes its file).
    virtual void addListItems(const QStringList& paths) = 0;
    // Removes every entry.
    virtual void deleteAllListItems() = 0;
    // Sets the list's selected index (-1: none) without changing a highlight.
    virtual void setListSelectedIndex(int index) = 0;
    // The path each entry holds, in row order.
    virtual QStringList listRowPaths() const = 0;

    // ---- The grid ----
    // Gives the grid the whole path list and the list's record-file objects.
    virtual void updateGridLists(const QStringList& paths) = 0;
    // Plays the record-file object of that row in the selected play window.
    virtual void playRowInGrid(int row) = 0;
    // Stops the play windows that play this path.
    virtual void stopGridPlaying(const QString& path) = 0;
    // Resets the grid to its first state.
    virtual void restoreGrid() = 0;
    // Lays the grid out with this many windows.
    virtual void changeGridLayout(int windows) = 0;

    // ---- The window ----
    // Shows page 0 (welcome page) or page 1 (grid) of the stacked widget.
    virtual void showPage(int page) = 0;
    // Empties the label that names the playing file.
    virtual void clearPlayingName() = 0;
};
