/*
 * Shows one file of the list: name, length or error text, size, and a picture behind them for the
 * part played. The file object supplies the data and signals a change, upon which
 * onRefreshFileInfo updates the length label. Mouse input is reported to the owning list by the
 * row's index, which the list must keep up to date. Dragging a row hands over its path as text.
 */
#include "playlist/Widget_Record_Item_TitleBar.h"

#include "language/XmlLanguage.h"
#include "log/PlayerLog.h"
#include "playlist/RecordFileItems.h"
#include "playlist/RecordFileObjectRef.h"
#include "playlist/RowText.h"

#include <QApplication>
#include <QDebug>
#include <QDrag>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int kTextCannotOpen = 78;
const char kFailedStyle[] = "color:rgb(255, 0, 0);";
const char kOpenedStyle[] = "color:rgb(102, 102, 102)";
const char kPlayedPicture[] = ":/icons/gray1/titleBackground.png";

} // namespace

// With a parent that is not a RecordFileItems, m_parentList is null and clicks are not reported.
Widget_Record_Item_TitleBar::Widget_Record_Item_TitleBar(QString path, QWidget* parent, int index)
    : QFrame(parent), m_parentList(qobject_cast<RecordFileItems*>(parent)), m_index(index)
{
    setupForm();
    // A child of the row, so it is destroyed with it. It must exist before the lines below copy
    // from it.
    m_fileObject = new RecordFileObject(path, this);

    m_filePath = path;
    m_fileName = m_fileObject->m_fileName;
    m_lengthText = m_fileObject->m_TotalTime;
    setToolTip(m_fileName);
    m_pBtnDelete->hide();
    setProperty("selected", false);

    m_pLabFileName->setText(playlist::ShortenedFileName(m_fileName));
    m_pLabFileSize->setText(m_fileObject->m_fileSize);
    qCDebug(vqPlayerLog) << "m_fileName = " << m_fileName << "m_fileSize = " << m_fileObject->m_fileSize << "m_TotalTime"
             << m_lengthText;

    // Called once by hand, since the signal is connected only afterwards and the length label
    // needs a first state.
    onRefreshFileInfo();
    connect(m_pBtnDelete, &QToolButton::clicked, this, &Widget_Record_Item_TitleBar::OnDeleteBtnClicked);
    connect(m_fileObject, &RecordFileObject::refreshFileInfo, this, &Widget_Record_Item_TitleBar::onRefreshFileInfo);
}

Widget_Record_Item_TitleBar::~Widget_Record_Item_TitleBar() = default;

void Widget_Record_Item_TitleBar::setupForm()
{
    setObjectName("Widget_Record_Item_TitleBar");
    resize(kWidth, kHeight);
    setMinimumSize(kMinWidth, kHeight);
    setMaximumSize(kWidth, kHeight);

    m_horizontalLayout = new QHBoxLayout(this);
    m_horizontalLayout->setObjectName("horizontalLayout");
    m_horizontalLayout->setSpacing(0);
    m_horizontalLayout->setContentsMargins(0, 0, 20, 0);

    m_pLabIcon = new QLabel(this);
    m_pLabIcon->setObjectName("m_pLabIcon");
    m_pLabIcon->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_pLabIcon->setMinimumSize(70, 50);
    m_pLabIcon->setMaximumSize(70, 70);
    m_pLabIcon->setStyleSheet("border-image:url(:/icons/gray1/photo.png);");
    m_horizontalLayout->addWidget(m_pLabIcon);

    m_verticalLayout = new QVBoxLayout();
    m_verticalLayout->setObjectName("verticalLayout");
    const QMargins margins = m_verticalLayout->contentsMargins();
    m_verticalLayout->setContentsMargins(margins.left(), margins.top(), 0, margins.bottom());
    m_pLabFileName = new QLabel(this);
    m_pLabFileName->setObjectName("m_pLabFileName");
    m_pLabFileLength = new QLabel(this);
    m_pLabFileSize = new QLabel(this);
    m_verticalLayout->addWidget(m_pLabFileName);
    m_verticalLayout->addWidget(m_pLabFileLength);
    m_verticalLayout->addWidget(m_pLabFileSize);
    m_horizontalLayout->addLayout(m_verticalLayout);

    m_pBtnDelete = new QToolButton(this);
    m_pBtnDelete->setFixedSize(22, 22);
    m_pBtnDelete->setStyleSheet("background-image:url(:/icons/gray1/close.png);");
    m_horizontalLayout->addWidget(m_pBtnDelete);

    // The style sheet addresses these by name.
    m_pLabFileLength->setObjectName("SizeLabel");
    // Shares its name with the length label, so one style rule can cover both.
    m_pLabFileSize->setObjectName("SizeLabel");
    m_pBtnDelete->setObjectName("BtnDelete");
}

void Widget_Record_Item_TitleBar::itemClickedResponse(QListWidgetItem*) {}

