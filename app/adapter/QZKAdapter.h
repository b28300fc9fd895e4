// The adapter layer's free functions: the only road from the windows to the play and
// network libraries. Each takes or returns an opaque adapter handle, checks its
// arguments, starts the libraries on the first opening call and forwards to the
// handle's adapter object. None throws or shows a message: a failed check returns the
// function's fixed failure value (1 for most int results, NULL for handles, -1 for
// the play-mode getter, 0 where noted). Qt main thread only.
#pragma once

#include "adapter/QZKAdapterTypes.h"

#include "VQNet.h"
#include "VQPlay.h"

class QObject;

// ---- Libraries and handles ----

// Returns 0 and does nothing: the libraries start on first use.
int QZKAdapterInit();
// Releases what the opening calls started; nothing when nothing was started.
void QZKAdapterRelease();

// Opens one file (kind 0 only). NULL on failure; the handle otherwise, with the play
// instance in file->playInstance.
void* QZKAdapterStartLocalPlayHandle(int kind, PlayPreviewParam* preview, QZKLocalRecordPlayParam* file);
// Opens a list of files (kind 0 only). NULL on failure, with *passwordNeeded telling
// whether a password was missing or wrong; the handle otherwise, with the play
// instance in list->playInstance. Entries must hold terminated texts naming regular
// files (QZKFillFileEntry fills one).
void* QZKAdapterStartLocalFileListPlay(int kind, PlayPreviewParam* preview, QZKLocalRecordPlayFileListParam* list,
                                       bool* passwordNeeded, bool hardwareDecode);
// Stops, closes and destroys the play and deletes the handle.
void QZKAdapterStopLocalPlayHandle(void* handle);

// ---- LAN device search ----

// The running search's context, NULL when none runs.
extern void* g_ZKsearch;
// Starts a LAN search (kind 0 only) whose replies arrive as 1001 events, then an empty
// 1001 event at its end. 1 when refused: another kind, libraries not started, or a
// search already running; 0 otherwise.
int QZKAdapterSearchDev(int kind, const QZKUserParam* param);
// Stops the running search: no event follows. 1 for another kind or libraries not
// started, else 0.
int QZKAdapterStopSearch(int kind);

// ---- Device connection and its operations (failure value in brackets) ----
// Results named "0/1" are 0 on success and 1 on failure. "connection" checks fail when
// the handle's connection start gave no connection.

// Opens a connection handle (kind 0 only): NULL for a NULL record or another kind or
// when the libraries do not start; otherwise the handle, also when the connection
// itself could not be started (its device operations then all fail).
void* QZKAdapterConnectionStart(int kind, QZKNetConnectionParam* param);
void* QZKAdapterConnectionStartEx(int kind, QZKNetConnectionParamEx* param);
// Logs out (when connected) and deletes the handle; stop every stream first.
void QZKAdapterConnectionStop(void* handle);
int QZKAdapterGetDevInfo(void* handle, LoginRsp* info, int size);                                        // [1] 0/1
_ZK_PREVIEW_* QZKAdapterStartPreview(void* handle, const QZKNetPreviewParam* param,
                                     const PlayPreviewParam* view);                                      // [NULL]
