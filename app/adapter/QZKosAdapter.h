// The adapter's abstract interface: one virtual operation per thing the windows ask
// of the libraries. QZKWin is its only implementation. The local-play operations are
// declared here; the device operations join them with the device layer.
#pragma once

#include "adapter/QZKAdapterTypes.h"

#include "VQPlay.h"

class QZKosAdapter {
public:
    virtual ~QZKosAdapter() {}

    virtual int LocalCapture(unsigned long play, const QZKNetDevCaptureParam* param) = 0;
    virtual int Startlocalrecord(unsigned long play, const ZKLocalRecordParam* param) = 0;
    virtual int StartlocalrecordEx(unsigned long play, const ZKLocalRecordParamEx* param, void* connection) = 0;
    virtual int Stoplocalrecord(unsigned long play, unsigned long long& begin, unsigned long long& end, int,
                                int) = 0;
    virtual int SwitchRecordFile(unsigned long play, const ZKLocalRecordParam* param) = 0;
    virtual unsigned long long GetCurPlayedTime(void* connection, unsigned long play, int, int) = 0;
    virtual int SetPlayMode(unsigned long play, int mode, int, int, int frameInterval) = 0;
    virtual int GetPlayMode(unsigned long play, int, int) = 0;
    virtual int PlayRePaint(unsigned long play) = 0;
    virtual int PlayNSynchroRePaint(unsigned long play) = 0;
    virtual int PlayRegisterDrawFun(unsigned long play, VQPlayDrawCallback draw, void* user, void* widget) = 0;
    virtual int PlayConvertFileStart(QZKConvertParam* param) = 0;
    virtual int PlayConvertFileStop(unsigned long play) = 0;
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
    virtual int GetPosImageData(unsigned long, unsigned long long, ImageHandle* (*)(int, int, void*), void*, int)
    {
        return 0;
    }
    virtual int VideoDisplayscale(unsigned long play, int mode) = 0;
    virtual int SetOsdString(unsigned long play, int index, __osd_info_t* info) = 0;
    virtual int RemoveOsdstring(unsigned long play, int index) = 0;
    virtual void GetFileInfo(VQPlayGetFileInfoParam* param) = 0;
    virtual void changeRenderProportion(unsigned long play, int mode) = 0;
};
