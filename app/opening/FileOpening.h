// The main window's list of recording paths and how paths enter and leave it:
// the file and folder choosers, drops on the list, the grid and the welcome page,
// open-document requests and the saved list. The list is held three times in the
// same order: here as paths, as entries of the file-list widget and as the grid's
// lists; entry i of the widget is path i here.
#pragma once

#include "opening/FileOpeningView.h"

#include <QString>
#include <QStringList>

class ZKAppSettings;

class FileOpening
{
public:
    // `settings` gives the edition (folder scan strings, chooser file types);
    // neither is owned.
    FileOpening(FileOpeningView& view, const ZKAppSettings& settings);

    const QStringList& fileList() const { return m_fileList; }
    const QStringList& newFiles() const { return m_newFiles; }
    // 1 once the grid page has been brought forward since the list was last cleared.
    int videoShown() const { return m_nVideoShown; }
    // The window's own controls (play, play all, layouts) bring the grid forward too.
    void setVideoShown(int shown) { m_nVideoShown = shown; }

    // Merges the waiting paths into the list: paths already in the list are left
    // out (the new ones are not compared with each other), the rest appended to
    // the widget and the list, and the grid given the whole list.
    void setTableContent();

    // Runs the multi-file chooser and merges what was chosen.
    void OpenFileDialog();
    // Runs the folder chooser and merges the folder's recordings.
    void OpenDirDialog();
    // The chooser results as the two dialogs hand them over: an empty result or
    // one whose first entry is "err" (cancelled) changes nothing.
    void openChosenFiles(const QStringList& chosen);
    void openChosenFolder(const QString& folder);

    // An open-document request: adds the path when it is not in the list, selects
    // it, brings the grid forward and plays it.
    void handleMessage(const QString& path);
    // The list widget has already added a row for the path: appended unchecked.
    void DropFileAddToList(const QString& file);
    // Dropped on the grid: added when missing and selected; the grid plays it.
    void DropFileToScreenResponse(const QString& file);
    // Dropped on a play window: plays the first row holding the path.
    void OnDropFileToPlayView(const QString& file);
    // Dropped on the welcome page: added when missing, selected, the grid shown as
    // one window, played.
    void DropFIleToWelcomeResponse(const QString& file);
    // The list removed the entry at `index`: its plays stop and the path leaves the
    // list; an emptied list is cleared. An index outside the list is ignored.
    void DeleteRecordFile(int index);
    // Empties the list (and the widget when `clearall`), returns to the welcome
    // page and resets the grid.
    void ClearFileList(bool clearall = true);

    // Reads the saved list when `saveFileFlag` is not 0 and merges it.
    void InitFiles(int saveFileFlag, const QString& savedListPath);
    // Writes the list to the saved list; false when it could not be written.
    bool saveFiles(const QString& savedListPath) const;
    // What the main window's destructor does: saves the list only when
    // `saveFileFlag` is not 0.
    void saveFilesWhenAsked(int saveFileFlag, const QString& savedListPath) const;

private:
    void selectPath(const QString& path);
    void bringGridForward();
    void showGridAsOneWindow();
    void playSelected();
    void addWhenMissing(const QString& path);

    FileOpeningView& m_view;
    const ZKAppSettings& m_settings;
    QStringList m_fileList;
    QStringList m_newFiles;
    int m_nVideoShown = 0;
    int m_selectedIndex = -1;
};
