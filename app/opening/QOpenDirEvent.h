// The event the main window posts to itself from its open menu, so that a chooser
// opens only after the menu has closed.
#pragma once

#include <QEvent>

class QObject;
class FileOpening;

class QOpenDirEvent : public QEvent
{
public:
    static constexpr int kType = 1333;

    // `openFiles` true: the file chooser; false: the folder chooser.
    explicit QOpenDirEvent(bool openFiles) : QEvent(static_cast<QEvent::Type>(kType)), m_flag(openFiles ? 1 : 0) {}

    int flag() const { return m_flag; }

private:
    int m_flag;
};

// Posts the event to `window` with normal priority.
void PostOpenDirEvent(QObject* window, bool openFiles);

// For an event of type 1333 runs the file chooser (flag not 0) or the folder
// chooser (flag 0) and returns true; false for every other event.
bool HandleOpenDirEvent(QEvent* event, FileOpening& opening);
