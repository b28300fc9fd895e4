// The application's only top-level window, as far as the file list and opening
// go: the list of recording paths, the file and folder choosers and their menu,
// drops, open-document requests and the saved list. The file-list widget and the
// play-window grid are stand-ins (a plain list and an empty page) until those
// widgets land; the opening logic itself lives in FileOpening and reaches the
// widgets only through the FileOpeningView methods below.
#pragma once

#include "opening/FileOpening.h"
#include "opening/FileOpeningView.h"

#include <QFrame>
#include <QString>
#include <QStringList>

class QListWidget;
class QMenu;
class QAction;
class QStackedWidget;
class QToolButton;
class QPushButton;

class window_main : public QFrame, private FileOpeningView
{
    Q_OBJECT
public:
    explicit window_main(QWidget* parent = nullptr);
    ~window_main() override;

    // Reloads the saved file list; called once before the window is first shown.
    void InitFiles();

    const FileOpening& opening() const { return m_opening; }

public slots:
    void handleMessage(const QString& path);

private slots:
    void DropFileAddToList(QString file);
    void DropFileToScreenResponse(QString file);
    void OnDropFileToPlayView(QString file);
    void DropFIleToWelcomeResponse(QString file);
    void DeleteRecordFile(int index);
    void OpenFileDialog();
    void OpenDirDialog();
    void PostOpenFile();
    void PostOpenDir();
    void ClearFileList(bool clearall = true);
    void ShowOpenFileMenu();

protected:
    void customEvent(QEvent* event) override;

private:
    // FileOpeningView over this window's widgets.
    void addListItems(const QStringList& paths) override;
    void deleteAllListItems() override;
    void setListSelectedIndex(int index) override;
    QStringList listRowPaths() const override;
    void updateGridLists(const QStringList& paths) override;
    void playRowInGrid(int row) override;
    void stopGridPlaying(const QString& path) override;
    void restoreGrid() override;
    void changeGridLayout(int windows) override;
    void showPage(int page) override;
    void clearPlayingName() override;

    FileOpening m_opening;
    int m_listSelectedIndex = -1;
    QListWidget* m_pFileListStandIn = nullptr;
    QStackedWidget* m_pStackedWidget = nullptr;
    QToolButton* m_pBtnOpenFile = nullptr;
    QToolButton* m_pBtnClearList = nullptr;
    QToolButton* m_pBtnOpenFile_3 = nullptr;
    QPushButton* m_pBtnOpenFile_2 = nullptr;
    QPushButton* m_pBtnOpenDir = nullptr;
    QMenu* m_pOpenMenu = nullptr;
    QAction* m_pActOpenFile = nullptr;
    QAction* m_pActOpenDir = nullptr;
};
