/* Small picture and answer jobs of a binary-protocol device, each on a worker of its own:
   the timing request (main code 721, the reply body to a callback), the asynchronous
   capture (one picture of a channel into a file, without a report) and the pictures
   stored on the device (every picture frame to a data callback, with messages 300 at
   the end, 301 no data, 309 end of the answer and 306 to 311, 323 for refusals). */
#ifndef VQNET_PICTURE_H
#define VQNET_PICTURE_H

#include <stdint.h>

#include "vq_net_export.h"
#include "VQNetDevice.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*VQNetTimingCallback)(const void* reply_body, void* user);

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
    uint32_t kind;                  /* 12: 5 when the header's codec byte is 5, else 1 */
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

#endif
