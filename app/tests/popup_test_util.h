// Helpers of the pop-up tests.
#pragma once

#include "popup/Widget_Popup.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QList>
#include <QWidget>

#include <functional>

namespace vqapptest {

inline QList<Widget_Popup*> Popups()
{
    QList<Widget_Popup*> found;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* p = qobject_cast<Widget_Popup*>(w))
            found.append(p);
    }
    return found;
}

// Runs the event loop until the condition holds or the time is up.
inline bool WaitFor(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

inline void CloseAllPopups()
{
    for (Widget_Popup* p : Popups())
        delete p;
}

} // namespace vqapptest
