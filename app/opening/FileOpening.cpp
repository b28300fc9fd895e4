/*
 * Keeps the ordered list of recording paths and turns each way a path can arrive into a merge, a
 * selection and, in some cases, a play. Most new paths wait in m_newFiles until setTableContent
 * moves them into the list and the view. Selection looks a path up in the merged list, so it has
 * to come after the merge, and playing then uses the index it found. Removing the last path
 * returns the window to the welcome page.
 */
#include "opening/FileOpening.h"

#include "dialogs/NativeDialogs.h"
#include "log/PlayerLog.h"
#include "opening/FolderScan.h"
#include "opening/SavedFileList.h"

#include <QDebug>
#include <QFileInfo>

namespace {

const char kCancelled[] = "err";

} // namespace

FileOpening::FileOpening(FileOpeningView& view, const ZKAppSettings& settings) : m_view(view), m_settings(settings) {}

void FileOpening::setTableContent()
{
    QStringList fresh;
    for (const QString& path : m_newFiles) {
        if (!m_fileList.contains(path))
            fresh.append(path);
    }
    // With a and b listed and b and c waiting, only c is added. The widget's entries must exist
    // before updateGridLists, because the view hands their file objects to the grid.
    m_view.addListItems(fresh);
    m_fileList.append(fresh);
    m_newFiles.clear();
    m_view.updateGridLists(m_fileList);
}

void FileOpening::OpenFileDialog()
{
    openChosenFiles(NSOpenFilesFor(m_settings));
}

void FileOpening::OpenDirDialog()
{
    openChosenFolder(NSOpenDirectory());
}

void FileOpening::openChosenFiles(const QStringList& chosen)
{
    // The empty test has to come first, since first() must not be called on an empty list.
    if (chosen.isEmpty() || chosen.first() == QLatin1String(kCancelled))
        return;
    m_newFiles = chosen;
    setTableContent();
}

void FileOpening::openChosenFolder(const QString& folder)
{
    if (folder == QLatin1String(kCancelled))
        return;
    const QStringList found = ScanFolderForRecordings(folder, FolderScanStrings(m_settings));
    if (found.isEmpty())
        return;
    m_newFiles = found;
    setTableContent();
}

void FileOpening::handleMessage(const QString& path)
{
    qCDebug(vqPlayerLog).noquote() << "file = " + path;
    addWhenMissing(path);
    selectPath(path);
    bringGridForward();
    playSelected();
}

void FileOpening::DropFileAddToList(const QString& file)
{
    m_fileList.append(file);
    m_view.updateGridLists(m_fileList);
}

void FileOpening::DropFileToScreenResponse(const QString& file)
{
    addWhenMissing(file);
    selectPath(file);
}

void FileOpening::OnDropFileToPlayView(const QString& file)
{
    const QStringList rows = m_view.listRowPaths();
    for (int i = 0; i < rows.size(); ++i) {
        qCDebug(vqPlayerLog).noquote() << "file = " + file << "m_filePath = " + rows.at(i);
        if (rows.at(i) == file) {
            m_view.playRowInGrid(i);
            return;
        }
    }
}

void FileOpening::DropFIleToWelcomeResponse(const QString& file)
{
    addWhenMissing(file);
    selectPath(file);
    showGridAsOneWindow();
    playSelected();
}

void FileOpening::DeleteRecordFile(int index)
{
    if (index < 0 || index >= m_fileList.size())
        return;
    // The path is still needed to find the windows that play it, so they are stopped before it
    // leaves the list.
    m_view.stopGridPlaying(m_fileList.at(index));
    m_fileList.removeAt(index);
    m_view.updateGridLists(m_fileList);
    if (m_fileList.isEmpty())
        ClearFileList(false);
}

void FileOpening::ClearFileList(bool clearall)
{
    if (clearall)
        m_view.deleteAllListItems();
    m_fileList.clear();
    m_view.showPage(0);
    // Makes the next open-document request bring the grid forward again as one window.
    m_nVideoShown = 0;
    m_view.restoreGrid();
    m_view.clearPlayingName();
}

void FileOpening::InitFiles(int saveFileFlag, const QString& savedListPath)
{
    if (saveFileFlag != 0) {
        // A saved list that doesn't exist yet is normal and leaves everything unchanged.
        if (!QFileInfo::exists(savedListPath))
            return;
        m_newFiles.append(ReadSavedFileList(savedListPath));
    }
    setTableContent();
}

bool FileOpening::saveFiles(const QString& savedListPath) const
{
    return WriteSavedFileList(savedListPath, m_fileList);
}

void FileOpening::saveFilesWhenAsked(int saveFileFlag, const QString& savedListPath) const
{
    qCDebug(vqPlayerLog) << "int_SaveFileFlag = " << saveFileFlag;
    if (saveFileFlag != 0)
        saveFiles(savedListPath);
}

void FileOpening::selectPath(const QString& path)
{
    // indexOf gives the first match, or -1 when the path is absent; playSelected then plays
    // nothing.
    m_selectedIndex = m_fileList.indexOf(path);
    m_view.setListSelectedIndex(m_selectedIndex);
}

void FileOpening::bringGridForward()
{
    // A grid already in front keeps its layout.
    if (m_nVideoShown == 0)
        showGridAsOneWindow();
}

void FileOpening::showGridAsOneWindow()
{
    m_view.showPage(1);
    m_view.changeGridLayout(1);
    m_nVideoShown = 1;
}

void FileOpening::playSelected()
{
    if (m_selectedIndex >= 0)
        m_view.playRowInGrid(m_selectedIndex);
}

void FileOpening::addWhenMissing(const QString& path)
{
    if (m_fileList.contains(path))
        return;
    m_newFiles.append(path);
    setTableContent();
}
