/*
 * Keeps the rows in the same order in m_items and in the layout, and gives each row its position
 * as an index. Rows report presses, double clicks and delete clicks by that index; the list
 * updates its selection or rows and passes play, delete and drop requests on as signals. The
 * delete and open-location actions work on the selected index, so a right press has to select its
 * row before the menu opens.
 */
#include "playlist/RecordFileItems.h"

#include "language/XmlLanguage.h"
#include "log/PlayerLog.h"
#include "platform/FileReveal.h"
#include "playlist/AcceptedExtensions.h"
#include "playlist/RecordFileObjectRef.h"
#include "playlist/Widget_Record_Item_TitleBar.h"
#include "settings/ZKAppSettings.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QDebug>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>
#include <QVBoxLayout>

namespace {

constexpr int kTextPlay = 64;
constexpr int kTextDeleteSelected = 70;
constexpr int kTextDeleteAll = 71;
constexpr int kTextOpenLocation = 72;

} // namespace

RecordFileItems::RecordFileItems(QWidget* parent) : QWidget(parent)
{
    // Not connected here, unlike the other three actions; being public, it can be connected from
    // outside.
    m_actPlay = new QAction(LoadStringFromID(kTextPlay));

    m_layout = new QVBoxLayout(this);
    m_layout->setSpacing(0);
    m_layout->setContentsMargins(1, 1, 1, 1);
    m_layout->addStretch(1);

    m_actDeleteSelected = new QAction(LoadStringFromID(kTextDeleteSelected));
    m_actDeleteAll = new QAction(LoadStringFromID(kTextDeleteAll));
    m_actOpenLocation = new QAction(LoadStringFromID(kTextOpenLocation));
    connect(m_actDeleteSelected, &QAction::triggered, this, &RecordFileItems::DeleteSelectItem);
    connect(m_actDeleteAll, &QAction::triggered, this, &RecordFileItems::DeleteAll);
    connect(m_actOpenLocation, &QAction::triggered, this, &RecordFileItems::OpenFileDirector);

    setAcceptDrops(true);
}

RecordFileItems::~RecordFileItems()
{
    // The actions have no Qt parent; the menu (a child) goes with the list.
    delete m_actPlay;
    delete m_actDeleteSelected;
    delete m_actDeleteAll;
    delete m_actOpenLocation;
}

// Emits no signal, so a caller that keeps its own path list must extend it itself.
void RecordFileItems::addItem(QString path)
{
    const int index = m_items.size();
    auto* row = new Widget_Record_Item_TitleBar(path, this, index);
    // With three rows the new one goes to layout position 3, just before the stretch, which stays
    // last and pushes the rows to the top.
    m_layout->insertWidget(index, row);
    m_items.append(row);
    row->CreatePixmap();
}

void RecordFileItems::addItems(QStringList paths)
{
    for (const QString& path : paths)
        addItem(path);
}

QList<RecordFileObject*> RecordFileItems::getFileObjItems() const
{
    QList<RecordFileObject*> objects;
    // The objects belong to their rows; a pointer is dead once its row has been destroyed.
    for (Widget_Record_Item_TitleBar* row : m_items)
        objects.append(row->fileObject());
    return objects;
}

// Does not renumber the remaining rows; DeleteBtnClicked does that first when rows stay behind.
void RecordFileItems::deleteItem(int index)
{
    if (!validIndex(index))
        return;
    Widget_Record_Item_TitleBar* row = m_items.takeAt(index);
    m_layout->removeWidget(row);
    row->hide();
    row->setParent(nullptr);
    // The row may be the sender of the click that got here (its delete button):
    // it goes once that event has returned.
    row->deleteLater();
    // Selection 4 with row 2 deleted becomes 3; selection 0 with row 0 deleted becomes -1, meaning
    // none.
    if (m_selectedIndex >= index)
        --m_selectedIndex;
    emit DeleteFileRequest(index);
}

void RecordFileItems::DeleteBtnClicked(int index)
{
    if (!validIndex(index))
        return;
    // Done before the deletion, so receivers of its signal already see matching numbers: deleting
    // 2 out of 0 to 4 turns 3 and 4 into 2 and 3.
    for (Widget_Record_Item_TitleBar* row : m_items) {
        if (row->index() > index)
            row->setIndex(row->index() - 1);
    }
    deleteItem(index);
}