void Widget_Record_Item_TitleBar::OnDeleteBtnClicked()
{
    // The list removes this row but frees it only after the click event has returned, so this slot
    // can finish normally.
    if (m_parentList)
        m_parentList->DeleteBtnClicked(m_index);
}

void Widget_Record_Item_TitleBar::onRefreshFileInfo()
{
    // m_needPassword counts only when opening failed; m_lengthText is left unchanged in that case.
    if (m_fileObject->m_openFailed) {
        m_pLabFileLength->setStyleSheet(kFailedStyle);
        m_pLabFileLength->setText(m_fileObject->m_needPassword ? QStringLiteral("Need enter password")
                                                               : LoadStringFromID(kTextCannotOpen));
        return;
    }
    m_pLabFileLength->setStyleSheet(kOpenedStyle);
    m_lengthText = m_fileObject->m_TotalTime;
    m_pLabFileLength->setText(m_lengthText);
}

void Widget_Record_Item_TitleBar::setSelectedColor(int index)
{
    // -1 means selected, every other value not selected.
    setProperty("selected", index == -1);
    // A style sheet rule on a property is not evaluated again when the property changes; unpolish
    // and polish force that.
    style()->unpolish(this);
    style()->polish(this);
    update();
}

void Widget_Record_Item_TitleBar::refreshItemData()
{
    if (m_fileObject->m_openFailed)
        return;
    if (m_playTimes.isEmpty()) {
        m_pLabFileLength->setText(m_lengthText);
    } else {
        // Sorted as text, which matches time order only for texts of equal width, such as
        // "00:09:59" before "00:10:00"; the last one is then the furthest position.
        std::sort(m_playTimes.begin(), m_playTimes.end());
        m_pLabFileLength->setText(m_playTimes.last() + "/" + m_lengthText);
    }
    update();
}

void Widget_Record_Item_TitleBar::CreatePixmap()
{
    // A snapshot: later changes to the row do not show in the drag picture until this is called
    // again.
    m_dragPixmap = grab();
}

void Widget_Record_Item_TitleBar::showBar()
{
    m_pBtnDelete->show();
}

void Widget_Record_Item_TitleBar::hideBar()
{
    m_pBtnDelete->hide();
}

QMimeData* Widget_Record_Item_TitleBar::createDragData() const
{
    auto* data = new QMimeData;
    // Text and no URL, so a row dropped back on the file list adds nothing there.
    data->setText(m_filePath);
    return data;
}

void Widget_Record_Item_TitleBar::mousePressEvent(QMouseEvent* event)
{
    // Happens for every button, so a right press also makes this the list's selected row before
    // the context menu opens.
    setSelectedColor(-1);
    if (m_parentList)
        m_parentList->SingleClickedItem(m_index);
    if (event->button() != Qt::LeftButton) {
        // The list decides about the context menu.
        event->ignore();
        return;
    }
    event->accept();
    m_pressPos = event->pos();
}

void Widget_Record_Item_TitleBar::mouseMoveEvent(QMouseEvent* event)
{
    // Adds the horizontal and vertical distance: with a start distance of 10, a move by (6, 5)
    // counts 11 and starts the drag.
    if ((event->buttons() & Qt::LeftButton)
        && (event->pos() - m_pressPos).manhattanLength() >= QApplication::startDragDistance()) {
        auto* drag = new QDrag(this);
        drag->setMimeData(createDragData());
        drag->setPixmap(m_dragPixmap);
        drag->setHotSpot(dragHotSpot());
        // Returns only when the drag has ended; nothing here removes the row after a move.
        drag->exec(Qt::MoveAction);
        drag->deleteLater();
    }
    event->ignore();
}

void Widget_Record_Item_TitleBar::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && m_parentList)
        m_parentList->DoubleClickedItem(m_index);
    event->accept();
}

void Widget_Record_Item_TitleBar::enterEvent(QEvent* event)
{
    // Moving onto a child such as the delete button sends the row no leave event, so the button
    // stays visible while the mouse reaches for it.
    showBar();
    QFrame::enterEvent(event);
}

void Widget_Record_Item_TitleBar::leaveEvent(QEvent* event)
{
    hideBar();
    QFrame::leaveEvent(event);
}

void Widget_Record_Item_TitleBar::paintEvent(QPaintEvent* event)
{
    // Children are painted after their parent, so the bar drawn here lies behind the labels.
    QFrame::paintEvent(event);
    if (m_playTimes.isEmpty())
        return;
    const qint64 total = playlist::TimeTextSeconds(m_lengthText);
    const qint64 played = playlist::TimeTextSeconds(*std::max_element(m_playTimes.begin(), m_playTimes.end()));
    // Row width 300, played "00:05:00" of "00:10:00": 300 of 600 seconds gives 300 - 132 = 168
    // pixels.
    const int barWidth = playlist::PlayedBarWidth(width(), played, total);
    if (barWidth <= 0)
        return; // a length of zero gives no meaningful bar
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawPixmap(QRect(0, 0, barWidth, height()), QPixmap(kPlayedPicture));
}
