// Records that cross the adapter layer. Callers zero a record before filling it; the
// adapter keeps no pointer to a record after the call returns, except the play
// context, which it owns.
#pragma once

#include <cstdint>

#include "adapter/QZKDeviceTypes.h"

#include "VQNetDevice.h"
#include "VQPlayTypes.h"

class QObject;
class QWidget;
class QZKWin;

// Flags of PlayPreviewParam (and of the play context that copies them).
enum : int {
    kZKPlayStartAtOnce = 0x40,   // start playing as soon as the file is open
    kZKPlayJoinSyncGroup = 0x80, // add the new instance to the given sync group
};

// Where a local play shows its pictures.
struct PlayPreviewParam {
    QWidget* window;  // native child view of the play window; NULL: no output window
    void* syncGroup;  // play instance of the synchronised-group kind, or NULL
    int flags;        // kZKPlay* bits
};

// One file of a list is the play library's list entry: path in its first 1024 bytes,
// password in the 64 bytes at offset 1056, both NUL-terminated UTF-8.
using QZKFileListEntry = VQPlayFileListEntryV1;

struct QZKLocalRecordPlayFileListParam {
    QZKFileListEntry* entries;
    int count;
    void* playInstance;  // out: the play instance of the opened list
    QObject* receiver;   // gets the status events of the play
    void* user;          // handed back unchanged in every event
};

// Paths of the single-file records hold what a list entry holds.
constexpr int kZKPathCapacity = sizeof(QZKFileListEntry::path);
constexpr int kZKPasswordCapacity = sizeof(QZKFileListEntry::password);

struct QZKLocalRecordPlayParam {
    void* playInstance;  // out
    QObject* receiver;
    void* user;
    char path[kZKPathCapacity];
};

// The play context of one local (or device) play. Allocated zeroed and owned by the
// adapter; it is the user data of the status callback of its play instance.
struct _ZK_PREVIEW_ {
    void* netHandle;     // network stream handle; NULL for local play
    void* playInstance;
    int flags;           // copy of the PlayPreviewParam flags
    QObject* receiver;
    void* user;
    QZKWin* owner;       // NULL for local and synchronised plays
    // Names this open among all opens of the run, so that events still queued when
    // the play stops are recognised and dropped even if a later instance gets the
    // same address. 0: the play sends no events (opened without a window).
    uint64_t serial;
};

struct QZKConvertParam {
    void* playInstance;  // instance whose open file is converted
    char source[kZKPathCapacity];
    char target[kZKPathCapacity];
    void* user;
    int (*callback)(int code, void* user);
};

struct ZKLocalRecordParam {
    int kind;
    char path[kZKPathCapacity];
};

struct ZKLocalRecordParamEx {
    int values[4];       // the first and the fourth are passed on
    char targetPath[260];
    char secondName[260];
};

struct tagMYRECT {
    int left;
    int top;
    int right;
    int bottom;
};

// Snapshot record: the network library's capture request (two pointer-sized fields,
// the 260-byte target path, then the device's fields; the last, a 32-bit value, is its
// flags). The device capture hands a copy of the whole record on; the local snapshot
// reads only the path.
using QZKNetDevCaptureParam = ::QZKNetDevCaptureParam;

// Window and user pointer of an operation that reports through events.
struct QZKUserParam {
    QObject* receiver;
    void* user;
};

// Download record: the user data of the download status callbacks.
struct _ZK_DOWNLOAD_ {
    void* netHandle;
    QObject* receiver;
    void* user;
};

// Talk record: the user data of the talk's data callback (frames from the device) and
// of the microphone callback of its talk play instance (frames to the device).
struct _ZK_DUALTALk_ {
    void* netHandle;
    void* playInstance;
    QObject* receiver;
    void* user;
};

// Record-query record: the user data of the record-search callbacks; kept by the
// adapter until its connection stops, since the library may call back until then.
struct QZKRecordQuery {
    QObject* receiver;
    void* user;
};

// ImageHandle {pixel buffer, the adapter's context for the finished picture} is the
// play library's record (VQPlayTypes.h).
