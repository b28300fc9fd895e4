/* Small picture and answer jobs of a binary-protocol device, each on a worker of its own:
   the timing request (main code 721, the reply body to a callback), the asynchronous
   capture (one picture of a channel into a file, without a report), the pictures stored
   on the device (every picture frame to a data callback, with the VQNET_PICTURE_MSG_
   messages) and the thumbnails of recordings and channels (each picture into a file, a
   VQNET_THUMBNAIL_ status per entry).
   Every callback runs on a worker of the job (a task thread of the play library). Each start
   returns at once; the job waits for the connection's login, then asks the device. Each
   stop blocks until the worker ended (no callback follows), frees the job and sets the
   handle to null; not from the job's own callbacks. A start gives null without connection
   or request, or when its worker cannot start. */
#ifndef VQNET_PICTURE_H
#define VQNET_PICTURE_H

#include <stdint.h>

#include "vq_net_export.h"
#include "VQNetDevice.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The reply body; null once at the end when no reply was delivered. */
typedef void (*VQNetTimingCallback)(const void* reply_body, void* user);

/* Messages of the stored-picture job to its own message callback (the numbers are remote
   playback's). Every job ends with VQNET_PICTURE_MSG_ENDED; before it, the device's end of
   the answer, "no data", or a refusal of an attempt. */
enum {
    VQNET_PICTURE_MSG_ENDED = 300,           /* the job ended: always the last message */
    VQNET_PICTURE_MSG_NO_DATA = 301,         /* the device has no picture for the request */
    VQNET_PICTURE_MSG_DEVICE_PLAYBACK = 306, /* refused: the device is busy with playback */
    VQNET_PICTURE_MSG_DISK_FORMAT = 307,     /* refused: a disk is being formatted */
    VQNET_PICTURE_MSG_NO_BANDWIDTH = 308,    /* refused: no bandwidth */
    VQNET_PICTURE_MSG_ANSWER_END = 309,      /* the device sent all its pictures */
    VQNET_PICTURE_MSG_NO_AUTH = 310,         /* refused: the user lacks the right */
    VQNET_PICTURE_MSG_DISK_CHANGING = 311,   /* refused: a disk is being changed */
    VQNET_PICTURE_MSG_NOT_ACTIVATED = 323    /* refused: the device is not activated */
};

/* `kind` of a picture frame. */
enum {
    VQNET_PICTURE_KIND_OTHER = 1,   /* any codec byte but 5 */
    VQNET_PICTURE_KIND_CODEC_5 = 5  /* the frame header's codec byte (byte 5) is 5 */
};

/* `status` of a thumbnail result (recordings and channels alike). */
enum {
    VQNET_THUMBNAIL_UNKNOWN_KIND = 1, /* the response names a picture kind not known here */
    VQNET_THUMBNAIL_NOT_WRITTEN = 2,  /* the file could not be written (none is left) */
    VQNET_THUMBNAIL_NO_PICTURE = 3,   /* the device answered without a picture */
    VQNET_THUMBNAIL_JPEG = 5,         /* a JPEG file was written, `path` names it */
    VQNET_THUMBNAIL_PNG = 6           /* a PNG file was written, `path` names it */
};

/* The timing request (24 bytes); the body's first u32 is its own length in bytes. */
typedef struct VQNetTimingParam {
    VQNetTimingCallback callback;   /* 0 */
    void* user_data;                /* 8 */
    const void* body;               /* 16: or null */
} VQNetTimingParam;

/* A picture frame of the device (88 bytes). */
typedef struct VQNetPictureFrame {
    const uint8_t* data;            /* 0: the payload, after the 40-byte frame header */
    uint32_t size;                  /* 8: the header's payload size */
    uint32_t kind;                  /* 12: a VQNET_PICTURE_KIND_ value */
    uint64_t time;                  /* 16: the header's first time, microseconds */
    uint8_t reserved[64];
} VQNetPictureFrame;

typedef void (*VQNetPictureCallback)(const VQNetPictureFrame* frame, void* user);

/* Pictures stored on the device (32 bytes); the body's first u32 is its own length, at
   most 64 bytes. */
typedef struct VQNetGetPictureParam {
    const void* body;               /* 0 */
    VQNetPictureCallback data_callback; /* 8 */
    VQNetMessageCallback message_callback; /* 16 */
    void* user_data;                /* 24 */
} VQNetGetPictureParam;

