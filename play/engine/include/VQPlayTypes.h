/*
 * Records of the play library's C interface. Callers zero-fill a record before setting
 * its fields; fields marked reserved stay zero. Layouts are fixed for x86_64 and
 * checked at compile time at the end of this file.
 * This header compiles as C and as C++.
 */
#ifndef VQ_PLAY_TYPES_H
#define VQ_PLAY_TYPES_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "vq_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Instance kinds of VQPlayCreatePlayInstance. */
enum {
    VQPLAY_KIND_LOCAL_FILE = 0,
    VQPLAY_KIND_NET_FILE = 1,
    VQPLAY_KIND_NET_STREAM = 2,
    VQPLAY_KIND_DUAL_TALK = 3,
    VQPLAY_KIND_SYNC_GROUP = 4,
    VQPLAY_KIND_DECODE_ONLY = 6,
    VQPLAY_KIND_THUMBNAIL = 7
};

/* Results of the entries that open, seek, record and convert: 0 done, a negative value
   why not. The record-file codes (-4 and below) come from opening or reading a file. */
enum {
    VQPLAY_OK = 0,
    VQPLAY_ERR_FAILED = -1,          /* refused, not supported by the kind, or failed */
    VQPLAY_ERR_NOT_STARTED = -2,     /* VQPlayInputNetFrame: a group member not yet started */
    VQPLAY_ERR_PASSWORD = -4,        /* wrong or missing password of a protected file */
    VQPLAY_ERR_INTEGRITY = -7,       /* the file's integrity check failed */
    VQPLAY_ERR_CIPHER = -8,          /* the file's protection could not be undone */
    VQPLAY_ERR_DAMAGED = -9          /* the file is damaged or not a record file */
};

/* `renderKind` of VQPlayInitPlayLib, read when an instance builds its renderer. */
enum {
    VQPLAY_RENDER_DEFAULT = 0,       /* any value but 4: the default renderer */
    VQPLAY_RENDER_CORE_PROFILE = 4   /* the core-profile renderer */
};

/* Status messages sent through the callback of VQPlaySetCallbackMessageEx, on the thread
   that met the event: a worker of the jw_task pool (reading, decoding, drawing and the
   render timers all run there), or the caller's own thread inside an entry (21 from
   VQPlayInputNetFrame, 43 from opening a list whose first files do not open). */
enum {
    VQPLAY_MSG_QUEUE_LOW_AGAIN = 1,          /* network file: the full queue drained, send more */
    VQPLAY_MSG_END_OF_STREAM = 11,           /* every frame shown (a group: every member's) */
    VQPLAY_MSG_RESOURCE_SHORTAGE = 21,       /* memory ran short; once until VQPlayClearFlagEx */
    VQPLAY_MSG_RECORD_FILE_OPEN_FAILED = 31, /* local recording: the (next) file did not open */
    VQPLAY_MSG_RECORD_WRITE_FAILED = 32,     /* local recording: a write failed */
    VQPLAY_MSG_LEFT_SYNC_GROUP = 33,         /* the instance left its synchronised group */
    VQPLAY_MSG_FISHEYE_ON = 34,              /* fisheye pictures began */
    VQPLAY_MSG_FISHEYE_OFF = 35,             /* fisheye pictures ended */
    VQPLAY_MSG_READ_STOPPED_PASSWORD = 36,   /* local file: reading stopped, wrong password */
    VQPLAY_MSG_READ_STOPPED_DAMAGED = 37,    /* local file: reading stopped, damaged file */
    VQPLAY_MSG_FIRST_FRAME_READ = 39,        /* local file: its first frame was read */
    VQPLAY_MSG_FIRST_PICTURE_SHOWN = 40,     /* the first picture was drawn */
    VQPLAY_MSG_LIST_FILE_DONE = 43           /* list: a file did not open (the next is tried),
                                                or, with noAutoAdvance, a file before the
                                                last ended in place of message 11 */
};

typedef void (*VQPlayMessageCallback)(unsigned int message, void* user);

