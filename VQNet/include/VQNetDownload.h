/* Record download jobs: recordings of a logged-in device copied into local record files
   (the class by the file's extension: "avi", "mp4", anything else the private container),
   by a list of record entries (as the record search gives them) or by one time range.
   Messages through the message callback (code, value, file index, user): 290 complete,
   291 one entry complete, 294 output file error, 295 progress in percent (1 right after
   an entry's first file was opened), 306, 307, 308, 310 and 311 the device's refusals. */
#ifndef VQNET_DOWNLOAD_H
#define VQNET_DOWNLOAD_H

#include <stdint.h>

#include "vq_net_export.h"
#include "VQNetDevice.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*VQNetDownloadMessageCallback)(int code, int value, int file_index, void* user);
typedef void (*VQNetDownloadStatusCallback)(const char* json, void* user);
/* A frame (40-byte header and payload); it is written only when the callback returns
   non-zero. */
typedef int (*VQNetDownloadDataCallback)(const void* frame, unsigned length, void* user);

/* Each record info (512 bytes) begins with the zero-terminated path to write. */
#define VQNET_RECORD_INFO_SIZE 512

typedef struct VQNetDownloadByFileParam {
    int32_t channel;                    /* 0 */
    uint8_t stream_type;                /* 4: 0 main, 1 sub, 2 mobile, 6 fourth */
    uint8_t reserved5[3];
    int32_t entry_kind;                 /* 8: 1 = 56-byte, 2 = 76-byte, 3 = 84-byte entries */
    uint8_t reserved12[4];
    const void* entries;                /* 16 */
    const void* record_infos;           /* 24: count × 512 bytes */
    int32_t count;                      /* 32 */
    uint8_t reserved36[4];
    VQNetDownloadMessageCallback message_callback; /* 40 */
    void* user_data;                    /* 48 */
    int32_t max_file_mib;               /* 56: 0 = no limit */
    uint8_t reserved60[4];
    const void* backup_info;            /* 64: 512 bytes or null */
    uint32_t header_value;              /* 72 */
    uint8_t reserved76[4];
    VQNetDownloadStatusCallback status_callback; /* 80 */
    VQNetDownloadDataCallback data_callback;     /* 88 */
    const char* password;               /* 96 */
    uint8_t reserved104[16];
    const char* kept_text;              /* 120 */
    const char* extra_json;             /* 128 */
    const char* exe_name;               /* 136 */
    uint8_t reserved144[184];
} VQNetDownloadByFileParam;

typedef struct VQNetDownloadByTimeParam {
    int32_t channel;                    /* 0 */
    uint32_t record_type;               /* 4 */
    uint8_t stream_type;                /* 8 */
    uint8_t reserved9[7];
    DateTime begin_time;                /* 16 */
    DateTime end_time;                  /* 24 */
    char path[256];                     /* 32: zero-terminated */
    int32_t file_count;                 /* 288: device files the range spans */
    uint8_t reserved292[4];
    uint64_t expected_size;             /* 296: 0 when unknown */
    VQNetDownloadMessageCallback message_callback; /* 304 */
    void* user_data;                    /* 312 */
    int32_t max_file_mib;               /* 320 */
    uint8_t reserved324[4];
    const void* backup_info;            /* 328 */
    uint32_t header_value;              /* 336 */
    uint8_t reserved340[4];
    VQNetDownloadStatusCallback status_callback; /* 344 */
    VQNetDownloadDataCallback data_callback;     /* 352 */
    const char* password;               /* 360 */
    uint32_t extended_types[4];         /* 368 */
    const char* record_type_arr;        /* 384 */
    const char* extra_json;             /* 392 */
    const char* exe_name;               /* 400 */
    uint8_t reserved408[184];
} VQNetDownloadByTimeParam;

/* A download handle, or null (no connection or request, a request the job cannot take:
   entries, infos or count missing, an entry kind other than 1 to 3, a record info or
   time path without its terminator; an HTTP-API device). */
VQNET_API void* VQNetStartDownloadByFile(void* connection, const VQNetDownloadByFileParam* param);
VQNET_API void* VQNetStartDownloadByTime(void* connection, const VQNetDownloadByTimeParam* param);
/* Stops the job, closes what it still holds, frees the handle and clears the pointer. */
VQNET_API void VQNetStopDownloadFile(void** download);
/* Pause keeps the position and the open file; resume goes on from the last key frame. */
VQNET_API int VQNetPauseDownloadFile(void* download);
VQNET_API int VQNetResumeDownloadFile(void* download);

#ifdef __cplusplus
}
#define VQNET_DOWNLOAD_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define VQNET_DOWNLOAD_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

VQNET_DOWNLOAD_ASSERT(sizeof(VQNetDownloadByFileParam) == 328, "download by file is 328 bytes");
VQNET_DOWNLOAD_ASSERT(offsetof(VQNetDownloadByFileParam, exe_name) == 136, "exe name at 136");
VQNET_DOWNLOAD_ASSERT(sizeof(VQNetDownloadByTimeParam) == 592, "download by time is 592 bytes");
VQNET_DOWNLOAD_ASSERT(offsetof(VQNetDownloadByTimeParam, file_count) == 288, "file count at 288");
VQNET_DOWNLOAD_ASSERT(offsetof(VQNetDownloadByTimeParam, exe_name) == 400, "exe name at 400");

#endif
