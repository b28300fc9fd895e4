/*
 * Builds a panel of caption and value labels in code and fills the values from a
 * VQPlayGetFileInfoParam. The constructor has setupForm and addRow create the widgets before it
 * hides, styles, captions or connects them, so that order must stay. Later, setFileInfo writes the
 * five visible values together, while setTime rewrites only the time; both format it through
 * toDateTime. The panel keeps no copy of the data apart from the label texts, and closing only
 * hides it.
 */
#include "fileinfo/FileInfoFrame.h"

#include <QAction>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include <limits>

namespace {

constexpr quint64 kMicrosecondsPerSecond = 1000000;
const char kPlaceholder[] = "TextLabel";

// A fixed-size text field of the file information: up to its first zero byte,
// never beyond the field.
QString FieldText(const char* field)
{
    // qstrnlen stops at kTextFieldSize, so a field with all 32 bytes in use needs no terminating
    // zero. The pointer must lead to at least that many readable bytes unless a zero comes
    // earlier.
    return QString::fromLatin1(field, int(qstrnlen(field, FileInfoFrame::kTextFieldSize)));
}

} // namespace

QString toDateTime(quint64 microseconds)
{
    // Adding half a second before the division rounds to nearest: 1499999 becomes 1999999 and
    // gives second 1, while 1500000 becomes 2000000 and gives second 2. Within half a second of
    // the type's maximum the sum would wrap round to a tiny value, so such input is left
    // unrounded.
    const quint64 rounded = microseconds > std::numeric_limits<quint64>::max() - kMicrosecondsPerSecond / 2
                                ? microseconds
                                : microseconds + kMicrosecondsPerSecond / 2;
    const quint32 seconds = quint32(rounded / kMicrosecondsPerSecond);
    const QDateTime utc = QDateTime::fromSecsSinceEpoch(qint64(seconds), Qt::UTC);
    const QDate date = utc.date();
    const QTime time = utc.time();
    return QString::asprintf("%d-%d-%d %02d:%02d:%02d", date.year(), date.month(), date.day(), time.hour(),
                             time.minute(), time.second());
}

FileInfoFrame::FileInfoFrame(QWidget* parent) : QFrame(parent)
{
    // Creates every widget used below; until it has run, the member pointers are null.
    setupForm();
    // The frame count row is built like the others but stays hidden, and neither setUiText nor
    // setFileInfo writes to it.
    m_pFrameCount->hide();
    m_pFrameCountInfo->hide();

    m_pFrameTitle->setObjectName("FileInfoFrameTitle");
    m_pFrameTitle->setStyleSheet("background-color:rgb(36, 46, 97)");
    // A style sheet also reaches child widgets, so the title bar and the button carry their own to
    // override this colour.
    setStyleSheet("background-color:rgb(66, 70, 100)");
    m_pBtnClose->setObjectName("ToolButton0");
    m_pBtnClose->setStyleSheet("background-image:url(:/icons/gray1/exit.png)");

    setUiText();
    connect(m_pBtnClose, &QToolButton::clicked, this, &FileInfoFrame::OnExitClicked);
}

QHBoxLayout* FileInfoFrame::addRow(const char* layoutName, QLabel** caption, const char* captionName,
                                   QLabel** value, const char* valueName)
{
    auto* row = new QHBoxLayout();
    row->setObjectName(layoutName);
    const QMargins margins = row->contentsMargins();
    // Only the side margins are fixed; top and bottom keep what the style supplies.
    row->setContentsMargins(10, margins.top(), 10, margins.bottom());
    *caption = new QLabel(kPlaceholder, this);
    (*caption)->setObjectName(captionName);
    *value = new QLabel(kPlaceholder, this);
    (*value)->setObjectName(valueName);
    // The labels already belong to the panel; the row becomes owned by m_verticalLayout once it is
    // added there.
    row->addWidget(*caption);
    row->addWidget(*value);
    m_verticalLayout->addLayout(row);
    return row;
}

void FileInfoFrame::setupForm()
{
    setObjectName("FileInfoFrame");
    resize(368, 276);
    setFrameShape(QFrame::StyledPanel);
    setFrameShadow(QFrame::Raised);

    m_verticalLayout = new QVBoxLayout(this);
    m_verticalLayout->setObjectName("verticalLayout");
    m_verticalLayout->setContentsMargins(0, 0, 0, 0);

    m_pFrameTitle = new QFrame(this);
    m_pFrameTitle->setObjectName("m_pFrameTitle");
    m_pFrameTitle->setFrameShape(QFrame::StyledPanel);
    m_pFrameTitle->setFrameShadow(QFrame::Raised);
    auto* titleLayout = new QHBoxLayout(m_pFrameTitle);
    titleLayout->setObjectName("horizontalLayout");
    m_pTitle = new QLabel(kPlaceholder, m_pFrameTitle);
    m_pTitle->setObjectName("m_pTitle");
    m_pBtnClose = new QToolButton(m_pFrameTitle);
    m_pBtnClose->setObjectName("m_pBtnClose");
    m_pBtnClose->setFixedSize(26, 26);
    titleLayout->addWidget(m_pTitle);
    titleLayout->addWidget(m_pBtnClose);
    m_verticalLayout->addWidget(m_pFrameTitle);

    addRow("horizontalLayout_2", &m_pMac, "m_pMac", &m_pMacInfo, "m_pMacInfo");
    addRow("horizontalLayout_3", &m_pDeviceSN, "m_pDeviceSN", &m_pDeviceSNInfo, "m_pDeviceSNInfo");
    addRow("horizontalLayout_4", &m_pChannel, "m_pChannel", &m_pChannelInfo, "m_pChannelInfo");
    addRow("horizontalLayout_5", &m_pBeginTime, "m_pBeginTime", &m_pBeginTimeInfo, "m_pBeginTimeInfo");
    addRow("horizontalLayout_6", &m_pDeviceType, "m_pDeviceType", &m_pDeviceTypeInfo, "m_pDeviceTypeInfo");
    addRow("horizontalLayout_7", &m_pFrameCount, "m_pFrameCount", &m_pFrameCountInfo, "m_pFrameCountInfo");
}

void FileInfoFrame::setUiText()
{
    m_pTitle->setText("WaterMark");
    m_pMac->setText("Mac");
    m_pDeviceSN->setText("SN");
    m_pChannel->setText("Channel");
    m_pBeginTime->setText("GTime");
    m_pDeviceType->setText("DeviceType");
}

void FileInfoFrame::setFileInfo(VQPlayGetFileInfoParam info)
{
    m_pMacInfo->setText(FieldText(info.mac));
    m_pDeviceSNInfo->setText(FieldText(info.serialNo));
    // Shown counting from one, so a stored 0 reads "1". Widening before the addition keeps a
    // narrower field at its maximum from wrapping to 0.
    m_pChannelInfo->setText(QString::number(quint64(info.channel) + 1));
    m_pBeginTimeInfo->setText(toDateTime(info.beginTime));
    m_pDeviceTypeInfo->setText(FieldText(info.deviceType));
}

void FileInfoFrame::setTime(quint64 microseconds)
{
    m_pBeginTimeInfo->setText(toDateTime(microseconds));
}

void FileInfoFrame::OnExitClicked()
{
    // The action is optional. Hiding happens separately below, so the button works without one and
    // does not depend on what is connected to the action.
    if (m_action)
        m_action->setChecked(false);
    hide();
}