/* Play modes of VQPlaySetPlayMode and VQPlaySetPlayModeEx. */
enum {
    VQPLAY_MODE_NORMAL = 1,
    VQPLAY_MODE_RESTART = 2,         /* play again from the current position */
    VQPLAY_MODE_PAUSE = 3,
    VQPLAY_MODE_SLOW_2 = 4,          /* 1/2 of normal speed; 5, 6, 7: 1/4, 1/8, 1/16 */
    VQPLAY_MODE_SLOW_4 = 5,
    VQPLAY_MODE_SLOW_8 = 6,
    VQPLAY_MODE_SLOW_16 = 7,
    VQPLAY_MODE_FAST_2 = 16,         /* twice normal speed; 17, 18, 19: 4, 8, 16 times */
    VQPLAY_MODE_FAST_4 = 17,
    VQPLAY_MODE_FAST_8 = 18,
    VQPLAY_MODE_FAST_16 = 19,
    VQPLAY_MODE_FAST_KEY_ONLY = 20,  /* fast, key pictures only, at their own pace */
    VQPLAY_MODE_STEP = 48,           /* one picture, then paused */
    VQPLAY_MODE_BLACK = 49,          /* input refused, a black picture drawn */
    VQPLAY_MODE_REVERSE_RESTART = 50
};

/* `argument` of VQPlaySetPlayModeEx: from which fast mode on only key pictures are
   decoded (VQPlaySetPlayMode passes VQPLAY_KEY_ONLY_FROM_FAST_4). */
enum {
    VQPLAY_KEY_ONLY_FROM_FAST_4 = 0, /* VQPLAY_MODE_FAST_4 to VQPLAY_MODE_FAST_KEY_ONLY */
    VQPLAY_KEY_ONLY_NEVER = 1,       /* every picture at every speed */
    VQPLAY_KEY_ONLY_FROM_FAST_8 = 2  /* VQPLAY_MODE_FAST_8 to VQPLAY_MODE_FAST_KEY_ONLY */
    /* any other value: as 0 */
};

/* `mode` of VQPlayRenderActualProportion: how the picture fills its window. */
enum {
    VQPLAY_PROPORTION_FILL = 0,      /* stretched over the whole window */
    VQPLAY_PROPORTION_PICTURE = 1,   /* the picture's own proportion, the rest left black */
    VQPLAY_PROPORTION_4_3 = 2,       /* 4:3, the rest left black */
    VQPLAY_PROPORTION_16_9 = 3       /* 16:9, the rest left black */
    /* any other value: as 0 */
};

/* `format` of the capture entries. A capture to a file takes the format from the file's
   extension instead: "bmp", "png", "rgb24", "yuv420", anything else JPEG 2000. */
enum {
    VQPLAY_CAPTURE_BMP = 0,          /* a BMP file image */
    VQPLAY_CAPTURE_PNG = 1,          /* PNG */
    VQPLAY_CAPTURE_JPEG2000 = 2,     /* to a file: JPEG 2000; to a callback: PNG */
    VQPLAY_CAPTURE_RGB24 = 3,        /* the BMP's pixels: blue, green, red rows, no padding */
    VQPLAY_CAPTURE_I420 = 4          /* the I420 planes packed without row padding */
};

/* Progress codes of the conversion callback (VQPlayConvertFileStart): 0, then each tenth
   of the source written (10, 20, ... 90), then exactly one end code. */
enum {
    VQPLAY_CONVERT_FAILED = -1,      /* a read or write failed, or the conversion was stopped */
    VQPLAY_CONVERT_STEP = 10,        /* the progress codes' step */
    VQPLAY_CONVERT_DONE = 100        /* the whole source written and the target complete */
};

/* `fileIndex` of _SetCurPlayedTimeV1Param_ that lets the time choose the file of a list. */
#define VQPLAY_FILE_INDEX_BY_TIME 0xFFFFFFFFu

/* The speed ladder, one table for the library and its users: how many halvings of normal
   speed a mode stands for (1 to 4 for the slow modes, -1 to -4 for the fast ones), 0 for
   every other mode. */
#define VQPLAY_SPEED_STEPS 4
static inline int VQPlaySpeedStep(int mode)
{
    if (mode >= VQPLAY_MODE_SLOW_2 && mode <= VQPLAY_MODE_SLOW_16)
        return mode - VQPLAY_MODE_SLOW_2 + 1;
    if (mode >= VQPLAY_MODE_FAST_2 && mode <= VQPLAY_MODE_FAST_16)
        return -(mode - VQPLAY_MODE_FAST_2 + 1);
    return 0;
}

