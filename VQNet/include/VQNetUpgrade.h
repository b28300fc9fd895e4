/* Remote upgrade of a binary-protocol recorder or of its cameras from a firmware file.
   Plain C; pointers are 8 bytes, integers little-endian. */
#ifndef VQNET_UPGRADE_H
#define VQNET_UPGRADE_H

#include <stddef.h>
#include <stdint.h>

#include "vq_net_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A numbered message (below) and its parameter: a percentage for
   VQNET_UPGRADE_MSG_PERCENT, the address of the camera's progress record (valid during the
   call) for VQNET_UPGRADE_MSG_CAMERA_PERCENT, else 0. It runs on the job's worker (a task
   thread of the play library), one message at a time. */
typedef void (*VQNetRemoteUpgradeCallback)(unsigned code, uintptr_t param, void* user);

/* The messages of an upgrade. A job ends with OK, CLOSED, READ_FAIL, INVALID_FILE or one of
   the device's refusals (VERSION_ERROR to IN_USER_INTERFACE); a stop by the caller ends it
   without an end message. */
enum {
    VQNET_UPGRADE_MSG_CLOSED = 390,            /* failed or ended: no connection, link lost, refused */
    VQNET_UPGRADE_MSG_OK = 391,                /* the device took the firmware */
    VQNET_UPGRADE_MSG_READ_FAIL = 392,         /* the firmware file could not be read */
    VQNET_UPGRADE_MSG_INVALID_FILE = 393,      /* the file's layout, or its name, was refused */
    VQNET_UPGRADE_MSG_PERCENT = 394,           /* progress of the transfer, param 0 to 100 */
    VQNET_UPGRADE_MSG_VERSION_ERROR = 395,     /* the device refuses the version */
    VQNET_UPGRADE_MSG_UPGRADING = 396,         /* the device is already upgrading */
    VQNET_UPGRADE_MSG_VERSION_SAME = 397,      /* the device runs this version already */
    VQNET_UPGRADE_MSG_LANGUAGE_ERROR = 398,    /* the firmware's language does not fit */
    VQNET_UPGRADE_MSG_IN_USER_INTERFACE = 399, /* someone works in the device's own interface */
    VQNET_UPGRADE_MSG_CAMERA_PERCENT = 402,    /* a camera's progress, param: its record */
    VQNET_UPGRADE_MSG_FLASH_IN_PROGRESS = 764  /* the device writes its flash; 391 or 390 follows */
};

/* What `kind` selects. */
enum {
    VQNET_UPGRADE_KIND_PARTS = 3,      /* parts of the file that the device picks */
    VQNET_UPGRADE_KIND_CAMERAS = 4,    /* the whole file to the cameras of the masks */
    VQNET_UPGRADE_KIND_CAMERAS_B = 5,  /* the same as 4 */
    VQNET_UPGRADE_KIND_PARTS_B = 6,    /* as 3, with the device's second request code */
    VQNET_UPGRADE_KIND_RAW = 7         /* the file as it is */
};

typedef struct VQNetRemoteUpgradeParamEx {
    const char* path;                    /* 0: firmware file (required) */
    VQNetRemoteUpgradeCallback callback; /* 8 */
    void* user_data;                     /* 16 */
    int32_t kind;                        /* 24: a VQNET_UPGRADE_KIND_ value */
    uint32_t camera_mask0;               /* 28: cameras 0-31 */
    uint32_t pause_ms;                   /* 32: pause after each data block */
    uint8_t reserved36[4];
    uint32_t camera_masks[8];            /* 40: cameras 32-287, 32 a word */
    uint8_t reserved72[32];
} VQNetRemoteUpgradeParamEx;

/* The short form: the first 32 bytes of the long one. */
typedef struct VQNetRemoteUpgradeParam {
    const char* path;
    VQNetRemoteUpgradeCallback callback;
    void* user_data;
    int32_t kind;
    uint32_t camera_mask0;
} VQNetRemoteUpgradeParam;

/* The job: null without connection, record or path, for a kind outside
   VQNET_UPGRADE_KIND_PARTS to VQNET_UPGRADE_KIND_RAW, or when its worker cannot start.
   Returns at once; the file is read and checked on the worker. */
VQNET_API void* VQNetStartRemoteUpgrade(void* connection, const VQNetRemoteUpgradeParam* param);
VQNET_API void* VQNetStartRemoteUpgradeEx(void* connection, const VQNetRemoteUpgradeParamEx* param);
/* Blocks until the worker ended (it notices the stop in its current exchange; no message
   follows); frees the job, sets the handle to null. Refused on the library's own threads
   (the io thread and every job's thread, so from any callback): nothing happens, one
   log line, VQNET_E_STOP_REFUSED (VQNetDevice.h, "stops and the library's threads"). */
VQNET_API void VQNetStopRemoteUpgrade(void** handle);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(VQNetRemoteUpgradeParamEx) == 104, "VQNetRemoteUpgradeParamEx is 104 bytes");
static_assert(sizeof(VQNetRemoteUpgradeParam) == 32, "VQNetRemoteUpgradeParam is 32 bytes");
static_assert(offsetof(VQNetRemoteUpgradeParamEx, camera_masks) == 40, "mask words at 40");
#endif

#endif
