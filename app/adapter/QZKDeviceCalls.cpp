/*
 * Keeps one process-wide table of function pointers into the network and play libraries and fills
 * it with the libraries' own entries. Callers fetch the table by reference and call through its
 * members, so replacing a member redirects later calls made through it. The members are plain
 * pointers without a lock, which is why changes must be finished before library threads begin to
 * read them.
 */
#include "adapter/QZKDeviceCalls.h"

namespace {

QZKDeviceCalls RealDeviceCalls()
{
    // Value initialization makes every pointer null first, so a member added to the struct but not
    // assigned below is null rather than indeterminate.
    QZKDeviceCalls calls{};
    calls.inputNetFrame = &VQPlayInputNetFrame;
    calls.reqRecordData = &VQNetReqRecordData;
    calls.sendDualtalkData = &VQNetSendDualtalkData;
    calls.searchDev = &VQNetSearchDev;

    calls.connectionStart = &VQNetConnectionStart;
    calls.connectionStartEx = &VQNetConnectionStartEx;
    calls.connectionStop = &VQNetConnectionStop;
    calls.getDevInfo = &VQNetGetDevInfo;
    calls.startPreview = &VQNetStartPreview;
    calls.stopPreview = &VQNetStopPreview;
    calls.startRecordPlay = &VQNetStartRecordPlay;
    calls.stopRecordPlay = &VQNetStopRecordPlay;
    calls.reposRecordData = &VQNetReposRecordData;
    calls.replayRecordData = &VQNetReplayRecordData;
    calls.reqRecordPlayCtrol = &VQNetReqRecordPlayCtrol;
    calls.startDownloadRecord = &VQNetStartDownloadRecord;
    calls.startDownloadRecordEx = &VQNetStartDownloadRecordEx;
    calls.stopDownloadRecord = &VQNetStopDownloadRecord;
    calls.startDualtalk = &VQNetStartDualtalk;
    calls.stopDualtalk = &VQNetStopDualtalk;
    calls.capture = &VQNetCapture;
    calls.ptzControl = &VQNetPTZControl;
    calls.queryParam = &VQNetQueryParam;
    calls.queryParamEx = &VQNetQueryParamEx;
    calls.queryDefaultParam = &VQNetQueryDefaultParam;
    calls.queryDefaultParamEx = &VQNetQueryDefaultParamEx;
    calls.queryTemporaryParam = &VQNetQueryTemporaryParam;
    calls.setParam = &VQNetSetParam;
    calls.setParamEx = &VQNetSetParamEx;
    calls.simpleCmd = &VQNetSimpleCmd;
    calls.remoteTest = &VQNetRemoteTest;
    calls.startRemoteUpgrade = &VQNetStartRemoteUpgrade;
    calls.stopRemoteUpgrade = &VQNetStopRemoteUpgrade;
    calls.queryRecord = &VQNetQueryRecord;
    calls.alarmSubscribe = &VQNetAlarmSubscribe;
    calls.queryLog = &VQNetQueryLog;
    calls.setEncription = &VQNetSetEncription;
    calls.httpReqDevStart = &VQNetHttpReqDevStart;
    calls.httpReqDevStop = &VQNetHttpReqDevStop;
    calls.setNewDevInfo = &VQNetSetNewDevInfo;

    calls.createPlayInstance = &VQPlayCreatePlayInstance;
    calls.destroyPlayInstance = &VQPlayDestroyPlayInstance;
    calls.setPlayWnd = &VQPlaySetPlayWnd;
    calls.startPlay = &VQPlayStartPlay;
    calls.stopPlay = &VQPlayStopPlay;
    calls.setPlayMode = &VQPlaySetPlayMode;
    calls.setCushionRange = &VQPlaySetCushionRange;
    calls.setCallbackMessageEx = &VQPlaySetCallbackMessageEx;
    calls.setCrossDayCallbackMessageEx = &VQPlaySetCrossDayCallbackMessageEx;
    calls.imageCallback = &VQPlayImageCallback;
    calls.addSyncPlayInstance = &VQPlayAddSyncPlayInstance;
    calls.startDualTalk = &VQPlayStartDualTalk;
    calls.stopDualTalk = &VQPlayStopDualTalk;
    calls.registerSetDualCallback = &VQPlayRegisterSetDualCallback;
    return calls;
}

// Filled during static initialization: code that runs in another source file's static initializers
// may still find null pointers here.
QZKDeviceCalls g_deviceCalls = RealDeviceCalls();

} // namespace

namespace QZKDeviceLibrary {

// Hands out the table itself, not a copy, so a test can overwrite single members and leave the
// others on the real libraries.
QZKDeviceCalls& Calls()
{
    return g_deviceCalls;
}

void UseRealLibraries()
{
    // Assigns the whole struct, which undoes every replacement at once. References obtained
    // earlier from Calls() stay valid, as the object remains the same.
    g_deviceCalls = RealDeviceCalls();
}

} // namespace QZKDeviceLibrary
