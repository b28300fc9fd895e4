/* Two-way talk with a recorder or one of its channels. Plain C; pointers are 8 bytes,
   integers little-endian. Every frame in either direction is one whole media frame: the
   40-byte frame header followed by its payload (payload size as u32 at byte 12). */
#ifndef VQNET_TALK_H
#define VQNET_TALK_H

#include <stddef.h>
#include <stdint.h>

#include "VQNetDevice.h"
#include "vq_net_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A frame from the device; once, after the talk ended (VQNET_MSG_DUALTALK_CLOSED), (NULL, 0).
   Binary-protocol devices: on the job's receive worker (a task thread of the play
   library); HTTP-API devices: on the library's io thread, where nothing may block. */
typedef void (*VQNetDualtalkDataCallback)(const char* frame, unsigned length, void* user);
/* The talk stream's status texts of an HTTP-API device, as VQNetStream.h lists them
   (VQ_NET_STREAM_STATUS_*), on the io thread; binary-protocol devices give none. */
typedef void (*VQNetDualtalkStatusCallback)(const char* json, void* user);

typedef struct VQNetDualtalkParam {
    VQNetDualtalkDataCallback data_callback;   /* 0 */
    void* user_data;                           /* 8 */
    void* quiet;                               /* 16: non-null: no fall-back to the connection's callbacks */
    int32_t kept;                              /* 24: kept, not used */
    uint8_t channel_talk;                      /* 28: talk with one channel */
    uint8_t duplex;                            /* 29: channel talk both ways; clear: half duplex */
    uint8_t analog_channel;                    /* 30 */
    uint8_t reserved31;
    uint32_t channel;                          /* 32 */
    uint8_t reserved36[4];
    VQNetMessageCallback message_callback;     /* 40 */
    VQNetDualtalkStatusCallback status_callback; /* 48 */
    uint8_t speaker_channel;                   /* 56 */
    uint8_t reserved57[7];
} VQNetDualtalkParam;

/* Codes of the talk job's messages, to `message_callback` or, when it is null and `quiet`
   is null, to the connection's message callback; on the thread of the data callback. A
   talk ends with exactly one VQNET_MSG_DUALTALK_CLOSED (after VQNET_E_DUALTALK_BUSY when
   the device is busy talking with someone else), then the (NULL, 0) data call. */
#define VQNET_MSG_DUALTALK_CLOSED 350u
#define VQNET_E_DUALTALK_BUSY 0xE1010001u

/* A talk job on the connection: null without connection or record, or when its workers
   cannot start. Returns at once; the talk is asked for on the job's workers. */
VQNET_API void* VQNetStartDualtalk(void* connection, const VQNetDualtalkParam* param);
/* One frame for the device, copied before the call returns: VQNET_REQUEST_DONE when
   queued (binary protocol) or handed to the talk stream, VQNET_REQUEST_FAILED when
   dropped (null handle, a frame under 40 bytes or whose payload size runs past `length`,
   a talk not established yet). Never waits for the device. */
VQNET_API int VQNetSendDualtalkData(void* talk, const void* frame, unsigned length);
/* Stops the job whose handle `talk` points at; blocks until both of its workers ended
   (the closing message and the (NULL, 0) call come before it returns, nothing after),
   frees it and sets the handle to null. Refused on the library's own threads
   (the io thread and every job's thread, so from any callback): nothing happens, one
   log line, VQNET_E_STOP_REFUSED (VQNetDevice.h, "stops and the library's threads"). */
VQNET_API void VQNetStopDualtalk(void** talk);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#define VQNET_TALK_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define VQNET_TALK_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
VQNET_TALK_STATIC_ASSERT(sizeof(VQNetDualtalkParam) == 64, "VQNetDualtalkParam is 64 bytes");
VQNET_TALK_STATIC_ASSERT(offsetof(VQNetDualtalkParam, channel) == 32, "channel at 32");
VQNET_TALK_STATIC_ASSERT(offsetof(VQNetDualtalkParam, message_callback) == 40, "message callback at 40");
VQNET_TALK_STATIC_ASSERT(offsetof(VQNetDualtalkParam, speaker_channel) == 56, "speaker flag at 56");

#endif
