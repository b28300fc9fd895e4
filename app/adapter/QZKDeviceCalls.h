// The library entries that the device callbacks and operations go through. The
// defaults are the real libraries; tests put recording stand-ins here to see what the
// adapter hands on without a device. Set on the Qt main thread before any device job
// starts; read from library threads afterwards.
#pragma once

#include "VQNet.h"
#include "VQPlay.h"

struct QZKDeviceCalls {
    // A frame from the device into a play instance; -1 when refused.
    int (*inputNetFrame)(VQPlayHandle play, __VQ_FRAME_S__* frame, int length);
    // Asks a device record play for more data.
    void (*reqRecordData)(void* recordPlay);
    // Microphone data to the device's talk: 1 when queued.
    int (*sendDualtalkData)(void* talk, const void* frame, unsigned length);
    // One LAN search; the callback gets each reply, then NULL once at its end.
    void (*searchDev)(const VQNetSearchDevParam* param);
};

namespace QZKDeviceLibrary {

QZKDeviceCalls& Calls();
void UseRealLibraries();

} // namespace QZKDeviceLibrary
