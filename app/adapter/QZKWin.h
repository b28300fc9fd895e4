// The adapter object: turns adapter records into the play library's C records,
// registers the adapter's callbacks and drives local plays. One per adapter handle;
// used on the Qt main thread.
#pragma once

#include "adapter/QZKosAdapter.h"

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
