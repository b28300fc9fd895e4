// Callbacks the adapter gives the network library (and the talk's microphone callback
// of the play library). They run on library threads, read only the records they are
// given and post custom events, so that the windows handle every report on the Qt
// main thread. A NULL context, receiver or (where the window's user pointer is read)
// user posts nothing.
#pragma once

#include "VQNet.h"

#include <cstdint>

// Messages of a connection and of its streams. 0 to 109: the connection's (user data =
// the QZKWin), 1000 to the connection's window. 200 to 207: a preview's (user data =
// its _ZK_PREVIEW_), 1002 to the preview's window. 303, 306 and 307: a device record
// play's (user data = its _ZK_PREVIEW_), 1016 through its owner to the connection's
// window. Any other message posts nothing.
void ConnectionCallback(unsigned message, void* user);
// Alarm reports of a connection (user data = the QZKWin): QZKWin::AlarmEvent.
void AlarmRptCallback(unsigned short code, const char* data, unsigned length, void* adapter);

// Frames of a preview into its play instance.
void DataCallback(void* frame, unsigned length, void* context);
// Frames of a device record play: 1 when the play instance took the frame, 0 when it
// refused it or there is none (the library then offers it again).
int RecordPlayDataCallback(const void* frame, unsigned length, void* context);

// Record search (user data = the QZKRecordQuery): a 1003 event with a 56-byte copy of a
// record detail, a 1004 event with a 12-byte copy of a day outline. A record shorter
// than its copy posts nothing.
void QueryRecordDetailCallback(const void* record, unsigned size, void* query);
void QueryRecordDayOutlineCallback(const void* record, unsigned size, void* query);
// The record callback of a record search: a record of the day outline's size goes to
// QueryRecordDayOutlineCallback, any other to QueryRecordDetailCallback.
void QueryRecordCallback(const void* record, unsigned size, void* query);

// A remote test's result (user data = the QZKWin): QZKWin::RemoteEvent.
void RemoteTestCallback(unsigned short type, void* data, unsigned length, void* adapter);
// Upgrade messages (user data = the QZKWin): 1007 to the upgrade's window.
void RemoteUpgradeCallback(unsigned code, uintptr_t param, void* adapter);
// Download status (user data = the _ZK_DOWNLOAD_): 1008 to the download's window.
void DownloadRecordStatusCallback(unsigned code, unsigned value, void* download);
void DownloadRecordStatusCallbackEx(int code, int value, int extra, void* download);
// Log query result: 1017 to the receiver, which is also the event's user.
void ZKNetQueryLogCallbackFun(void* data, unsigned length, void* receiver);

// Talk (user data = the _ZK_DUALTALk_): a frame from the device goes to the talk play
// instance; the end call (NULL, 0) posts 1011 with message 350.
void DualtalkDataCallback(const char* frame, unsigned length, void* talk);
// Microphone data of the talk play instance to the device. Returns 0.
int dual_speak_callback(int length, const char* data, void* talk);

// Tunnel request result: 1014 with the unsigned short that status points to.
bool P2PTunnelReqCallback(const void* status, int, void* receiver);