/* The mode that stands for `steps` halvings (see VQPlaySpeedStep), kept on the ladder;
   0 is normal speed. */
static inline int VQPlayModeOfSpeedStep(int steps)
{
    if (steps > VQPLAY_SPEED_STEPS)
        steps = VQPLAY_SPEED_STEPS;
    if (steps < -VQPLAY_SPEED_STEPS)
        steps = -VQPLAY_SPEED_STEPS;
    if (steps > 0)
        return VQPLAY_MODE_SLOW_2 + steps - 1;
    if (steps < 0)
        return VQPLAY_MODE_FAST_2 - steps - 1;
    return VQPLAY_MODE_NORMAL;
}

#pragma pack(push, 8)

/* One file of a play list (1376 bytes, so that an array steps by 1376). */
typedef struct VQPlayFileListEntryV1 {
    char path[1024];            /* NUL-terminated */
    uint64_t beginTime;         /* microseconds since 1970 */
    uint64_t endTime;
    unsigned char reserved1[16];
    char password[64];          /* NUL-terminated, empty for none */
    int recordingIndex;         /* recording inside a multi-recording container, 0 first */
    unsigned char reserved2[252];
} VQPlayFileListEntryV1;

typedef struct VQPlayNewOpenPlayFileListExParamV1 {
    VQPlayFileListEntryV1* entries; /* in play order */
    int count;
    uint8_t noAutoAdvance;      /* non-zero: do not go on to the next file by itself */
    uint32_t exportOffset;      /* recording's position inside a self-playing export */
} VQPlayNewOpenPlayFileListExParamV1;

/* Entry of the earlier list record (296 bytes). */
typedef struct VQPlayFileListEntry {
    char path[264];
    uint64_t beginTime;
    uint64_t endTime;
    unsigned char extra[16];    /* copied into reserved1 of a V1 entry */
} VQPlayFileListEntry;

typedef struct VQPlayNewOpenPlayFileListExParam {
    VQPlayFileListEntry* entries;
    int count;
} VQPlayNewOpenPlayFileListExParam;

/* Entry of VQPlayOpenPlayFileListEx (296 bytes, laid out differently). */
typedef struct VQPlayOpenFileListEntry {
    char path[280];
    uint64_t beginTime;
    uint64_t endTime;
} VQPlayOpenFileListEntry;

typedef struct VQPlayRegisterPlayInfoParam {
    const char* text1;
    const char* text2;
    const char* text3;
    int value;
    bool hardwareDecode;
} VQPlayRegisterPlayInfoParam;

typedef struct VQPlayInitMoreInfoParam {
    const char* folder;         /* folder of the fisheye settings file */
} VQPlayInitMoreInfoParam;

typedef struct VQPlayCreateRecordFileV1Param {
    const char* streamKey;      /* standard Base64 */
} VQPlayCreateRecordFileV1Param;

/* File information without an instance. */
typedef struct VQPlayGetFileInfoParam {
    char path[256];             /* in */
    uint64_t beginTime;         /* out, microseconds since 1970 */
    uint64_t endTime;           /* out */
    unsigned char reserved[4];  /* not changed */
    uint32_t channel;           /* out, counted from 0 */
    char mac[32];               /* out */
    char serialNo[32];          /* out */
    char deviceType[32];        /* out */
    uint32_t exportOffset;      /* in: open option */
} VQPlayGetFileInfoParam;

/* Local recording. */
typedef struct VQFILE_INFO {
    void* reserved0;
    const char* path;
    const char* pictureTemplate; /* may be null */
    int option;                  /* not read by the recording */
    int reserved1;
    unsigned char reserved2[8];
    int recordAtOutput;          /* non-zero: record frames when they leave the queue */
    int reserved3;
} VQFILE_INFO;

typedef struct VQFILE_INFO_EX {
    const char* path;
    const char* pictureTemplate;
    int splitSizeMiB;
    const void* backInfo;        /* backupspecialinfo_t, may be null */
    const char* password;        /* may be null */
} VQFILE_INFO_EX;

typedef struct _SwitchRecordFileParam_ {
    const char* path;
    int option;
    int reserved;
    const char* password;        /* may be null */
} _SwitchRecordFileParam_;

