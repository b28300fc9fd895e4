// C interface of the device network library: start, release and logging.
#pragma once

#include <stddef.h>

#include "vq_net_export.h"
#include "VQNetDevice.h"
#include "VQNetHttp.h"
#include "VQNetLan.h"
#include "VQNetSearch.h"
#include "VQNetDownload.h"
#include "VQNetPicture.h"
#include "VQNetTalk.h"
#include "VQNetAlarm.h"
#include "VQNetUpgrade.h"

#ifdef __cplusplus
extern "C" {
#endif

// Number of log switches, in the order of the keys of VQNet.ini: net errors, broadcast,
// connection, login, message, preview, frame data, record play, talk, download, upgrade,
// parameter import, peer-to-peer, HTTP, HTTP stream heart beat.
#define VQNET_LOG_SWITCH_COUNT 15

// Log settings given in place of VQNet.ini (VQNetInitLog).
typedef struct VQNetLogParam {
    char log_path[256];                            // log file, NUL-terminated; empty: no file
    unsigned char switches[VQNET_LOG_SWITCH_COUNT]; // non-zero turns the switch on
    unsigned char reserved[65];
    const char* log_dir;                           // folder for auxiliary logs, or NULL
} VQNetLogParam;

// Starts the library: reads VQNet.ini beside the executable and starts the io thread.
// 1 on success, 0 when the io thread could not be started. A call while started does
// nothing and returns 1; a start after VQNetRelease starts the library again.
VQNET_API int VQNetInit(void);

// Closes the log file, stops every timer and session of the library and ends the io
// thread; returns 0. Handles still open stay allocated: stop them afterwards as usual
// (the stops return and free them). Every entry that
// needs the started library then refuses (null handle or failure value) until the next
// VQNetInit. A handle once stopped is freed: using it again is undefined.
VQNET_API int VQNetRelease(void);

// Starts the io thread (0) / stops it and joins it (0). The argument is not read.
VQNET_API int vq_net_init(const void* unused);
VQNET_API int vq_net_uninit(const void* unused);

// Sets the log switches and opens the log file without VQNet.ini; nothing when param is
// NULL or a log file is already open.
VQNET_API void VQNetInitLog(const VQNetLogParam* param);

// Non-zero low byte: module-log lines are also printed to standard output.
VQNET_API void VQNetEnableConsoleLog(int on);

#ifdef __cplusplus
}

static_assert(offsetof(VQNetLogParam, switches) == 256, "VQNetLogParam layout");
static_assert(offsetof(VQNetLogParam, log_dir) == 336, "VQNetLogParam layout");
static_assert(sizeof(VQNetLogParam) == 344, "VQNetLogParam layout");
#endif
