/*
 * Paints the bundled picture, smoothly scaled to the widget's current size, at each paint event,
 * and draws nothing when the picture cannot be loaded.
 */
#include "widgets/CustomWidget.h"

#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>

namespace {
const char kBackgroundPicture[] = ":/icons/gray1/background.png";
}

CustomWidget::CustomWidget(QWidget* parent) : QWidget(parent) {}

void CustomWidget::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    const QPixmap picture(kBackgroundPicture);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (!picture.isNull())
        painter.drawPixmap(QRect(0, 0, width(), height()), picture);
    event->accept();
}
