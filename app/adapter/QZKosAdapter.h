// The adapter's abstract interface: one virtual operation per thing the windows (or a
// device-viewing front end) ask of the libraries. QZKWin is its only implementation.
// "connection" is the network library's connection handle of the adapter handle.
#pragma once

#include "adapter/QZKAdapterTypes.h"

#include "VQPlay.h"

class QObject;

// A context returned by a start or create call belongs to the caller until it goes to its own
// counterpart. StartPreview, StartRecordPlay and CreateSysRecordPlay all return a _ZK_PREVIEW_,
// yet their teardowns differ, so the compiler will not catch a context handed to the wrong one.
class QZKosAdapter {
public:
    // Virtual so that deleting an adapter through this interface also runs the destructor of the
    // implementation.
    virtual ~QZKosAdapter() {}

    virtual void* ConnectionStart(QZKNetConnectionParam* param) = 0;
    virtual void* ConnectionStartEx(QZKNetConnectionParamEx* param) = 0;
    virtual void ConnectionStop(void** connection) = 0;
    virtual int GetDevInfo(void* connection, LoginRsp* info, unsigned size) = 0;
    // QZKWin returns null when param or view is null, or when the play instance or the stream
    // cannot be made. A view without a window still streams, but drawing and picture callbacks are
    // not set up. The buffering level picks the cushion: 0 turns it off, 3 gives 500 ms, 7 gives
    // 100 ms, and 9 keeps the library's default.
    virtual _ZK_PREVIEW_* StartPreview(void* connection, const QZKNetPreviewParam* param,
                                       const PlayPreviewParam* view) = 0;
    // The network stream ends before the play instance is destroyed and the context deleted,
    // because the stream's data callback has that context as its user data. The pointer is dead
    // afterwards; null is ignored.
    virtual void StopPreview(void* connection, _ZK_PREVIEW_* context) = 0;
    virtual int PTZControl(void* connection, unsigned command, const PTZControlReq* request) = 0;
    virtual int QueryParam(void* connection, const VQNetQueryParamParam* param) = 0;
    virtual int QueryParamEx(void* connection, const VQNetQueryParamParamEx* param) = 0;
    virtual int QueryDefaultParam(void* connection, const VQNetQueryParamParam* param) = 0;
    virtual int QueryDefaultParamEx(void* connection, const VQNetQueryParamParamEx* param) = 0;
    virtual int QueryTemporaryParam(void* connection, const VQNetQueryTemporaryParamParam* param) = 0;
    virtual int SetParam(void* connection, const VQNetSetParamParam* param) = 0;
    virtual int SetParamEx(void* connection, const VQNetSetParamParamEx* param) = 0;
    virtual int RemoteTest(void* connection, const QZKNetRemoteTestParam* param) = 0;
    virtual void RemoteTestStop(void* connection, int testType) = 0;
    virtual bool GetRemoteTestNotify(void* connection, void* user, QObject* receiver, int testType) = 0;
    virtual void* StartRemoteUpgrade(void* connection, const QZKNetRemoteUpgradeParam* param) = 0;
    virtual void StopRemoteUpgrade(void** upgrade) = 0;
    // The returned record is also the user data of the status callback, so it has to outlive the
    // network job. Null means a null param, no memory or no job started, and then there is nothing
    // to stop.
    virtual _ZK_DOWNLOAD_* StartDownloadRecord(void* connection, const QZKNetDownloadRecordParam* param) = 0;
    virtual _ZK_DOWNLOAD_* StartDownloadRecordEx(void* connection, const QZKNetDownloadRecordParamEx* param) = 0;
    // Stops the network job first and deletes the record second, since the job's callback refers
    // to the record. Null is ignored.
    virtual void StopDownloadRecord(_ZK_DOWNLOAD_* download) = 0;
    virtual void AlarmSubscribe(void* connection, int on) = 0;
    virtual int NetCapture(void* connection, const QZKNetDevCaptureParam* param) = 0;
    virtual int LocalCapture(unsigned long play, const QZKNetDevCaptureParam* param) = 0;
    virtual int Startlocalrecord(unsigned long play, const ZKLocalRecordParam* param) = 0;
    virtual int StartlocalrecordEx(unsigned long play, const ZKLocalRecordParamEx* param, void* connection) = 0;
    virtual int Stoplocalrecord(unsigned long play, unsigned long long& begin, unsigned long long& end, int,
                                int) = 0;
    virtual int SwitchRecordFile(unsigned long play, const ZKLocalRecordParam* param) = 0;
    virtual int QueryRecord(void* connection, const QZKNetQueryRecordParam* param) = 0;
    // The view's flags are compared as a whole value: play starts at once only for exactly
    // kZKPlayStartAtOnce, and the instance joins view->syncGroup only for exactly
    // kZKPlayJoinSyncGroup. Combining the two bits would do neither.
    virtual _ZK_PREVIEW_* StartRecordPlay(void* connection, QZKNetRecordPlayParam* param,
                                          const PlayPreviewParam* view) = 0;
    // Stops the play itself only if the context was started with exactly the start-at-once flag;
    // the stream, the play instance and the context go in every case.
    virtual void StopRecordPlay(_ZK_PREVIEW_* context, int) = 0;
    // Makes a group play instance without any network stream; param may be null, which leaves
    // receiver and user null. The order is create, start, stop, destroy.
    virtual _ZK_PREVIEW_* CreateSysRecordPlay(QZKUserParam* param, int) = 0;
    // Returns 1 for a null context, otherwise the play library's own result. QZKWin does not use
    // the connection.
    virtual int StartSysRecordPlay(void* connection, _ZK_PREVIEW_* context, int) = 0;
    // Halts the group's play but keeps its instance and context, so DestroySysRecordPlay must
    // still follow.
    virtual void StopSysRecordPlay(_ZK_PREVIEW_* context, int) = 0;
    // Returns 0 once the context is freed. On 1 with a non-null context the play instance could
    // not be destroyed and the context is still allocated, so the caller keeps ownership.
    virtual int DestroySysRecordPlay(_ZK_PREVIEW_* context, int) = 0;
    // Moves the stream, then flushes the play through its restart mode, then asks for data again;
    // replaying before the flush could lose new data. The result is that of the mode change, or 1
    // for a null context.
    virtual int ReposRecordData(_ZK_PREVIEW_* context, const ReposRecordDataReq* request) = 0;
    virtual void ReqRecordPlayCtrol(_ZK_PREVIEW_* context, int subType) = 0;
    virtual unsigned long long GetCurPlayedTime(void* connection, unsigned long play, int, int) = 0;
    virtual int SetPlayMode(unsigned long play, int mode, int, int, int frameInterval) = 0;
    virtual int GetPlayMode(unsigned long play, int, int) = 0;
    virtual int PlayRePaint(unsigned long play) = 0;
    virtual int PlayNSynchroRePaint(unsigned long play) = 0;
    virtual int PlayRegisterDrawFun(unsigned long play, VQPlayDrawCallback draw, void* user, void* widget) = 0;
    // A null param is accepted and leaves the talk without receiver and user. The microphone
    // callback is registered last, when the network talk it sends through already exists.
    virtual _ZK_DUALTALk_* StartDualtalk(void* connection, QZKUserParam* param) = 0;
    virtual int PlayConvertFileStart(QZKConvertParam* param) = 0;
    virtual int PlayConvertFileStop(unsigned long play) = 0;
    virtual void StopDualtalk(void* connection, _ZK_DUALTALk_* talk) = 0;
    virtual int PlayOpenSound(unsigned long play, int, int) = 0;
    virtual int PlayCloseSound(unsigned long play, int, int) = 0;
    virtual int SetPlayVolume(unsigned long play, int volume, int, int) = 0;
    virtual int GetPlayVolume(unsigned long play, int, int) = 0;
    virtual int PlaySetMute(unsigned long play, int mute, int, int) = 0;
    virtual int PlayGetMute(unsigned long play, int, int) = 0;
    virtual int SetMicPlayVolume(int volume) = 0;
    virtual int GetMicPlayVolume() = 0;
    virtual int SetMicMute(int mute) = 0;
    virtual int GetMicMute() = 0;
    virtual _ZK_PREVIEW_* StartLocalPlayHandle(PlayPreviewParam* preview, QZKLocalRecordPlayParam* file) = 0;
    virtual _ZK_PREVIEW_* StartLocalFileListPlay(PlayPreviewParam* preview, QZKLocalRecordPlayFileListParam* list,
                                                 bool* passwordNeeded) = 0;
    virtual int GetPlayTimeRange(unsigned long play, unsigned long long& begin, unsigned long long& end) = 0;
    virtual int SetPlayTimePos(unsigned long play, unsigned long long time) = 0;
    virtual int SetPlayTimePosEx(unsigned long play, unsigned long long time) = 0;
    virtual void StopLocalPlayHandle(_ZK_PREVIEW_* context) = 0;
    virtual int SetViewArea(unsigned long play, tagMYRECT& rect, int width, int height, int) = 0;
    virtual int GetImageInfo(unsigned long play, int& width, int& height, int& bitsPerPixel, int) = 0;
    // The one operation with a default body: it returns 0 without calling the callback, so an
    // implementation need not override it.
    virtual int GetPosImageData(unsigned long, unsigned long long, ImageHandle* (*)(int, int, void*), void*, int)
    {
        return 0;
    }
    virtual int VideoDisplayscale(unsigned long play, int mode) = 0;
    virtual int SetOsdString(unsigned long play, int index, __osd_info_t* info) = 0;
    virtual int RemoveOsdstring(unsigned long play, int index) = 0;
    virtual int SimpleCmd(void* connection, int first, int second, void* data, int length) = 0;
    virtual int QueryLog(void* connection, QZKNetQueryLogParam* param) = 0;
    virtual void GetFileInfo(VQPlayGetFileInfoParam* param) = 0;
    virtual void changeRenderProportion(unsigned long play, int mode) = 0;
};
