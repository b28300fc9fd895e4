/* Record download jobs: recordings of a logged-in device copied into local record files
   (the class by the file's extension: "avi", "mp4", anything else the private container),
   by a list of record entries (as the record search gives them) or by one time range.
   Messages go to the message callback (code, value, file index, user); the codes are the
   VQNET_DOWNLOAD_MSG_* values below. Channels count from 0 (the device's first is 0).
   Binary-protocol device: the job asks the device on a socket of its own, entry after
   entry, and writes each into its file. Every message and the data callback come on the
   job's thread (a task thread of the play library's jw_task pool).
   HTTP-API device: the start also gives a handle; the job fetches the stream key and
   hands one entry (or the time range) to a stream client, which receives and writes. A
   by-file request of several entries cannot be taken on this road: the job then ends
   with VQNET_DOWNLOAD_MSG_FILE_ERROR, never with VQNET_DOWNLOAD_MSG_COMPLETE. Threads on
   this road: every VQNET_DOWNLOAD_MSG_PROGRESS, the VQNET_DOWNLOAD_MSG_FILE_ERROR of a
   file that cannot be written, the data callback and the status texts come on the
   library's io thread; "download ok", "download close", VQNET_DOWNLOAD_MSG_ENTRY_COMPLETE,
   VQNET_DOWNLOAD_MSG_COMPLETE and the other VQNET_DOWNLOAD_MSG_FILE_ERROR come on the
   job's thread.
   No stop or pause from inside any callback of the library (this download's, another
   job's, the io thread's: either would wait for the thread it runs on, or for a job that
   waits for it), and no resume from the download's own thread: each is refused there,
   nothing happens and one log line says so ("... refused on the io thread", "... refused
   on the download's own thread", "... refused on a device job's thread"); the stop
   leaves the handle and the pointer as they were and VQNET_E_STOP_REFUSED for
   VQNetGetLastError (VQNetDevice.h), a pause or resume gives 0. To stop on
   VQNET_DOWNLOAD_MSG_COMPLETE, the callback tells a thread of the caller's own, which
   stops. */
#ifndef VQNET_DOWNLOAD_H
#define VQNET_DOWNLOAD_H

#include <stdint.h>

#include "vq_net_export.h"
#include "VQNetDevice.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Codes of the download message callback. */
enum {
    VQNET_DOWNLOAD_MSG_COMPLETE = 290,       /* every entry written; value 0, file index 0 */
    VQNET_DOWNLOAD_MSG_ENTRY_COMPLETE = 291, /* the entry of the file index written */
    VQNET_DOWNLOAD_MSG_FILE_ERROR = 294,     /* an output file could not be opened or written,
                                                or the request cannot be taken; the job ends */
    VQNET_DOWNLOAD_MSG_PROGRESS = 295,       /* value: percent of the file index's entry, 1 to
                                                100, never falling: 1 right after the entry's
                                                first file was opened (binary road, and HTTP
                                                time downloads without an expected size);
                                                binary road: nothing more for an entry whose
                                                size is 0 */
    VQNET_DOWNLOAD_MSG_DEVICE_PLAYBACK = 306, /* refused: the device plays back */
    VQNET_DOWNLOAD_MSG_DISK_FORMAT = 307,     /* refused: the device formats a disk */
    VQNET_DOWNLOAD_MSG_NO_BANDWIDTH = 308,    /* refused: no bandwidth left */
    VQNET_DOWNLOAD_MSG_NO_AUTH = 310,         /* refused: no right to download */
    VQNET_DOWNLOAD_MSG_DISK_CHANGING = 311    /* refused: the device changes its disks */
};

typedef void (*VQNetDownloadMessageCallback)(int code, int value, int file_index, void* user);
/* HTTP-API devices only: the download's JSON status texts, valid during the call; every
   text it can get is listed in VQNetStream.h (its download texts). */
typedef void (*VQNetDownloadStatusCallback)(const char* json, void* user);
/* A frame (40-byte header and payload); it is written only when the callback returns
   non-zero. */
typedef int (*VQNetDownloadDataCallback)(const void* frame, unsigned length, void* user);