/* Thumbnails of recordings (48 bytes): `list` holds `count` record entries (each begins
   with its u32 size, at most 76 bytes; every entry is taken to have the first one's
   size), each answered with one picture file in `folder`. Callback and user data are
   required. */
typedef struct VQNetThumbnailResult {
    const void* response;           /* 0: the device's response record */
    const void* frame;              /* 8: the picture frame, header first, or null */
    int32_t status;                 /* 16: a VQNET_THUMBNAIL_ value */
    int32_t zero;                   /* 20 */
    const char* path;               /* 24: the file written, or null */
    uint8_t reserved[16];           /* 32 */
} VQNetThumbnailResult;

typedef struct VQNetChannelThumbnailResult {
    const void* response;           /* 0 */
    int32_t status;                 /* 8: a VQNET_THUMBNAIL_ value (never UNKNOWN_KIND) */
    int32_t zero;                   /* 12 */
    const char* path;               /* 16 */
    uint8_t reserved[16];           /* 24 */
} VQNetChannelThumbnailResult;

/* One result per entry, in the list's order (valid during the call); a null result once
   at the end. */
typedef void (*VQNetThumbnailCallback)(const VQNetThumbnailResult* result, void* user);
typedef void (*VQNetChannelThumbnailCallback)(const VQNetChannelThumbnailResult* result, void* user);

typedef struct VQNetPlaybackThumbnailsParam {
    const void* list;               /* 0 */
    int32_t count;                  /* 8 */
    uint8_t reserved12[4];
    VQNetThumbnailCallback callback; /* 16 */
    void* user_data;                /* 24 */
    const char* folder;             /* 32: made when missing */
    int32_t value;                  /* 40 */
    uint8_t reserved44[4];
} VQNetPlaybackThumbnailsParam;

/* The current picture of channels: entries of at most 56 bytes. */
typedef struct VQNetChannelThumbnailsParam {
    const void* list;               /* 0 */
    int32_t count;                  /* 8 */
    uint8_t reserved12[4];
    VQNetChannelThumbnailCallback callback; /* 16 */
    void* user_data;                /* 24 */
    const char* folder;             /* 32 */
    int32_t value;                  /* 40 */
    uint8_t reserved44[4];
} VQNetChannelThumbnailsParam;

/* Each stop below waits for its job's worker, frees the job and clears the pointer.
   Refused on the library's own threads
   (the io thread and every job's thread, so from any callback): nothing happens, one
   log line, VQNET_E_STOP_REFUSED (VQNetDevice.h, "stops and the library's threads"). */
VQNET_API void* VQNetStartGetPlaybackThumbnails(void* connection, const VQNetPlaybackThumbnailsParam* param);
VQNET_API void VQNetStopGetPlaybackThumbnails(void** thumbnails);
VQNET_API void* VQNetStartGetChannelThumbnails(void* connection, const VQNetChannelThumbnailsParam* param);
VQNET_API void VQNetStopGetChannelThumbnails(void** thumbnails);

VQNET_API void* VQNetStartTiming(void* connection, const VQNetTimingParam* param);
VQNET_API void VQNetStopTiming(void** timing);
VQNET_API void* VQNetAsyncCapture(void* connection, const QZKNetDevCaptureParam* param);
VQNET_API void VQNetStopCapture(void** capture);
/* Null for a body longer than 64 bytes. */
VQNET_API void* VQNetStartGetPicture(void* connection, const VQNetGetPictureParam* param);
VQNET_API void VQNetStopGetPicture(void** picture);

#ifdef __cplusplus
}
#define VQNET_PICTURE_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define VQNET_PICTURE_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

VQNET_PICTURE_ASSERT(sizeof(VQNetTimingParam) == 24, "timing request is 24 bytes");
VQNET_PICTURE_ASSERT(sizeof(VQNetPictureFrame) == 88, "picture frame is 88 bytes");
VQNET_PICTURE_ASSERT(sizeof(VQNetGetPictureParam) == 32, "picture request is 32 bytes");
VQNET_PICTURE_ASSERT(sizeof(VQNetThumbnailResult) == 48, "thumbnail result is 48 bytes");
VQNET_PICTURE_ASSERT(sizeof(VQNetChannelThumbnailResult) == 40, "channel thumbnail result is 40 bytes");
VQNET_PICTURE_ASSERT(sizeof(VQNetPlaybackThumbnailsParam) == 48, "thumbnail request is 48 bytes");
VQNET_PICTURE_ASSERT(sizeof(VQNetChannelThumbnailsParam) == 48, "channel thumbnail request is 48 bytes");

#endif