void QZKAdapterStopPreview(void* handle, _ZK_PREVIEW_* context);
int QZKAdapterPTZControl(void* handle, unsigned command, const PTZControlReq* request);                  // [1] 0/1
int QZKAdapterQueryParam(void* handle, const VQNetQueryParamParam* param);                               // [1] 0/1
int QZKAdapterQueryParamEx(void* handle, const VQNetQueryParamParamEx* param);                           // [1] 0/1
int QZKAdapterQueryDefaultParam(void* handle, const VQNetQueryParamParam* param);                        // [1] 0/1
int QZKAdapterQueryDefaultParamEx(void* handle, const VQNetQueryParamParamEx* param);                    // [1] 0/1
int QZKAdapterQueryTemporaryParam(void* handle, const VQNetQueryTemporaryParamParam* param);             // [1] 0/1
int QZKAdapterSetParam(void* handle, const VQNetSetParamParam* param);                                   // [1] 0/1
int QZKAdapterSetParamEx(void* handle, const VQNetSetParamParamEx* param);                               // [1] 0/1
int QZKAdapterRemoteTest(void* handle, const QZKNetRemoteTestParam* param);                              // [1] 0/1
void QZKAdapterRemoteTestStop(void* handle, int testType);
bool QZKAdapterGetRemoteTestNotify(void* handle, void* user, QObject* receiver, int testType);           // [false]
void* QZKAdapterStartRemoteUpgrade(void* handle, const QZKNetRemoteUpgradeParam* param);                 // [NULL]
void QZKAdapterStopRemoteUpgrade(void* handle, void** upgrade);
// Downloads: NULL in this system (the network library starts none).
_ZK_DOWNLOAD_* QZKAdapterStartDownloadRecord(void* handle, const QZKNetDownloadRecordParam* param);      // [NULL]
_ZK_DOWNLOAD_* QZKAdapterStartDownloadRecordEx(void* handle, const QZKNetDownloadRecordParamEx* param);  // [NULL]
void QZKAdapterStopDownloadRecord(void* handle, _ZK_DOWNLOAD_* download);
void QZKAdapterAlarmSubscribe(void* handle, int on);
// Record search (flag 0 only): results arrive as 1003 and 1004 events.
int QZKAdapterQueryRecord(void* handle, const QZKNetQueryRecordParam* param, int flag);                  // [1] 0/1
_ZK_PREVIEW_* QZKAdapterStartNetRecordPlay(void* handle, QZKNetRecordPlayParam* param,
                                           const PlayPreviewParam* view);                                // [NULL]
void QZKAdapterStopNetRecordPlay(void* handle, _ZK_PREVIEW_* context, int);
// A synchronised group. create 1: a new handle into `handle` and its group context;
// create 0: a further group on the existing handle. NULL on failure.
_ZK_PREVIEW_* QZKAdapterCreateSysRecordPlay(int kind, void*& handle, QZKUserParam* param, int create);
int QZKAdapterStartSysRecordPlay(void* handle, _ZK_PREVIEW_* context, int withPlay);                    // [1]
void QZKAdapterStopSysRecordPlay(void* handle, _ZK_PREVIEW_* context, int);
// Destroys the group (1 when the play library refuses, the context then kept); with
// release 1 also deletes the handle and clears the caller's variable.
int QZKAdapterDestroySysRecordPlay(void*& handle, _ZK_PREVIEW_* context, int release);                  // [1]
void QZKAdapterReposRecordData(void* handle, _ZK_PREVIEW_* context, const ReposRecordDataReq* request);
void QZKAdapterReqRecordPlayCtrol(void* handle, _ZK_PREVIEW_* context, int subType);
_ZK_DUALTALk_* QZKAdapterStartDualtalk(void* handle, QZKUserParam* param);                               // [NULL]
void QZKAdapterStopDualtalk(void* handle, _ZK_DUALTALk_* talk);
// Command `second` with `first` as its second value.
void QZKAdapterSimpleCmd(void* handle, int first, int second, void* data, int length);
// 1 when the log was read (it arrives as 1017), else 0.
int QZKAdapterQueryLog(void* handle, QZKNetQueryLogParam* param);                                       // [0]

// ---- Device requests without a handle ----

// The encryption switch (kind 0 only): 1 for another kind or libraries not started.
int QZKAdapterSetEncription(int kind, bool on);
// The device-id lookup; its answer arrives as 1013. NULL in this system, and NULL for a
// device id or server address holding a control character.
void* QZKAdapterStartGetIpAndPortFromID(QZKIDConnectionParam* param);
void QZKAdapterStoptGetIpAndPortFromID(void* lookup);
// Whether a LAN device accepted the new network settings; false for NULL.
bool QZKAdapterSetNewDevInfo(const _NewNetMDevInfoReq_* request);

// ---- Play operations (failure value in brackets) ----

// A snapshot: where 0 on the device of the handle's connection (0 when written, else 1),
// where 1 of the local play (the play library's result); any other where: 1.
int QZKAdapterCapture(void* handle, const QZKNetDevCaptureParam* param, int where, unsigned long play); // [1]
int QZKAdapterStartlocalrecord(void* handle, unsigned long play, const ZKLocalRecordParam* param);       // [1]
int QZKAdapterStartlocalrecordEx(void* handle, unsigned long play, const ZKLocalRecordParamEx* param);   // [1]
int QZKAdapterStoplocalrecord(void* handle, unsigned long play, unsigned long long& begin,
                              unsigned long long& end, int, int);                                        // [1]
