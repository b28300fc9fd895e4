// The main window's side of the opening logic: its slots hand over to
// FileOpening, which reaches the file list, the grid and the pages through the
// FileOpeningView methods below.
#include "mainwindow/window_main.h"

#include "grid/VQVideoScreen.h"
#include "mainwindow/Ui_window_main.h"
#include "opening/QOpenDirEvent.h"
#include "playlist/RecordFileItems.h"
#include "playlist/Widget_Record_Item_TitleBar.h"

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QStackedWidget>
#include <QToolButton>
#include <QWidget>

void window_main::handleMessage(QString path)
{
    m_opening.handleMessage(path);
}

void window_main::DropFileAddToList(QString file)
{
    m_opening.DropFileAddToList(file);
}

void window_main::DropFileToScreenResponse(QString file)
{
    m_opening.DropFileToScreenResponse(file);
}

void window_main::OnDropFileToPlayView(QString file)
{
    m_opening.OnDropFileToPlayView(file);
}

void window_main::DropFIleToWelcomeResponse(QString file)
{
    m_opening.DropFIleToWelcomeResponse(file);
}

void window_main::DeleteRecordFile(int index)
{
    m_opening.DeleteRecordFile(index);
}

void window_main::OpenFileDialog()
{
    m_opening.OpenFileDialog();
}

void window_main::OpenDirDialog()
{
    m_opening.OpenDirDialog();
}

void window_main::PostOpenFile()
{
    // The request returns to this window as an event, and customEvent hands it to m_opening
    // together with the flag. True is passed for files and false for a folder.
    PostOpenDirEvent(this, true);
}

void window_main::PostOpenDir()
{
    PostOpenDirEvent(this, false);
}

void window_main::ClearFileList(bool clearall)
{
    m_opening.ClearFileList(clearall);
}

void window_main::ShowOpenFileMenu()
{
    m_pOpenMenu->popup(m_pUi->m_pBtnOpenFile_3->mapToGlobal(QPoint(0, 0)));
}

void window_main::OnSearchBtnClicked()
{
    // Toggles the search row. isHidden tells whether the widget itself was hidden, whereas
    // isVisible would also be false while a parent is not shown.
    m_pUi->m_pSearchWidget->setVisible(m_pUi->m_pSearchWidget->isHidden());
}

void window_main::SearchFileByName(QString)
{
    // The text is read from the edit field and the slot's argument is ignored, so the search uses
    // what the field holds now.
    m_pUi->scrollAreaWidgetContents->SearchFileByName(m_pUi->m_pEdtSearch->text());
}

void window_main::customEvent(QEvent* event)
{
    HandleOpenDirEvent(event, m_opening);
}

// ---- FileOpeningView ----

void window_main::addListItems(const QStringList& paths)
{
    m_pUi->scrollAreaWidgetContents->addItems(paths);
}

void window_main::deleteAllListItems()
{
    m_pUi->scrollAreaWidgetContents->DeleteAll();
}

void window_main::setListSelectedIndex(int index)
{
    m_pUi->scrollAreaWidgetContents->m_selectedIndex = index;
}

QStringList window_main::listRowPaths() const
{
    QStringList paths;
    // Row order must be kept: FileOpening uses a position in this result as the row number for
    // playRowInGrid.
    for (const Widget_Record_Item_TitleBar* row : m_pUi->scrollAreaWidgetContents->items())
        paths.append(row->filePath());
    return paths;
}

void window_main::updateGridLists(const QStringList& paths)
{
    // The paths and the file objects go to the grid as two lists that have to match entry by
    // entry. New rows must therefore be in the list widget before this is called, which is why
    // setTableContent calls addListItems first.
    m_pVideoScreen->UpdateFileList(paths);
    m_pVideoScreen->updateFileObjList(m_pUi->scrollAreaWidgetContents->getFileObjItems());
}

void window_main::playRowInGrid(int row)
{
    const auto& rows = m_pUi->scrollAreaWidgetContents->items();
    // A row outside the list is ignored. With three rows, 0 to 2 play and -1 or 3 does nothing.
    if (row >= 0 && row < rows.size())
        m_pVideoScreen->Play(rows.at(row)->fileObject(), 0);
}

void window_main::stopGridPlaying(const QString& path)
{
    m_pVideoScreen->FileDeleteStopPlay(path);
}

void window_main::restoreGrid()
{
    m_pVideoScreen->RestoreState();
}

void window_main::changeGridLayout(int windows)
{
    // Windows per side for 1, 4, 9 or 16 windows.
    for (int side = 1; side <= VQVideoScreen::kMaxPerSide; ++side) {
        // The grid takes windows per side, not a total: 9 matches at side 3. A count that is no
        // square, such as 6, matches nothing and leaves the layout as it is.
        if (side * side == windows) {
            m_pVideoScreen->ChangeLayout(side);
            return;
        }
    }
}

void window_main::showPage(int page)
{
    m_pUi->stackedWidget->setCurrentIndex(page);
}

void window_main::clearPlayingName()
{
    m_pUi->label_2->clear();
}
