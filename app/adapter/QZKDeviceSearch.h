// The context of one LAN device search. Two parties hold it: the adapter, until its
// stop, and the network library, until its end call (a NULL reply). Whichever lets go
// last frees it, exactly once.
#pragma once

#include "VQNetLan.h"

#include <QMutex>

class QObject;

struct QZKSearchContext {
    QObject* receiver; // NULL once the adapter stopped the search
    void* user;
    QMutex mutex;
    int references;
};

// A new context holding both references.
QZKSearchContext* QZKNewSearchContext(QObject* receiver, void* user);
// The adapter lets go: no event follows; frees the context when the library's end came.
void QZKStopSearchContext(QZKSearchContext* search);
// Contexts not freed yet (for checks of the release rule).
int QZKLiveSearchContexts();

// Each reply becomes a 1001 event with a 452-byte copy and the search's user; the end
// call (NULL reply) an empty 1001 event, the end mark. Nothing after the stop. Returns 1
// while the search is the window's, 0 otherwise.
int SearchDevCallback(const SearchDevRsp* reply, void* search);