int QZKAdapterSwitchRecordFile(void* handle, unsigned long play, const ZKLocalRecordParam* param);       // [1]
unsigned long long QZKAdapterGetCurPlayedTime(void* handle, unsigned long play, int, int);               // [0]
int QZKAdapterPlayConvertFileStart(void* handle, QZKConvertParam* param);                                // [0]
int QZKAdapterPlayConvertFileStop(void* handle, unsigned long play);                                     // [0]
int QZKAdapterSetPlayMode(void* handle, unsigned long play, int mode, int, int, int frameInterval);      // [1]
int QZKAdapterGetPlayMode(void* handle, unsigned long play, int, int);                                   // [-1]
int QZKAdapterPlayRePaint(void* handle, unsigned long play);                                             // [0]
int QZKAdapterPlayNSynchroRePaint(void* handle, unsigned long play);                                     // [0]
int QZKAdapterPlayRegisterDrawFun(void* handle, unsigned long play, VQPlayDrawCallback draw, void* user,
                                  void* widget);                                                         // [1]
int QZKAdapterPlayOpenSound(void* handle, unsigned long play, int, int);                                 // [1]
int QZKAdapterPlayCloseSound(void* handle, unsigned long play, int, int);                                // [1]
int QZKAdapterSetPlayVolume(void* handle, unsigned long play, int volume, int, int);                     // [1]
int QZKAdapterGetPlayVolume(void* handle, unsigned long play, int, int);                                 // [0]
int QZKAdapterPlaySetMute(void* handle, unsigned long play, int mute, int, int);                         // [1]
int QZKAdapterPlayGetMute(void* handle, unsigned long play, int, int);                                   // [0]
int QZKAdapterSetMicPlayVolume(void* handle, int volume);                                                // [1]
int QZKAdapterGetMicPlayVolume(void* handle);                                                            // [0]
int QZKAdapterSetMicMute(void* handle, int mute);                                                        // [1]
int QZKAdapterGetMicMute(void* handle);                                                                  // [0]
int QZKAdapterGetPlayTimeRange(void* handle, unsigned long play, unsigned long long& begin,
                               unsigned long long& end);                                                 // [1]
int QZKAdapterSetPlayTimePos(void* handle, unsigned long play, unsigned long long time);                 // [1]
int QZKAdapterSetPlayTimePosEx(void* handle, unsigned long play, unsigned long long time);               // [1]
int QZKAdapterSetViewArea(void* handle, unsigned long play, tagMYRECT& rect, int width, int height, int); // [1]
int QZKAdapterGetImageInfo(void* handle, unsigned long play, int& width, int& height, int& bitsPerPixel,
                           int);                                                                         // [1]
int QZKAdapterGetPosImageData(void* handle, unsigned long play, unsigned long long time,
                              ImageHandle* (*allocate)(int, int, void*), void* user, int);               // [1]
// 0 after the call whatever the play library says; 1 when a check fails.
int QZKAdapterVideoDisplayscale(void* handle, unsigned long play, int mode);
int QZKAdapterSetOsdString(void* handle, unsigned long play, int index, __osd_info_t* info);             // [1]
int QZKAdapterRemoveOsdstring(void* handle, unsigned long play, int index);                              // [1]
// Fills the record's outputs; the caller reads them. Nothing for a NULL record.
void QZKAdapterGetFileInfo(void* handle, VQPlayGetFileInfoParam* param);
void QZKAdapterChangeRenderProportion(void* handle, unsigned long play, int mode);

// ---- Without a handle ----

// A picture from a record file (1 when the instance cannot be made or the record is
// unusable; otherwise the play library's result).
int QZKAdapterCreatePicbylocalFile(ZKLocalRecordParamEx* param);

// Entries kept for callers of the layer; none is supported.
int QZKAdapterPlay264ToAviStart(unsigned long play, char* source, char* target, void* user,
                                int (*callback)(int, void*)); // 1
int QZKAdapterPlay264ToAviStop(unsigned long play);           // 1
int QZKAdapterShowWaterMark(unsigned long play);              // 1
void QZKAdapterUseWaterMarkDecorder(int use);                 // nothing