/* `entry_kind` of a by-file request: the size of each entry, as the searches give them. */
enum {
    VQNET_DOWNLOAD_ENTRY_56 = 1,        /* VQNetRecordDayItem */
    VQNET_DOWNLOAD_ENTRY_76 = 2,        /* VQNetRecordDayItemEx */
    VQNET_DOWNLOAD_ENTRY_84 = 3         /* VQNetRecordDayItemV2 */
};

/* Each record info (512 bytes) begins with the zero-terminated path to write. */
#define VQNET_RECORD_INFO_SIZE 512

typedef struct VQNetDownloadByFileParam {
    int32_t channel;                    /* 0: from 0 */
    uint8_t stream_type;                /* 4: VQNET_STREAM_* (VQNetDevice.h) */
    uint8_t reserved5[3];
    int32_t entry_kind;                 /* 8: VQNET_DOWNLOAD_ENTRY_* */
    uint8_t reserved12[4];
    const void* entries;                /* 16 */
    const void* record_infos;           /* 24: count × 512 bytes */
    int32_t count;                      /* 32 */
    uint8_t reserved36[4];
    VQNetDownloadMessageCallback message_callback; /* 40 */
    void* user_data;                    /* 48 */
    int32_t max_file_mib;               /* 56: 0 = no limit; binary road: split as for a
                                           download by time */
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

/* A download by time writes the whole range into `path`, whatever number of device files
   it spans. It splits only with `max_file_mib` above 0: at the first key frame after the
   current file passed that size, a new file begins, named after the frame's time (UTC,
   rounded to the second) as "<path without extension>_YYYY-MM-DD_hh-mm-ss.<extension>"
   on the binary road and "..._YYYY-MM-DD-hh-mm-ss.<extension>" on the HTTP road. */
typedef struct VQNetDownloadByTimeParam {
    int32_t channel;                    /* 0: from 0 */
    uint32_t record_type;               /* 4: mask of recording kinds, handed to the device
                                           unchanged as the day search's (0xFFFFFFFF every
                                           kind) */
    uint8_t stream_type;                /* 8 */
    uint8_t reserved9[7];
    DateTime begin_time;                /* 16 */
    DateTime end_time;                  /* 24 */
    char path[256];                     /* 32: zero-terminated */
    int32_t file_count;                 /* 288: binary road: device files the range spans;
                                           the download ends at the file_count-th end of a
                                           device file (the first for 0 or 1); a key frame
                                           more than 5 s past end_time counts as an end.
                                           HTTP road: not read (the stream's end ends it) */
    uint8_t reserved292[4];
    uint64_t expected_size;             /* 296: bytes of the whole range, for the
                                           percentage; 0 when unknown (the percentage is
                                           then the time past the first frame over the
                                           range) */
    VQNetDownloadMessageCallback message_callback; /* 304 */
    void* user_data;                    /* 312 */
    int32_t max_file_mib;               /* 320: 0 = no split (see above) */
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

/* A download handle, or null (library not started, no connection or request, a request
   the job cannot take: entries, infos or count missing, an entry kind other than 1 to 3,
   a record info or time path without its terminator). A device that
   cannot be reached gives a handle all the same; the job retries and reports by message. */
VQNET_API void* VQNetStartDownloadByFile(void* connection, const VQNetDownloadByFileParam* param);
VQNET_API void* VQNetStartDownloadByTime(void* connection, const VQNetDownloadByTimeParam* param);
/* Stops the job (waits for its thread), closes what it still holds, frees the handle and
   clears the pointer; a null pointer or handle does nothing, so a second stop through the
   same pointer is harmless. Using another copy of a freed handle is undefined. Refused on
   the io thread and on every job's thread, the download's own among them, so from any
   callback (the handle stays, the pointer is not cleared, one log line,
   VQNET_E_STOP_REFUSED): stop from a thread of the caller's own. */
VQNET_API void VQNetStopDownloadFile(void** download);
/* Pause keeps the position and the open file; resume goes on from the last key frame.
   1 done, 0 otherwise; a pause is refused (0) where the stop is, a resume (0) on the
   download's own thread. */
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
