/* Alarms of a recorder (a poller that keeps an alarm channel open while the device is
   logged in) and its alarm parameters (a two-way channel of JSON texts). Plain C; pointers
   are 8 bytes, integers little-endian. */
#ifndef VQNET_ALARM_H
#define VQNET_ALARM_H

#include <stddef.h>
#include <stdint.h>

#include "VQNetDevice.h"
#include "vq_net_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One alarm: binary devices give the payload of an 'I' frame and point `kind` at the u32 of
   its frame header's byte 32 (the device's own number); HTTP-API devices give the text of
   the alarm's "data" object and point `kind` at a VQNET_ALARM_KIND_ value. Binary devices
   call back on the channel's worker (a task thread of the play library), HTTP-API devices
   on the library's io thread, where nothing may block. */
typedef void (*VQNetAlarmCallback)(const char* data, unsigned length, const unsigned* kind, void* user);

/* Kinds of an HTTP-API device's alarm, by what its "data" object holds. */
enum {
    VQNET_ALARM_KIND_FACE = 1,    /* "FaceInfo" */
    VQNET_ALARM_KIND_OBJECT = 2,  /* "SnapedObjInfo" */
    VQNET_ALARM_KIND_PLATE = 7,   /* "PlateInfo" */
    VQNET_ALARM_KIND_OTHER = 255  /* anything else */
};

typedef struct AlarmRequestInfo {
    VQNetAlarmCallback alarm_callback;     /* 0 */
    VQNetMessageCallback message_callback; /* 8: VQNET_MSG_ALARM_CHANNEL_OPEN, _CLOSED */
    void* user_data;                       /* 16 */
} AlarmRequestInfo;

/* A parameter text of the device (not zero-terminated), its length; on the job's receive
   worker (a task thread of the play library). */
typedef void (*VQNetAlarmParamDataCallback)(const char* body, unsigned length, void* user);

typedef struct VQNetAlarmParamInfoParam {
    VQNetAlarmParamDataCallback data_callback; /* 0: required */
    VQNetMessageCallback message_callback;     /* 8: VQNET_MSG_ALARM_CHANNEL_OPEN, _CLOSED */
    void* user_data;                           /* 16 */
} VQNetAlarmParamInfoParam;

typedef struct VQNetAlarmParamJson {
    const char* param; /* 0: the JSON text */
    int param_size;    /* 8: its length in bytes */
} VQNetAlarmParamJson;

/* Messages of the alarm channels, to their own message callback only (on the thread of
   the data callback): each channel opened, each channel ended. A channel that ends is
   opened again while the job runs. */
#define VQNET_MSG_ALARM_CHANNEL_OPEN 1u
#define VQNET_MSG_ALARM_CHANNEL_CLOSED 2u

/* The poller: null without connection or record; returns at once (a timer on the io
   thread opens the channels). Its stop blocks until no callback can follow. Refused on
   the library's own threads
   (the io thread and every job's thread, so from any callback): nothing happens, one
   log line, VQNET_E_STOP_REFUSED (VQNetDevice.h, "stops and the library's threads"). */
VQNET_API void* VQNetStartAlarmRequestInfo(void* connection, const AlarmRequestInfo* info);
VQNET_API void VQNetStopAlarmRequestInfo(void** handle);

/* The job: null without connection, record or data callback, or when its workers cannot
   start. */
VQNET_API void* VQNetStartAlarmParamInfo(void* connection, const VQNetAlarmParamInfoParam* param);
/* Queues a copy of one text for the device: VQNET_REQUEST_DONE when queued,
   VQNET_REQUEST_FAILED when dropped (no text, a length of 0 or over 16 MiB, a channel not
   open). */
VQNET_API int VQNetSendAlarmParamJson(void* handle, const VQNetAlarmParamJson* info);
/* Blocks until both workers ended (no callback follows); frees the job and sets the handle
   to null. Refused on the library's own threads
   (the io thread and every job's thread, so from any callback): nothing happens, one
   log line, VQNET_E_STOP_REFUSED (VQNetDevice.h, "stops and the library's threads"). */
VQNET_API void VQNetStopAlarmParamInfo(void** handle);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(AlarmRequestInfo) == 24, "AlarmRequestInfo is 24 bytes");
static_assert(sizeof(VQNetAlarmParamInfoParam) == 24, "VQNetAlarmParamInfoParam is 24 bytes");
static_assert(sizeof(VQNetAlarmParamJson) == 16, "VQNetAlarmParamJson is 16 bytes");
#endif

#endif
