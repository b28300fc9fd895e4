// C interface of the device network library: the LAN device search, the Wi-Fi
// provisioning broadcast and the broadcast change of a device's network settings.
#pragma once

#include <stddef.h>

#include "vq_net_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// A device's answer to a search: the answer's body cut to 452 bytes or zero-padded to them.
// Bytes 240 on hold the NUL-terminated text that identifies the device; the rest is the
// device's and is passed on unread.
#define VQNET_SEARCH_RSP_SIZE 452
#define VQNET_SEARCH_RSP_IDENTITY 240
typedef struct SearchDevRsp {
    unsigned char data[VQNET_SEARCH_RSP_SIZE];
} SearchDevRsp;

// Called with each answer, then once with NULL when the search has ended.
typedef int (*VQNetSearchDevCallback)(const SearchDevRsp* rsp, void* user);
typedef void (*VQNetSearchDeviceCallback)(SearchDevRsp* rsp, void* user);
typedef void (*VQNetBoardCastToolCallback)(const char* json, void* user);

// One broadcast search to 255.255.255.255 port 9333. The receive time-out is the wait for
// each answer in ms: 0 means 250, values above 60000 mean 60000.
typedef struct VQNetSearchDevParam {
    VQNetSearchDevCallback callback;
    void* user;
    unsigned char kind; // chooses the search's main code
    unsigned char reserved;
    unsigned short receive_timeout_ms;
    unsigned char reserved2[4];
} VQNetSearchDevParam;

// The same search sent to each address from `first_ip` to `last_ip` (dotted IPv4 texts).
typedef struct VQNetSearchDevPoint2PointParam {
    VQNetSearchDevCallback callback;
    void* user;
    unsigned char kind;
    unsigned char reserved[3];
    char first_ip[64];
    char last_ip[64];
    unsigned short receive_timeout_ms;
} VQNetSearchDevPoint2PointParam;

// The search over the io thread: each new device is reported as it answers, then NULL once
// when every client has ended (never after VQNetStopSearchDevice). With both address texts
// the range is searched address by address, otherwise by broadcast. The answer window is
// kept within 1000 to 60000 ms.
typedef struct VQNetSearchDeviceParam {
    VQNetSearchDeviceCallback callback;
    void* user;
    unsigned char kind;
    unsigned char reserved[7];
    const char* first_ip;
    const char* last_ip;
    unsigned int answer_window_ms;
    unsigned char reserved2[4];
} VQNetSearchDeviceParam;

// The Wi-Fi provisioning broadcast: `json` holds "ssid", "ssid_password" and
// "send_interval_millisecond" (missing, zero or negative: 1000). Each device answer is
// reported as a JSON text with "ip", "mac addr", "device type" and "device version".
typedef struct VQNetBoardCastToolParam {
    const char* json;
    VQNetBoardCastToolCallback callback;
    void* user;
} VQNetBoardCastToolParam;

// Both searches return at once; the answers follow on a worker of the play library's
// pool, all together when the search ends, then NULL. A NULL record does nothing.
VQNET_API void VQNetSearchDev(const VQNetSearchDevParam* param);
VQNET_API void VQNetSearchDevPoint2Point(const VQNetSearchDevPoint2PointParam* param);

// The handle, or NULL without a record or callback, without a local IPv4 interface or
// with an address text that is not IPv4. The stop ends every client (no callback after
// it returns; not from inside the callback), frees the handle and clears *handle.
VQNET_API void* VQNetStartSearchDevice(const VQNetSearchDeviceParam* param);
VQNET_API void VQNetStopSearchDevice(void** handle);
VQNET_API void* VQNetStartBoardCastTool(const VQNetBoardCastToolParam* param);
VQNET_API void VQNetStopBoardCastTool(void** handle);

// The change of a device's network settings by broadcast. The record (744 bytes) is sent
// unchanged and read only at: 0, the device key text (16 bytes; the device's answer starts
// with it); 16 and 80, two texts of 64 bytes (with the first longer than 9 and the second
// longer than 13 characters the 116-byte short form is not sent as well); 144, the
// device's IPv4 address, one byte per component; 227, non-zero: sent to that address
// instead of broadcast. The record carries device credentials; the library clears its
// copies once sent.
typedef struct VQNetSetNewDevInfoExParam {
    unsigned char data[744];
} VQNetSetNewDevInfoExParam;

// The older request of VQNetSetNewDevInfo (120 bytes), widened into the record above and
// always broadcast.
typedef struct _NewNetMDevInfoReq_ {
    unsigned char data[120];
} _NewNetMDevInfoReq_;

// Sends from every local IPv4 address at once and blocks until every sender has had its
// answer or waited 10 s: 1 when a device accepted the change, else 0 (also for NULL).
VQNET_API int VQNetSetNewDevInfoEx(const VQNetSetNewDevInfoExParam* param);
VQNET_API int VQNetSetNewDevInfo(const _NewNetMDevInfoReq_* param);

#ifdef __cplusplus
}

static_assert(sizeof(VQNetSetNewDevInfoExParam) == 744, "VQNetSetNewDevInfoExParam layout");
static_assert(sizeof(SearchDevRsp) == 452, "SearchDevRsp layout");
static_assert(offsetof(VQNetSearchDevParam, kind) == 16, "VQNetSearchDevParam layout");
static_assert(offsetof(VQNetSearchDevParam, receive_timeout_ms) == 18, "VQNetSearchDevParam layout");
static_assert(sizeof(VQNetSearchDevParam) == 24, "VQNetSearchDevParam layout");
static_assert(offsetof(VQNetSearchDevPoint2PointParam, first_ip) == 20, "VQNetSearchDevPoint2PointParam layout");
static_assert(offsetof(VQNetSearchDevPoint2PointParam, last_ip) == 84, "VQNetSearchDevPoint2PointParam layout");
static_assert(offsetof(VQNetSearchDevPoint2PointParam, receive_timeout_ms) == 148,
              "VQNetSearchDevPoint2PointParam layout");
static_assert(offsetof(VQNetSearchDeviceParam, first_ip) == 24, "VQNetSearchDeviceParam layout");
static_assert(offsetof(VQNetSearchDeviceParam, answer_window_ms) == 40, "VQNetSearchDeviceParam layout");
static_assert(offsetof(VQNetBoardCastToolParam, user) == 16, "VQNetBoardCastToolParam layout");
#endif
