/*
 * Shows one message, as plain text or as a link, and manages its own lifetime. setText() stores
 * the text and kind and starts the timer; the enter and leave events stop and restart it, and its
 * timeout leads to closeResponse(). A press on the label reaches openFolder(), which uses the
 * stored text and kind. The object deletes itself, so it must be created with new.
 */
#include "popup/Widget_Popup.h"

#include "log/PlayerLog.h"
#include "platform/FileReveal.h"
#include "popup/Picture_label.h"

#include <QApplication>
#include <QDebug>
#include <QFontMetrics>
#include <QPainter>
#include <QStyleOption>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

bool PopupKindHasPath(int kind)
{
    return kind >= 1 && kind <= 3;
}

Widget_Popup::Widget_Popup(QWidget* parent) : QWidget(parent)
{
    setObjectName("PopupWidget");
    setFixedSize(kWidth, kHeight);
    // A tooltip window is a top-level window without a frame.
    setWindowFlags(Qt::ToolTip);

    m_label = new Picture_label(this);
    m_label->setCursor(Qt::PointingHandCursor);
    m_label->setWordWrap(true);
    m_label->setStyleSheet("color:white;");
    m_label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse |
                                     Qt::LinksAccessibleByKeyboard);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(2);
    layout->setContentsMargins(20, 10, 20, 10);
    layout->addWidget(m_label);

    m_timer = new QTimer(this);
    m_timer->setInterval(kCloseAfterMs);
    // Never early: a coarse timer may fire up to 5 % before its time.
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, &Widget_Popup::closeResponse);
    connect(m_label, &Picture_label::openFileReq, this, &Widget_Popup::openFolder);
}

QSize Widget_Popup::sizeHint() const
{
    return QSize(kWidth, kHeight);
}

bool Widget_Popup::setText(const QString& text, int kind)
{
    m_kind = kind;
    m_text = text;
    if (kind == 0) {
        // Plain messages never become markup, whatever characters they hold.
        m_label->setTextFormat(Qt::PlainText);
        m_label->setText(text);
    } else if (PopupKindHasPath(kind)) {
        // Only the visible text is shortened; the link target keeps the full path. The 160 pixels
        // are the width of 200 less the two side margins of 20.
        const QFontMetrics metrics(QApplication::font());
        const QString shown = metrics.elidedText(text, Qt::ElideMiddle, kLinkTextWidth);
        const QString target = QUrl::fromLocalFile(text).toString(QUrl::FullyEncoded);
        m_label->setTextFormat(Qt::RichText);
        m_label->setText(QStringLiteral("<a style=\"color:green;\" href = \"") + target.toHtmlEscaped() +
                         QStringLiteral("\">") + shown.toHtmlEscaped() + QStringLiteral("</a>"));
    } else {
        return false;
    }
    // The count starts here, not in show(), so a refused kind never starts it.
    m_timer->start();
    return true;
}

void Widget_Popup::closeResponse()
{
    m_timer->stop();
    // close() can bring a leave event that starts the timer again; with the connection gone, that
    // cannot run this slot a second time.
    disconnect(m_timer, &QTimer::timeout, this, &Widget_Popup::closeResponse);
    close();
    // Deletion waits for the event loop because this slot may still be running inside the timer's
    // signal, and the timer is a child of this object.
    deleteLater();
}

void Widget_Popup::openFolder()
{
    // Only a pop-up about a written file names something to reveal.
    if (!PopupKindHasPath(m_kind))
        return;
    // The stored text is used because the label may show a shortened path. Backslashes become
    // slashes, so "C:\rec\a.mp4" turns into "C:/rec/a.mp4".
    QString path = m_text;
    path.replace('\\', '/');
    qCDebug(vqPlayerLog).noquote() << "strTemp = " + path;
    vqapp::RevealFile(path);
}

void Widget_Popup::enterEvent(QEvent* event)
{
    m_timer->stop();
    QWidget::enterEvent(event);
}

void Widget_Popup::leaveEvent(QEvent* event)
{
    m_timer->start(kCloseAfterMs);
    QWidget::leaveEvent(event);
}

void Widget_Popup::paintEvent(QPaintEvent*)
{
    // Lets the application style sheet paint the pop-up's background.
    QStyleOption option;
    option.initFrom(this);
    QPainter painter(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
}