typedef struct VQFILE_INFOEx {
    const char* recordFile;
    const char* pictureFile;
} VQFILE_INFOEx;

/* `kind` of _CAPTURE_CALLBACK_PARAM_: where a captured picture goes, and what `target`
   then holds. */
enum {
    VQPLAY_CAPTURE_TO_BUFFER_CALLBACK = 1, /* a VQPlayCaptureBufCallback */
    VQPLAY_CAPTURE_TO_CAPTURE_CALLBACK = 2, /* a VQPlayCaptureCallback */
    VQPLAY_CAPTURE_TO_FILE = 3             /* the file's path (const char*) */
};

typedef struct _CAPTURE_CALLBACK_PARAM_ {
    int kind;                    /* VQPLAY_CAPTURE_TO_* */
    void* target;                /* callback or path, by the kind */
    void* user;
    int format;                  /* VQPLAY_CAPTURE_* */
    uint64_t time;               /* microseconds */
} _CAPTURE_CALLBACK_PARAM_;

/* Position picture request. */
typedef struct ImageHandle {
    void* pixels;                /* width x height x 4 bytes */
    void* second;
} ImageHandle;

typedef struct IMAGE_INFO {
    ImageHandle* (*allocate)(int width, int height, void* user);
    void (*complete)(void* second, int value, int zero, void* pointer);
    int value;
    void* pointer;
    void* allocateUser;
} IMAGE_INFO;

typedef struct _SetCurPlayedTimeV1Param_ {
    uint64_t time;               /* microseconds since 1970 */
    uint32_t fileIndex;          /* the list's file holding the time, or
                                    VQPLAY_FILE_INDEX_BY_TIME: the first that does */
} _SetCurPlayedTimeV1Param_;

/* `receiveMode` of the talk configuration: what the talk instance does with the device's
   sound frames handed to it by VQPlayInputNetFrame. */
enum {
    VQPLAY_TALK_RECEIVE_DROP = 0,    /* checked and dropped (any value but 1 and 2) */
    VQPLAY_TALK_RECEIVE_PLAY = 1,    /* played */
    VQPLAY_TALK_RECEIVE_ECHO = 2     /* echo cancelling: not offered, the start gives -1 */
};

/* Two-way talk configuration (280 bytes); VQPlayStartDualTalk takes its first 16 bytes. */
typedef struct AudioTalkConfig_Ex {
    int sampleRate;
    int bitsPerSample;
    int encodeType;              /* VQ_ACODEC_AAC or a G.726 code of vq_frame.h; any other
                                    value codes A-law */
    int reserved1[2];
    int externalInput;           /* non-zero: PCM comes from VQPlaySendDualTalkData, not
                                    from the microphone */
    int receiveMode;             /* VQPLAY_TALK_RECEIVE_* */
    int secondMode;
    unsigned char reserved2[248];
} AudioTalkConfig_Ex;

/* One on-screen text (180 bytes). */
typedef struct __osd_info_t {
    char fontName[24];
    int32_t fontSize;
    unsigned char reserved1[4];
    uint8_t red, green, blue;
    uint8_t reserved2;
    int32_t left, top, right, bottom;
    char text[128];              /* UTF-8 */
} __osd_info_t;

typedef struct vq_rect {
    float left, top, right, bottom; /* fractions of the view, y downwards */
} vq_rect;

typedef struct vq_color {
    float red, green, blue;         /* 0 to 1 */
} vq_color;

typedef void (*VQPlayFrameInfoCallback)(const char* json, void* user);

typedef struct _SetCallbackMessageV1Param_ {
    VQPlayFrameInfoCallback frameInfoCallback;
    void* user;
    unsigned char reserved[256];
} _SetCallbackMessageV1Param_;

typedef struct _SetPlayWndParam_ {
    int reserved0;
    int noHardwareDecode;        /* 0: ask for hardware decoding */
    const char* keyText;
    int keyNumber;
    const char* frameKey;        /* standard Base64 */
    unsigned char reserved[232];
} _SetPlayWndParam_;

/* A shown picture as a BMP file image; bmp is null, size and time 0 when it could not be
   made. Valid for the time of the call. */
typedef struct VQPlayPictureRecord {
    const unsigned char* bmp;
    int size;
    unsigned long long timeUs;   /* the picture's time */
} VQPlayPictureRecord;

