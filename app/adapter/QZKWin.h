// The adapter object: turns adapter records into the play and network libraries' C
// records, registers the adapter's callbacks, drives local plays and the device
// operations. One per adapter handle; used on the Qt main thread (its posting members
// also on library threads).
#pragma once

#include "adapter/QZKosAdapter.h"

#include "VQNetLan.h"

#include <QMap>
#include <QMutex>
#include <QPair>
#include <QVector>

class QObject;

class QZKWin : public QZKosAdapter {
public:
    QZKWin() = default;
    ~QZKWin() override = default;
    QZKWin(const QZKWin&) = delete;
    QZKWin& operator=(const QZKWin&) = delete;

    // Library start (0 when both libraries run, 1 otherwise) and release.
    static int InitLib();
    static void ReleaseLib();
    // A picture from a record file: target path = recordFile, second name = picture file.
    static int CreatePicbylocalFile(ZKLocalRecordParamEx* param);

    // ---- Device operations (QZKWinConnection.cpp, QZKWinStreams.cpp, QZKWinCommands.cpp) ----
    // Truth-valued network calls count as success only when they answer 1 (2, refused for
    // lack of rights, is a failure like 0).

    // Connection: the handle, NULL when it cannot be started. The stop also frees the
    // record searches' records and drops every remote test.
    void* ConnectionStart(QZKNetConnectionParam* param) override;
    void* ConnectionStartEx(QZKNetConnectionParamEx* param) override;
    void ConnectionStop(void** connection) override;
    // 0 when the login reply was copied, else 1.
    int GetDevInfo(void* connection, LoginRsp* info, unsigned size) override;
    void AlarmSubscribe(void* connection, int on) override;

    // Streams: each start returns NULL and leaves nothing behind when the play instance
    // or the network job cannot be made. The caller stops every stream before the
    // connection.
    _ZK_PREVIEW_* StartPreview(void* connection, const QZKNetPreviewParam* param,
                               const PlayPreviewParam* view) override;
    void StopPreview(void* connection, _ZK_PREVIEW_* context) override;
    _ZK_PREVIEW_* StartRecordPlay(void* connection, QZKNetRecordPlayParam* param,
                                  const PlayPreviewParam* view) override;
    void StopRecordPlay(_ZK_PREVIEW_* context, int) override;
    _ZK_PREVIEW_* CreateSysRecordPlay(QZKUserParam* param, int) override;
    int StartSysRecordPlay(void* connection, _ZK_PREVIEW_* context, int) override;
    void StopSysRecordPlay(_ZK_PREVIEW_* context, int) override;
    // 1 (context kept) when the play library refuses to destroy the group, else 0.
    int DestroySysRecordPlay(_ZK_PREVIEW_* context, int) override;
    int ReposRecordData(_ZK_PREVIEW_* context, const ReposRecordDataReq* request) override;
    void ReqRecordPlayCtrol(_ZK_PREVIEW_* context, int subType) override;
    _ZK_DOWNLOAD_* StartDownloadRecord(void* connection, const QZKNetDownloadRecordParam* param) override;
    _ZK_DOWNLOAD_* StartDownloadRecordEx(void* connection, const QZKNetDownloadRecordParamEx* param) override;
    void StopDownloadRecord(_ZK_DOWNLOAD_* download) override;
    _ZK_DUALTALk_* StartDualtalk(void* connection, QZKUserParam* param) override;
    void StopDualtalk(void* connection, _ZK_DUALTALk_* talk) override;

    // Snapshot on the device: 1 when written, else 0.
    int NetCapture(void* connection, const QZKNetDevCaptureParam* param) override;
    // 0 on success, else 1.
    int PTZControl(void* connection, unsigned command, const PTZControlReq* request) override;
    // Parameters: 1 on success, else 0.
    int QueryParam(void* connection, const VQNetQueryParamParam* param) override;
    int QueryParamEx(void* connection, const VQNetQueryParamParamEx* param) override;
    int QueryDefaultParam(void* connection, const VQNetQueryParamParam* param) override;
    int QueryDefaultParamEx(void* connection, const VQNetQueryParamParamEx* param) override;
    int QueryTemporaryParam(void* connection, const VQNetQueryTemporaryParamParam* param) override;
    int SetParam(void* connection, const VQNetSetParamParam* param) override;
    int SetParamEx(void* connection, const VQNetSetParamParamEx* param) override;
    // Sends command `second` with `first` as its second value; the network call's result.
    int SimpleCmd(void* connection, int first, int second, void* data, int length) override;
    // Remote tests: the start arms the test's type for the given window (0 when started,
    // else 1); a notify re-arms a disarmed type; the stop disarms it (its result is then
    // dropped).
    int RemoteTest(void* connection, const QZKNetRemoteTestParam* param) override;
    void RemoteTestStop(void* connection, int testType) override;
    bool GetRemoteTestNotify(void* connection, void* user, QObject* receiver, int testType) override;
    void* StartRemoteUpgrade(void* connection, const QZKNetRemoteUpgradeParam* param) override;
    void StopRemoteUpgrade(void** upgrade) override;
    // Record search and log query: 1 on success, else 0.
    int QueryRecord(void* connection, const QZKNetQueryRecordParam* param) override;
    int QueryLog(void* connection, QZKNetQueryLogParam* param) override;

