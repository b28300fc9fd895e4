// Opening one local recording through the adapter, as the file list's probe and the
// play windows do: one zeroed list entry with the path (and a password when one is
// known), the edition's hardware-decoding switch, and the password bytes wiped from
// the entry once the adapter has copied them.
#pragma once

#include "adapter/QZKFileCheck.h"

#include <QString>

class QObject;
class QWidget;

struct LocalFileOpen {
    void* handle = nullptr;               // adapter handle; null when the open failed
    unsigned long long playInstance = 0;  // the play instance of the open list
    bool passwordNeeded = false;          // the open failed for a missing or wrong password
    QZKEntryFill fill = QZKEntryFill::Ok; // not Ok: the adapter was not called
};

// view null: the list is only opened (the probe); otherwise it plays into the view at
// once. receiver gets the play's status events and is the user pointer.
LocalFileOpen OpenLocalRecording(QWidget* view, QObject* receiver, const QString& path,
                                 const QString& password = QString());

// The message that says why an entry could not be filled (a path or password too long
// for the play library's fields is refused, never cut); empty for Ok.
QString EntryRefusalText(QZKEntryFill fill);