typedef void (*VQPlayPictureCallback)(const VQPlayPictureRecord* record, void* user);

typedef struct PictureCallbackParam {
    VQPlayPictureCallback callback;
    void* user;
    const void* bmp;             /* placeholder BMP image */
    int bmpSize;
} PictureCallbackParam;

/* Kept with the renderer for callers that set it; this system never calls it, so its
   type is left open. */
typedef struct VQPlayZoomCallbackParam {
    void* callback;
    void* user;
} VQPlayZoomCallbackParam;

/* The callback of VQPlayRegisterSdkwrapperDrawCallback (passed as void*): kept with the
   renderer, never called in this system. */
typedef void (*VQPlayWrapperDrawCallback)(void* unused, void* user);

/* Records of LostPlay / ResetPlay / CapturePictureEx: no field is read. */
typedef struct _LostPlayParam_ {
    void* reserved;
} _LostPlayParam_;

typedef struct _ResetPlayParam_ {
    void* reserved;
} _ResetPlayParam_;

typedef struct _CapturePictureParamEx_ {
    const char* path;
    int format;
} _CapturePictureParamEx_;

/* Flags of VQPlayClearFlagEx. */
typedef enum _VQPLAY_FLAG_ {
    VQPLAY_FLAG_RESOURCE_SHORTAGE = 1 /* let message 21 be sent again */
} _VQPLAY_FLAG_;

/* Callback set of VQPlayRegisterManyCallbacks (1912 bytes; the rest is carried along). */
typedef struct VQPlayManyCallbacks {
    void* user;
    int (*videoDecode)(const __VQ_FRAME_S__* frame, void* picture, void* user);
    int (*render)(void* picture, void* user, int real);
    int (*audioDecode)(const __VQ_FRAME_S__* in, __VQ_FRAME_S__* out, void* user);
    int (*pcmOut)(const __VQ_FRAME_S__* pcm, void* user);
    void (*recordNotify)(const char* json, void* user);
    void* recordNotifyUser;
    unsigned char reserved[1856];
} VQPlayManyCallbacks;

/* Frame statistics of VQPlayGetFrameInfo / VQPlayGetNetFrameInfo. */
typedef struct VQPlayFrameInfo {
    int frameRate;
    int bitRate;                 /* bits per second */
    int width;
    int height;
    int codec;
    int smart;                   /* one of the last two key pictures was a 'V' */
} VQPlayFrameInfo;

/* Fisheye combination types 0 to 40; 41 means no fisheye. */
typedef int vqFISHEYE_COMB_TYPE_E;
#define VQ_FISHEYE_COMB_NONE 41

/* `kind` of a fisheye control request, and the `command`s of each kind. */
enum {
    VQPLAY_FISH_REQ_PTZ = 0,     /* command: the direction, 0 to 10 */
    VQPLAY_FISH_REQ_MOUSE = 1,   /* command: VQPLAY_FISH_MOUSE_* */
    VQPLAY_FISH_REQ_OTHER = 2    /* command: VQPLAY_FISH_OTHER_* */
};
enum {
    VQPLAY_FISH_MOUSE_MOVE = 0,
    VQPLAY_FISH_MOUSE_WHEEL = 1,         /* u.wheel: the wheel factor */
    VQPLAY_FISH_MOUSE_PRESS = 2,
    VQPLAY_FISH_MOUSE_RELEASE = 3,
    VQPLAY_FISH_MOUSE_DOUBLE_CLICK = 4,
    VQPLAY_FISH_MOUSE_TOUCH_TIMER = 5
};
enum {
    VQPLAY_FISH_OTHER_SNAPSHOT = 0,      /* u.snapshotPath; y's bits: the snapshot kind */
    VQPLAY_FISH_OTHER_PREVIEW = 1,       /* switches the selected channel's preview */
    VQPLAY_FISH_OTHER_PRESSED_CHANNEL = 2 /* fills pressedChannel */
};

/* Fisheye control request (288 bytes). */
typedef struct _FISH_CONTROL_REQ_S_ {
    int channel;
    int kind;                    /* VQPLAY_FISH_REQ_* */
    int windowWidth;             /* out */
    int windowHeight;            /* out */
    int command;                 /* by the kind, above */
    float x;                     /* pointer x, a fraction of the width from the left; or
                                    PTZ speed */
    float y;                     /* pointer y, a fraction of the height from the top; or PTZ
                                    zoom step, or snapshot kind */
    union {
        float wheel;
        char snapshotPath[256];
    } u;
    uint8_t pressedChannel;      /* out */
    unsigned char reserved[3];
} _FISH_CONTROL_REQ_S_;