    // Without a connection (QZKWinNetSettings.cpp).
    static void SetEncription(bool on);
    // The device-id lookup: NULL for an id or server address holding a control character
    // (nothing is built); otherwise the network library's lookup handle.
    static void* GetIpAndPortFromIDStart(QZKIDConnectionParam* param);
    static void GetIpAndPortFromIDStop(void* lookup);
    // False for NULL; whether a device accepted the new network settings.
    static bool SetNewDevInfo(const _NewNetMDevInfoReq_* request);

    int LocalCapture(unsigned long play, const QZKNetDevCaptureParam* param) override;
    int Startlocalrecord(unsigned long play, const ZKLocalRecordParam* param) override;
    int StartlocalrecordEx(unsigned long play, const ZKLocalRecordParamEx* param, void* connection) override;
    int Stoplocalrecord(unsigned long play, unsigned long long& begin, unsigned long long& end, int, int) override;
    int SwitchRecordFile(unsigned long play, const ZKLocalRecordParam* param) override;
    unsigned long long GetCurPlayedTime(void* connection, unsigned long play, int, int) override;
    int SetPlayMode(unsigned long play, int mode, int, int, int frameInterval) override;
    int GetPlayMode(unsigned long play, int, int) override;
    int PlayRePaint(unsigned long play) override;
    int PlayNSynchroRePaint(unsigned long play) override;
    int PlayRegisterDrawFun(unsigned long play, VQPlayDrawCallback draw, void* user, void* widget) override;
    int PlayConvertFileStart(QZKConvertParam* param) override;
    int PlayConvertFileStop(unsigned long play) override;
    int PlayOpenSound(unsigned long play, int, int) override;
    int PlayCloseSound(unsigned long play, int, int) override;
    int SetPlayVolume(unsigned long play, int volume, int, int) override;
    int GetPlayVolume(unsigned long play, int, int) override;
    int PlaySetMute(unsigned long play, int mute, int, int) override;
    int PlayGetMute(unsigned long play, int, int) override;
    int SetMicPlayVolume(int volume) override;
    int GetMicPlayVolume() override;
    int SetMicMute(int mute) override;
    int GetMicMute() override;
    _ZK_PREVIEW_* StartLocalPlayHandle(PlayPreviewParam* preview, QZKLocalRecordPlayParam* file) override;
    _ZK_PREVIEW_* StartLocalFileListPlay(PlayPreviewParam* preview, QZKLocalRecordPlayFileListParam* list,
                                         bool* passwordNeeded) override;
    int GetPlayTimeRange(unsigned long play, unsigned long long& begin, unsigned long long& end) override;
    int SetPlayTimePos(unsigned long play, unsigned long long time) override;
    int SetPlayTimePosEx(unsigned long play, unsigned long long time) override;
    void StopLocalPlayHandle(_ZK_PREVIEW_* context) override;
    int SetViewArea(unsigned long play, tagMYRECT& rect, int width, int height, int) override;
    int GetImageInfo(unsigned long play, int& width, int& height, int& bitsPerPixel, int) override;
    int GetPosImageData(unsigned long play, unsigned long long time, ImageHandle* (*allocate)(int, int, void*),
                        void* user, int) override;
    int VideoDisplayscale(unsigned long play, int mode) override;
    int SetOsdString(unsigned long play, int index, __osd_info_t* info) override;
    int RemoveOsdstring(unsigned long play, int index) override;
    void GetFileInfo(VQPlayGetFileInfoParam* param) override;
    void changeRenderProportion(unsigned long play, int mode) override;

    // Device search: the context that the search callback gets, and its stop (see
    // QZKDeviceSearch.h). SearchDev returns the context whatever the search call does.
    static void* SearchDev(const QZKUserParam* param);
    static void SearchDevStop(void* search);

    // Window and user pointer of the connection's events (set by a connection start,
    // cleared by its stop) and of the upgrade's events.
    void SetConnectionTarget(QObject* receiver, void* user);
    void SetUpgradeTarget(QObject* receiver, void* user);
    // Arms the remote test of one type: its result goes to this window once.
    void ArmRemoteTest(int type, QObject* receiver, void* user);

    // Posting members; safe on library threads.
    // Codes 566 and 568 are analysis alarms (1015); every other code an alarm (1006).
    void AlarmEvent(unsigned short code, const void* data, unsigned length);
    // The result of an armed remote test (1010); the test is disarmed either way.
    void RemoteEvent(unsigned short type, void* data, unsigned length);
    void PostConnectionEvent(int message);
    void PostPlayEvent(int message);
    void PostUpdateEvent(unsigned code, void* data);

private:
    // Binds an opened instance to the preview's window, registers the callbacks and
    // starts / joins the group as the flags say (the common tail of both opens).
    void BindToWindow(_ZK_PREVIEW_* context, PlayPreviewParam* preview, QObject* receiver, void* user);

    // Records of the record searches, freed when the connection stops.
    QVector<QZKRecordQuery*> m_queries;
    // Remote tests armed, by type: {receiver, user}; guarded by m_mutex.
    QMap<int, QPair<QObject*, void*>> m_remoteTests;
    QMutex m_mutex;
    void* m_connectionUser = nullptr;
    QObject* m_connectionReceiver = nullptr;
    void* m_upgradeUser = nullptr;
    QObject* m_upgradeReceiver = nullptr;
};
