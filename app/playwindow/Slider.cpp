/*
 * Turns left-button presses and drags into slider values and signals press and release. The slider
 * filters its own events, so eventFilter() sets the value before QSlider's own handlers receive
 * the event. mPressed carries the state from the press to the moves that follow.
 */
#include "playwindow/Slider.h"

#include <QMouseEvent>

#include <cmath>

Slider::Slider(QWidget* parent, Qt::Orientation orientation) : QSlider(orientation, parent)
{
    installEventFilter(this);
}

// Scales x by its share of the width: with width 200 and range 0 to 100, x = 50 gives 25. A width
// of zero returns the minimum and so avoids a division by zero.
int Slider::valueAt(double x) const
{
    const int w = width();
    if (w <= 0)
        return minimum();
    const double v = minimum() + static_cast<double>(maximum() - minimum()) * std::lround(x) / w;
    return static_cast<int>(v);
}

bool Slider::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != this || !isEnabled())
        return QSlider::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton) {
            setValue(valueAt(mouse->localPos().x()));
            mPressed = true;
            emit mySliderPressed();
        }
        break;
    }
    case QEvent::MouseMove:
        if (mPressed)
            setValue(valueAt(static_cast<QMouseEvent*>(event)->localPos().x()));
        break;
    case QEvent::MouseButtonRelease:
        mPressed = false;
        emit mySliderReleased();
        break;
    default:
        break;
    }
    return QSlider::eventFilter(watched, event);
}
