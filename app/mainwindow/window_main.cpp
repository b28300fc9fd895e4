#include "mainwindow/window_main.h"

#include "language/XmlLanguage.h"
#include "opening/QOpenDirEvent.h"
#include "opening/SavedFileList.h"
#include "settings/GlobalArg.h"
#include "settings/ZKAppSettings.h"

#include <QAction>
#include <QDebug>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Language ids of the texts this window shows.
constexpr int kTextOpenFile = 54;
constexpr int kTextOpenFolder = 74;
constexpr int kTextClearList = 71;

} // namespace

window_main::window_main(QWidget* parent) : QFrame(parent), m_opening(*this, *ZKAppSettings::instance())
{
    resize(959, 581);
    setMinimumSize(959, 581);
    setWindowTitle(GlobalArg::programName());
    setMouseTracking(true);
    setWindowFlags(Qt::FramelessWindowHint);

    m_pBtnOpenFile = new QToolButton(this);
    m_pBtnClearList = new QToolButton(this);
    m_pBtnOpenFile_3 = new QToolButton(this);
    m_pFileListStandIn = new QListWidget(this);
    m_pFileListStandIn->setFixedWidth(270);
    m_pStackedWidget = new QStackedWidget(this);
    auto* welcome = new QWidget(m_pStackedWidget);
    m_pBtnOpenFile_2 = new QPushButton(welcome);
    m_pBtnOpenDir = new QPushButton(welcome);
    auto* welcomeLayout = new QHBoxLayout(welcome);
    welcomeLayout->addStretch(1);
    welcomeLayout->addWidget(m_pBtnOpenFile_2);
    welcomeLayout->addWidget(m_pBtnOpenDir);
    welcomeLayout->addStretch(1);
    m_pStackedWidget->addWidget(welcome);
    m_pStackedWidget->addWidget(new QWidget(m_pStackedWidget));
    m_pStackedWidget->setCurrentIndex(0);

    auto* top = new QHBoxLayout;
    top->addWidget(m_pBtnOpenFile);
    top->addWidget(m_pBtnClearList);
    top->addStretch(1);
    auto* middle = new QHBoxLayout;
    middle->addWidget(m_pFileListStandIn);
    middle->addWidget(m_pStackedWidget, 1);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(m_pBtnOpenFile_3);
    bottom->addStretch(1);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addLayout(top);
    outer->addLayout(middle, 1);
    outer->addLayout(bottom);

    m_pOpenMenu = new QMenu(this);
    m_pActOpenFile = m_pOpenMenu->addAction(LoadStringFromID(kTextOpenFile));
    m_pActOpenDir = m_pOpenMenu->addAction(LoadStringFromID(kTextOpenFolder));
    m_pBtnOpenFile_2->setText(LoadStringFromID(kTextOpenFile));
    m_pBtnOpenFile->setToolTip(LoadStringFromID(kTextOpenFile));
    m_pBtnClearList->setToolTip(LoadStringFromID(kTextClearList));

    connect(m_pBtnOpenFile, &QToolButton::clicked, this, &window_main::OpenFileDialog);
    connect(m_pBtnOpenFile_2, &QPushButton::clicked, this, &window_main::OpenFileDialog);
    connect(m_pBtnOpenDir, &QPushButton::clicked, this, &window_main::OpenDirDialog);
    connect(m_pBtnClearList, &QToolButton::clicked, this, [this] { ClearFileList(); });
    connect(m_pBtnOpenFile_3, &QToolButton::clicked, this, &window_main::ShowOpenFileMenu);
    connect(m_pActOpenFile, &QAction::triggered, this, &window_main::PostOpenFile);
    connect(m_pActOpenDir, &QAction::triggered, this, &window_main::PostOpenDir);

    setAcceptDrops(true);
}

window_main::~window_main()
{
    m_opening.saveFilesWhenAsked(ZKAppSettings::instance()->m_saveFileFlag.value(), SavedFileListPath());
}

void window_main::InitFiles()
{
    m_opening.InitFiles(ZKAppSettings::instance()->m_saveFileFlag.value(), SavedFileListPath());
}

void window_main::handleMessage(const QString& path)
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
    m_pOpenMenu->popup(m_pBtnOpenFile_3->mapToGlobal(QPoint(0, 0)));
}

void window_main::customEvent(QEvent* event)
{
    HandleOpenDirEvent(event, m_opening);
}

// ---- Stand-in widgets ----

void window_main::addListItems(const QStringList& paths)
{
    for (const QString& path : paths) {
        auto* item = new QListWidgetItem(QFileInfo(path).fileName(), m_pFileListStandIn);
        item->setData(Qt::UserRole, path);
    }
}

void window_main::deleteAllListItems()
{
    m_pFileListStandIn->clear();
    m_listSelectedIndex = -1;
}

void window_main::setListSelectedIndex(int index)
{
    m_listSelectedIndex = index;
}

QStringList window_main::listRowPaths() const
{
    QStringList paths;
    for (int i = 0; i < m_pFileListStandIn->count(); ++i)
        paths.append(m_pFileListStandIn->item(i)->data(Qt::UserRole).toString());
    return paths;
}

void window_main::updateGridLists(const QStringList&) {}

void window_main::playRowInGrid(int) {}

void window_main::stopGridPlaying(const QString&) {}

void window_main::restoreGrid() {}

void window_main::changeGridLayout(int) {}

void window_main::showPage(int page)
{
    m_pStackedWidget->setCurrentIndex(page);
}

void window_main::clearPlayingName() {}
