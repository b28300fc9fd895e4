// Events made on play-library threads reach the Qt main thread through
// QCoreApplication::postEvent. Qt 5 guards its event queue with futex-based locks that
// the thread sanitizer cannot see, so it would take every field of such an event for a
// race. These marks state the hand-off the queue really makes: the poster releases the
// event, the main thread acquires it before its first look. They compile to nothing
// outside thread-sanitizer builds.
#pragma once

#include <QCoreApplication>
#include <QEvent>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

inline void PostFromLibraryThread(QObject* receiver, QEvent* event, int priority = Qt::NormalEventPriority)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_release(event);
#endif
    QCoreApplication::postEvent(receiver, event, priority);
}

inline void TakeFromLibraryThread(const QEvent* event)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<QEvent*>(event));
#else
    (void)event;
#endif
}
