/*
 * Carries the menu's choice through the event queue: one function posts it, the other turns it
 * back into a chooser call.
 */
#include "opening/QOpenDirEvent.h"

#include "opening/FileOpening.h"

#include <QCoreApplication>

void PostOpenDirEvent(QObject* window, bool openFiles)
{
    // Qt's queue takes ownership of the event, hence the plain new.
    QCoreApplication::postEvent(window, new QOpenDirEvent(openFiles), Qt::NormalEventPriority);
}

bool HandleOpenDirEvent(QEvent* event, FileOpening& opening)
{
    if (event->type() != QOpenDirEvent::kType)
        return false;
    auto* open = dynamic_cast<QOpenDirEvent*>(event);
    if (!open)
        return false;
    if (open->flag() != 0)
        opening.OpenFileDialog();
    else
        opening.OpenDirDialog();
    return true;
}
