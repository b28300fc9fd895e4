/*
 * Divides drawing between Qt and the play library through mIsRendering: while it is set, Qt gets
 * no paint engine and a paint event asks the adapter to repaint the play named by mHandle and
 * mPlayInstance.
 */
#include "playwindow/VideoScreen.h"

#include "adapter/QZKAdapter.h"

#include <QPaintEvent>

VideoScreen::VideoScreen(QWidget* parent) : QWidget(parent)
{
    // The play library receives this widget's own X window.
    setAttribute(Qt::WA_NativeWindow);
}

QPaintEngine* VideoScreen::paintEngine() const
{
    return mIsRendering ? nullptr : QWidget::paintEngine();
}

void VideoScreen::paintEvent(QPaintEvent* event)
{
    // Without a handle there is no play to repaint, so the event is just accepted.
    if (mHandle && mIsRendering) {
        if (QZKAdapterPlayNSynchroRePaint(mHandle, static_cast<unsigned long>(mPlayInstance)) != 0) {
            setAttribute(Qt::WA_PaintOnScreen);
            setAttribute(Qt::WA_NoSystemBackground);
        }
        return;
    }
    event->accept();
}
