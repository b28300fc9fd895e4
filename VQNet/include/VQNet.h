// C interface of the device network library: start, release and logging. This header
// includes every other header of the library but VQNetStream.h, the streams the HTTP-API
// jobs run (included by itself where needed).
//
// Two roads to a recorder. A connection (VQNetDevice.h) logs in over the binary protocol
// (one TCP message stream; media, downloads, talk and pictures each on a socket of their
// own) or over the HTTP API (HTTP or HTTPS requests with JSON texts; media through the
// stream clients of VQNetStream.h), as its record's protocol_choice and http_api say. The
// entries are the same on both roads; each header says where the results differ (login
// messages, HTTP-API-only codes, searches by JSON, the zero stream, download handles).
//
// Threads. VQNetInit starts one io thread: logins, connection messages, HTTP requests,
// stream clients and asynchronous replies run there, and so do their callbacks. Jobs that
// block (preview, playback, download, talk, pictures, upgrade, the pool searches) run on
// workers of the play library's jw_task pool, and their callbacks come on those workers.
// Each header says which callback comes where. A callback on the io thread must not call
// an entry that waits for the io thread (the blocking requests and every stop): such a
// call is refused with the entry's failure value and a log line.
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

// Number of log switches, in the order of the keys of VQNet.ini.
#define VQNET_LOG_SWITCH_COUNT 15

// Index of each switch in VQNetLogParam.switches, with its key in VQNet.ini.
enum {
    VQNET_LOG_SWITCH_NET_ERROR = 0,       // gEnableNetErr
    VQNET_LOG_SWITCH_BROADCAST = 1,       // gEnableBroadcastStatus
    VQNET_LOG_SWITCH_CONNECTION = 2,      // gEnableConnStatus
    VQNET_LOG_SWITCH_LOGIN = 3,           // gEnableLoginStatus
    VQNET_LOG_SWITCH_MESSAGE = 4,         // gEnableMsgStatus
    VQNET_LOG_SWITCH_PREVIEW = 5,         // gEnablePreviewStatus
    VQNET_LOG_SWITCH_FRAME_DATA = 6,      // gEnableFrameData
    VQNET_LOG_SWITCH_RECORD_PLAY = 7,     // gEnableRecordPlayStatus
    VQNET_LOG_SWITCH_TALK = 8,            // gEnableDualtalkStatus
    VQNET_LOG_SWITCH_DOWNLOAD = 9,        // gEnableDownloadRecordStatus
    VQNET_LOG_SWITCH_UPGRADE = 10,        // gEnableRemoteUpgradeStatus
    VQNET_LOG_SWITCH_PARAM_IMPORT = 11,   // gEnableRemoteParamImportStatus
    VQNET_LOG_SWITCH_P2P = 12,            // gEnableP2PStatus
    VQNET_LOG_SWITCH_HTTP = 13,           // gEnableHttpStatus
    VQNET_LOG_SWITCH_HTTP_HEART_BEAT = 14 // gEnableHttpStreamHeartBeatStatus (section of its own)
};

// Log settings given in place of VQNet.ini (VQNetInitLog).
typedef struct VQNetLogParam {
    char log_path[256];                            // log file, NUL-terminated; empty: no file
    unsigned char switches[VQNET_LOG_SWITCH_COUNT]; // by VQNET_LOG_SWITCH_*; non-zero: on
    unsigned char reserved[65];
    const char* log_dir;                           // folder for auxiliary logs, or NULL
} VQNetLogParam;

// Results of VQNetInit.
enum {
    VQNET_INIT_FAILED = 0,              // the io thread could not be started
    VQNET_INIT_OK = 1
};

// TLS (HTTPS logins, requests and streams). A recorder's certificate is checked against
// the system trust store and the CA file VQNet.ini may name. One whose issuer is unknown
// (most recorders sign their own) is trusted on first contact when its key meets the
// connection's security level, and its key is pinned: later it must show that key again.
// A self-signed certificate's dates and names are not checked (its key is its identity).
// The pins, and the devices that logged in over SRP-6, are written to the file VQNet.pins
// beside the executable when that folder is writable and the user's own, else to
// $XDG_STATE_HOME/VQNet/VQNet.pins ($HOME/.local/state when XDG_STATE_HOME is unset or
// not absolute), made with mode 0600; with neither, unverifiable recorders are refused.
// Both places are always read: a pin or record in either holds. A pin file that another
// user owns, or that group or others could write (or whose folder is so), is refused and
// every login fails closed, as an SSH client treats its known-hosts file. A recorder that
// holds a pin or an SRP-6 record is logged in to over TLS only, under any spelling of its
// address. A first contact is confirmed against the file, under its lock, before anything
// is sent to the recorder: a key another process pinned meanwhile decides. Pins made while
// another program holds the file's lock (a first contact waits for it at most 1 s) hold in
// memory and are written once it frees, at the latest in VQNetRelease.

// Starts the library: reads VQNet.ini beside the executable and starts the io thread.
// VQNET_INIT_OK, or VQNET_INIT_FAILED. A call while started does nothing and returns
// VQNET_INIT_OK; a start after VQNetRelease starts the library again.
VQNET_API int VQNetInit(void);

// Stops every timer and session of the library, ends the io thread, writes the pins held
// in memory (waiting at most 5 s for another program's lock on the pin file) and closes the
// log file; returns 0. Blocks until the handlers ready on the io thread have run and the
// thread has ended (called on the io thread, it returns and the thread ends after the
// handler). Handles still open stay allocated: stop them afterwards as usual
// (the stops return and free them). Every entry that
// needs the started library then refuses (null handle or failure value) until the next
// VQNetInit. A handle once stopped is freed: using it again is undefined.
VQNET_API int VQNetRelease(void);

// Starts the io thread: 0, also while it runs; -1 when no thread could be started. Stops
// it and joins it as VQNetRelease does: 0. Neither reads its argument nor VQNet.ini.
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