void RecordFileItems::DeleteAll()
{
    // The count is taken beforehand because m_items shrinks. Each round sends
    // DeleteFileRequest(0), so a follower has to drop its first path each time.
    const int count = m_items.size();
    for (int i = 0; i < count; ++i)
        deleteItem(0);
}

void RecordFileItems::DeleteSelectItem()
{
    DeleteBtnClicked(m_selectedIndex);
}

void RecordFileItems::SingleClickedItem(int index)
{
    // The number passed on only has to differ from -1, the value that means selected, to take the
    // highlight off. m_selectedIndex is public and can be set from outside, so it is checked
    // before use.
    if (m_selectedIndex != -1 && index < m_items.size() && validIndex(m_selectedIndex))
        m_items.at(m_selectedIndex)->setSelectedColor(m_selectedIndex);
    m_selectedIndex = index;
}

void RecordFileItems::DoubleClickedItem(int index)
{
    emit PlayRecordRequest(index);
}

void RecordFileItems::SearchFileByName(QString text)
{
    // An empty text is contained in every name and so shows all rows again; hidden rows keep their
    // index.
    for (Widget_Record_Item_TitleBar* row : m_items)
        row->setVisible(row->fileName().contains(text, Qt::CaseInsensitive));
}

void RecordFileItems::refreshFileItemData()
{
    for (Widget_Record_Item_TitleBar* row : m_items)
        row->refreshItemData();
}

void RecordFileItems::updateLanguage()
{
    m_actPlay->setText(LoadStringFromID(kTextPlay));
    m_actDeleteSelected->setText(LoadStringFromID(kTextDeleteSelected));
    m_actDeleteAll->setText(LoadStringFromID(kTextDeleteAll));
    m_actOpenLocation->setText(LoadStringFromID(kTextOpenLocation));
}

void RecordFileItems::OpenFileDirector()
{
    if (!validIndex(m_selectedIndex))
        return;
    QString path = m_items.at(m_selectedIndex)->filePath();
    path.replace('\\', '/');
    qCDebug(vqPlayerLog) << "reveal" << path;
    // The path travels as one item to the file manager; no shell sees it.
    vqapp::RevealFile(path);
}

void RecordFileItems::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::RightButton) {
        // Rows ignore presses other than left ones, which is how a right press on a row reaches
        // this handler.
        m_rightPressOnItem = false;
        for (Widget_Record_Item_TitleBar* row : m_items) {
            if (row->isVisible() && row->geometry().contains(event->pos())) {
                m_rightPressOnItem = true;
                break;
            }
        }
    }
    QWidget::mousePressEvent(event);
}

void RecordFileItems::contextMenuEvent(QContextMenuEvent* event)
{
    m_actDeleteSelected->setEnabled(m_rightPressOnItem);
    m_actOpenLocation->setEnabled(m_rightPressOnItem);
    m_actPlay->setEnabled(m_rightPressOnItem);
    m_actDeleteAll->setEnabled(true);

    // One menu at a time: the one shown before is released.
    if (m_menu)
        m_menu->deleteLater();
    // The menu does not own the actions, so they survive its deletion and go into the next one.
    m_menu = new QMenu(this);
    m_menu->addAction(m_actPlay);
    m_menu->addAction(m_actDeleteSelected);
    m_menu->addAction(m_actDeleteAll);
    m_menu->addAction(m_actOpenLocation);
    m_menu->exec(event->globalPos());
}

void RecordFileItems::dragEnterEvent(QDragEnterEvent* event)
{
    event->acceptProposedAction();
}

bool RecordFileItems::hasRowNamed(const QString& fileName) const
{
    for (Widget_Record_Item_TitleBar* row : m_items) {
        if (row->fileName() == fileName)
            return true;
    }
    return false;
}

void RecordFileItems::dropEvent(QDropEvent* event)
{
    const ZKAppSettings& settings = *ZKAppSettings::instance();
    for (const QUrl& url : event->mimeData()->urls()) {
        const QString path = url.toLocalFile();
        qCDebug(vqPlayerLog) << "fileName = " << path;
        // The first refused path, or a URL that is no local file, ends the whole drop; a duplicate
        // below is only passed over.
        if (path.isEmpty() || !IsAcceptedDropPath(path, settings))
            break;
        // Compares the bare name, so "/a/x" is taken as already listed when "/b/x" is.
        if (hasRowNamed(path.mid(path.lastIndexOf('/') + 1)))
            continue;
        addItem(path);
        emit dropFileToList(path);
    }
}
