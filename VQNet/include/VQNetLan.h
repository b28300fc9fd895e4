// C interface of the device network library: the LAN device search, the Wi-Fi
// provisioning broadcast and the broadcast change of a device's network settings. All
// three speak UDP datagrams to VQNET_LAN_PORT of the local networks, with no login and
// the same for every kind of recorder (binary-protocol and HTTP-API alike).
#pragma once

#include <stddef.h>

#include "vq_net_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// The UDP port the devices listen on for searches, provisioning and settings changes.
#define VQNET_LAN_PORT 9333

// `kind` of the search records: the search's main code. 0 asks every device (main code
// 11); a device family's own number asks that family, and a number no family has asks
// every device.
#define VQNET_SEARCH_KIND_ALL 0

// Limits of the waits the search records give, in milliseconds.
#define VQNET_SEARCH_RECEIVE_DEFAULT_MS 250   // receive_timeout_ms 0
#define VQNET_SEARCH_RECEIVE_MAX_MS 60000     // a longer receive_timeout_ms is cut to it
#define VQNET_SEARCH_WINDOW_MIN_MS 1000       // answer_window_ms is kept within these two
#define VQNET_SEARCH_WINDOW_MAX_MS 60000
// The most addresses a range search covers; a longer range is refused.
#define VQNET_SEARCH_RANGE_MAX 4096
// The most devices one search reports; answers of further devices are dropped.
#define VQNET_SEARCH_DEVICES_MAX 4096

// A device's answer to a search: the answer's body cut to 452 bytes or zero-padded to them.
// Bytes 240 on hold the NUL-terminated text that identifies the device; the rest is the
// device's and is passed on unread.
#define VQNET_SEARCH_RSP_SIZE 452
#define VQNET_SEARCH_RSP_IDENTITY 240
typedef struct SearchDevRsp {
    unsigned char data[VQNET_SEARCH_RSP_SIZE];
} SearchDevRsp;

// Called with each answer, then once with NULL when the search has ended; the record is
// valid during the call. The result is not read.
typedef int (*VQNetSearchDevCallback)(const SearchDevRsp* rsp, void* user);
// The same for VQNetStartSearchDevice, on the library's io thread.
typedef void (*VQNetSearchDeviceCallback)(SearchDevRsp* rsp, void* user);
// A provisioning answer as a JSON text, valid during the call, on the library's io thread.
typedef void (*VQNetBoardCastToolCallback)(const char* json, void* user);

// One broadcast search to 255.255.255.255 port VQNET_LAN_PORT. The receive time-out is
// the wait for each answer in ms: 0 means VQNET_SEARCH_RECEIVE_DEFAULT_MS, values above
// VQNET_SEARCH_RECEIVE_MAX_MS mean that.
typedef struct VQNetSearchDevParam {
    VQNetSearchDevCallback callback;
    void* user;
    unsigned char kind; // VQNET_SEARCH_KIND_ALL or a device family's number
    unsigned char reserved;
    unsigned short receive_timeout_ms;
    unsigned char reserved2[4];
} VQNetSearchDevParam;

// The same search sent to each address from `first_ip` to `last_ip` (dotted IPv4 texts,
// at most VQNET_SEARCH_RANGE_MAX addresses; addresses ending in .0, .1 and .255 are
// skipped).
typedef struct VQNetSearchDevPoint2PointParam {
    VQNetSearchDevCallback callback;
    void* user;
    unsigned char kind;
    unsigned char reserved[3];
    char first_ip[64];
    char last_ip[64];
    unsigned short receive_timeout_ms;
} VQNetSearchDevPoint2PointParam;

// The search over the io thread: each new device is reported as it answers (at most
// VQNET_SEARCH_DEVICES_MAX devices), then NULL once when every client has ended (never
// after VQNetStopSearchDevice). With both address texts the range is searched address by
// address (at most VQNET_SEARCH_RANGE_MAX addresses), otherwise by broadcast. The answer
// window is kept within VQNET_SEARCH_WINDOW_MIN_MS to VQNET_SEARCH_WINDOW_MAX_MS and runs
// from the end of the sending, whatever arrives.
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
// "send_interval_millisecond" (missing, zero or negative: VQNET_PROVISION_INTERVAL_MS),
// repeated until the stop. Each device answer is reported as a JSON text with "ip",
// "mac addr", "device type" and "device version"; there is no end mark.
#define VQNET_PROVISION_INTERVAL_MS 1000
typedef struct VQNetBoardCastToolParam {
    const char* json;
    VQNetBoardCastToolCallback callback;
    void* user;
} VQNetBoardCastToolParam;

// Both searches return at once; the answers follow on a worker of the play library's
// pool, all together when the search ends (one answer per device, the first received;
// at most VQNET_SEARCH_DEVICES_MAX devices), then NULL. A NULL record does nothing; a
// range that is not IPv4 or too long gives NULL at once.
VQNET_API void VQNetSearchDev(const VQNetSearchDevParam* param);
VQNET_API void VQNetSearchDevPoint2Point(const VQNetSearchDevPoint2PointParam* param);

// The handle, or NULL without a record or callback, without a local IPv4 interface or
// with an address text that is not IPv4 (or a range too long). The stop ends every
// client and waits for the io thread to close them (no callback after it returns; not
// from inside the callback), frees the handle and clears *handle.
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

// Results of the settings change.
enum {
    VQNET_SET_DEV_INFO_NOT_ACCEPTED = 0, // no device accepted it (also for NULL)
    VQNET_SET_DEV_INFO_ACCEPTED = 1      // a device answered that it took the change
};
// How long each sender waits for an answer.
#define VQNET_SET_DEV_INFO_WAIT_MS 10000

// Sends from every local IPv4 address at once and blocks until every sender has had its
// answer or waited VQNET_SET_DEV_INFO_WAIT_MS; the senders are threads of their own, not
// the io thread. VQNET_SET_DEV_INFO_ACCEPTED or VQNET_SET_DEV_INFO_NOT_ACCEPTED.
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
