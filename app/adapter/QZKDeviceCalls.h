// The library entries that the device callbacks and operations go through. The
// defaults are the real libraries; tests put recording stand-ins here to see what the
// adapter hands on without a device. Set on the Qt main thread before any device job
// starts; read from library threads afterwards.
#pragma once

#include "VQNet.h"
#include "VQPlay.h"

struct QZKDeviceCalls {
    // ---- used by the callbacks (library threads) ----
    // A frame from the device into a play instance; -1 when refused.
    int (*inputNetFrame)(VQPlayHandle play, __VQ_FRAME_S__* frame, int length);
    // Asks a device record play for more data.
    void (*reqRecordData)(void* recordPlay);
    // Microphone data to the device's talk: 1 when queued.
    int (*sendDualtalkData)(void* talk, const void* frame, unsigned length);
    // One LAN search; the callback gets each reply, then NULL once at its end.
    void (*searchDev)(const VQNetSearchDevParam* param);

    // ---- network library, used by the operations (Qt main thread) ----
    void* (*connectionStart)(const VQNetConnectionParam* param);
    void* (*connectionStartEx)(const VQNetConnectionParamEx* param);
    void (*connectionStop)(void** connection);
    int (*getDevInfo)(void* connection, void* loginReply, int length);
    void* (*startPreview)(void* connection, const VQNetPreviewParam* param);
    void (*stopPreview)(void* connection, void** preview);
    void* (*startRecordPlay)(void* connection, const VQNetRecordPlayParam* param);
    void (*stopRecordPlay)(void** recordPlay);
    void (*reposRecordData)(void* recordPlay, const void* request);
    void (*replayRecordData)(void* recordPlay);
    void (*reqRecordPlayCtrol)(void* recordPlay, unsigned short control);
    void* (*startDownloadRecord)(void* connection, const void* param);
    void* (*startDownloadRecordEx)(void* connection, const void* param);
    void (*stopDownloadRecord)(void* download);
    void* (*startDualtalk)(void* connection, const VQNetDualtalkParam* param);
    void (*stopDualtalk)(void** talk);
    int (*capture)(void* connection, const QZKNetDevCaptureParam* param);
    int (*ptzControl)(void* connection, int command, PTZControlReq* request);
    int (*queryParam)(void* connection, VQNetQueryParamParam* param);
    int (*queryParamEx)(void* connection, VQNetQueryParamParamEx* param);
    int (*queryDefaultParam)(void* connection, VQNetQueryParamParam* param, int mainCode);
    int (*queryDefaultParamEx)(void* connection, VQNetQueryParamParamEx* param, int mainCode);
    int (*queryTemporaryParam)(void* connection, VQNetQueryTemporaryParamParam* param);
    int (*setParam)(void* connection, const VQNetSetParamParam* param);
    int (*setParamEx)(void* connection, const VQNetSetParamParamEx* param);
    int (*simpleCmd)(void* connection, const VQNetSimpleCmdParam* param);
    int (*remoteTest)(void* connection, const VQNetRemoteTestParam* param);
    void* (*startRemoteUpgrade)(void* connection, const VQNetRemoteUpgradeParam* param);
    void (*stopRemoteUpgrade)(void** upgrade);
    int (*queryRecord)(void* connection, const VQNetQueryRecordParam* param);
    void (*alarmSubscribe)(void* connection, signed char on);
    int (*queryLog)(void* connection, const VQNetQueryLogParam* param);
    void (*setEncription)(int on);
    void* (*httpReqDevStart)(const void* param);
    void (*httpReqDevStop)(void** lookup);
    int (*setNewDevInfo)(const _NewNetMDevInfoReq_* param);

    // ---- play library, used by the operations (Qt main thread) ----
    VQPlayHandle (*createPlayInstance)(unsigned int kind);
    int (*destroyPlayInstance)(VQPlayHandle play);
    int (*setPlayWnd)(VQPlayHandle play, void* window);
    int (*startPlay)(VQPlayHandle play);
    int (*stopPlay)(VQPlayHandle play);
    int (*setPlayMode)(VQPlayHandle play, int mode);
    int (*setCushionRange)(VQPlayHandle play, signed char enable, int ms);
    int (*setCallbackMessageEx)(VQPlayHandle play, VQPlayMessageCallback callback, void* user);
    int (*setCrossDayCallbackMessageEx)(VQPlayHandle play, VQPlayMessageCallback callback, void* user);
    int (*imageCallback)(VQPlayHandle play, const void* callbacks, void* window);
    int (*addSyncPlayInstance)(VQPlayHandle group, VQPlayHandle member);
    int (*startDualTalk)(VQPlayHandle play, const void* talkHead16);
    int (*stopDualTalk)(VQPlayHandle play);
    int (*registerSetDualCallback)(VQPlayHandle play, VQPlayDualTalkCallback callback, void* user);
};

namespace QZKDeviceLibrary {

QZKDeviceCalls& Calls();
void UseRealLibraries();

} // namespace QZKDeviceLibrary
