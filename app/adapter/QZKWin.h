// The adapter object: turns adapter records into the play library's C records,
// registers the adapter's callbacks and drives local plays. One per adapter handle;
// used on the Qt main thread.
#pragma once

#include "adapter/QZKosAdapter.h"

class QZKWin : public QZKosAdapter {
public:
    QZKWin() = default;
    ~QZKWin() override = default;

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

private:
    // Binds an opened instance to the preview's window, registers the callbacks and
    // starts / joins the group as the flags say (the common tail of both opens).
    void BindToWindow(_ZK_PREVIEW_* context, PlayPreviewParam* preview, QObject* receiver, void* user);
};