#pragma pack(pop)

/* Callbacks of the entries. Data handed to a callback is valid during the call only. */
/* A coded talk frame (40-byte frame header and payload), on the talk's coding thread. */
typedef int (*VQPlayDualTalkCallback)(int length, const char* frame, void* user);
/* VQPLAY_CONVERT_* progress, on the conversion's worker of the jw_task pool. */
typedef int (*VQPlayProgressCallback)(int code, void* user);
/* The picture on screen in `format` (VQPLAY_CAPTURE_*), on the caller's thread inside
   VQPlayCapturePictureToBuf. */
typedef void (*VQPlayCaptureBufCallback)(unsigned char* data, unsigned int size, int format, void* user);
/* Each decoded picture while set (VQPlaySetCapturePictureCallback): `data` points to
   `size` bytes in the format chosen there (PNG for VQPLAY_CAPTURE_PNG and
   VQPLAY_CAPTURE_JPEG2000), `time` is the picture's time in microseconds; on the decoding
   worker of the jw_task pool. */
typedef void (*VQPlayCaptureCallback)(void* data, int size, uint64_t time, void* user);
/* Drawing over the picture, on the thread that draws the window with its GL context
   current. */
typedef void (*VQPlayDrawCallback)(void* context, unsigned width, unsigned height, void* user,
                                   unsigned left, unsigned top);
/* No instance kind of this system takes it (the entry gives -1). */
typedef int (*VQPlayBeforeRenderCallback)(void* picture, void* user);
/* The sound level (0 to 100) of the talk's input and output, on the sound thread that
   measured it. */
typedef void (*VQPlayAudioDbCallback)(int level, void* user);

#ifdef __cplusplus
#define VQPLAY_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define VQPLAY_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
VQPLAY_STATIC_ASSERT(sizeof(VQPlayFileListEntryV1) == 1376, "file entry is 1376 bytes");
VQPLAY_STATIC_ASSERT(offsetof(VQPlayFileListEntryV1, beginTime) == 1024, "begin time at 1024");
VQPLAY_STATIC_ASSERT(offsetof(VQPlayFileListEntryV1, password) == 1056, "password at 1056");
VQPLAY_STATIC_ASSERT(offsetof(VQPlayFileListEntryV1, recordingIndex) == 1120, "index at 1120");
VQPLAY_STATIC_ASSERT(offsetof(VQPlayNewOpenPlayFileListExParamV1, noAutoAdvance) == 12, "flag at 12");
VQPLAY_STATIC_ASSERT(offsetof(VQPlayNewOpenPlayFileListExParamV1, exportOffset) == 16, "offset at 16");
VQPLAY_STATIC_ASSERT(sizeof(VQPlayFileListEntry) == 296, "earlier list entry is 296 bytes");
VQPLAY_STATIC_ASSERT(offsetof(VQPlayFileListEntry, beginTime) == 264, "earlier entry times at 264");
VQPLAY_STATIC_ASSERT(sizeof(VQPlayOpenFileListEntry) == 296, "open-list entry is 296 bytes");
VQPLAY_STATIC_ASSERT(offsetof(VQPlayOpenFileListEntry, beginTime) == 280, "open-list times at 280");
VQPLAY_STATIC_ASSERT(offsetof(VQPlayRegisterPlayInfoParam, hardwareDecode) == 28, "flag at 28");
VQPLAY_STATIC_ASSERT(offsetof(VQPlayGetFileInfoParam, beginTime) == 256, "file info times at 256");
VQPLAY_STATIC_ASSERT(offsetof(VQPlayGetFileInfoParam, channel) == 276, "channel at 276");
VQPLAY_STATIC_ASSERT(offsetof(VQPlayGetFileInfoParam, mac) == 280, "MAC at 280");
VQPLAY_STATIC_ASSERT(offsetof(VQPlayGetFileInfoParam, exportOffset) == 376, "open option at 376");
VQPLAY_STATIC_ASSERT(offsetof(VQFILE_INFO, path) == 8, "record path at 8");
VQPLAY_STATIC_ASSERT(offsetof(VQFILE_INFO, pictureTemplate) == 16, "picture template at 16");
VQPLAY_STATIC_ASSERT(offsetof(VQFILE_INFO, option) == 24, "option after the template");
VQPLAY_STATIC_ASSERT(offsetof(VQFILE_INFO, recordAtOutput) == 40, "record-at-output at 40");
VQPLAY_STATIC_ASSERT(offsetof(VQFILE_INFO_EX, splitSizeMiB) == 16, "split size at 16");
VQPLAY_STATIC_ASSERT(offsetof(VQFILE_INFO_EX, backInfo) == 24, "back info at 24");
VQPLAY_STATIC_ASSERT(offsetof(VQFILE_INFO_EX, password) == 32, "password at 32");
VQPLAY_STATIC_ASSERT(offsetof(_SwitchRecordFileParam_, option) == 8, "switch option at 8");
VQPLAY_STATIC_ASSERT(offsetof(_SwitchRecordFileParam_, password) == 16, "switch password at 16");
VQPLAY_STATIC_ASSERT(offsetof(_CAPTURE_CALLBACK_PARAM_, time) == 32, "capture time at 32");
VQPLAY_STATIC_ASSERT(sizeof(AudioTalkConfig_Ex) == 280, "talk configuration is 280 bytes");
VQPLAY_STATIC_ASSERT(offsetof(AudioTalkConfig_Ex, externalInput) == 20, "external input at 20");
VQPLAY_STATIC_ASSERT(offsetof(AudioTalkConfig_Ex, secondMode) == 28, "second mode at 28");
VQPLAY_STATIC_ASSERT(sizeof(__osd_info_t) == 180, "on-screen text is 180 bytes");
VQPLAY_STATIC_ASSERT(offsetof(__osd_info_t, red) == 32, "colour at 32");
VQPLAY_STATIC_ASSERT(offsetof(__osd_info_t, left) == 36, "frame at 36");
VQPLAY_STATIC_ASSERT(offsetof(__osd_info_t, text) == 52, "text at 52");
VQPLAY_STATIC_ASSERT(sizeof(vq_rect) == 16 && sizeof(vq_color) == 12, "drawing records");
VQPLAY_STATIC_ASSERT(sizeof(_SetCallbackMessageV1Param_) == 272, "message record is 272 bytes");
VQPLAY_STATIC_ASSERT(sizeof(_SetPlayWndParam_) == 264, "window record is 264 bytes");
VQPLAY_STATIC_ASSERT(offsetof(_SetPlayWndParam_, noHardwareDecode) == 4, "decode flag at 4");
VQPLAY_STATIC_ASSERT(offsetof(_SetPlayWndParam_, keyText) == 8, "key text at 8");
VQPLAY_STATIC_ASSERT(offsetof(_SetPlayWndParam_, keyNumber) == 16, "key number at 16");
VQPLAY_STATIC_ASSERT(offsetof(_SetPlayWndParam_, frameKey) == 24, "frame key at 24");
VQPLAY_STATIC_ASSERT(sizeof(VQPlayManyCallbacks) == 1912, "callback set is 1912 bytes");
VQPLAY_STATIC_ASSERT(offsetof(VQPlayManyCallbacks, recordNotify) == 40, "record notify at 40");
VQPLAY_STATIC_ASSERT(offsetof(VQPlayManyCallbacks, recordNotifyUser) == 48, "its user at 48");
VQPLAY_STATIC_ASSERT(sizeof(VQPlayFrameInfo) == 24, "frame information is six ints");
VQPLAY_STATIC_ASSERT(sizeof(_FISH_CONTROL_REQ_S_) == 288, "fisheye request is 288 bytes");
VQPLAY_STATIC_ASSERT(offsetof(_FISH_CONTROL_REQ_S_, u) == 28, "wheel or path at 28");
VQPLAY_STATIC_ASSERT(offsetof(_FISH_CONTROL_REQ_S_, pressedChannel) == 284, "channel out at 284");
VQPLAY_STATIC_ASSERT(sizeof(_SetCurPlayedTimeV1Param_) == 16, "seek record is 16 bytes");

#ifdef __cplusplus
}
#endif

#endif
