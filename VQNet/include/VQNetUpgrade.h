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

/* A numbered message (390 to 402, 764) and its parameter: a percentage for 394, the
   address of the camera's progress record for 402, else 0. */
typedef void (*VQNetRemoteUpgradeCallback)(unsigned code, uintptr_t param, void* user);

typedef struct VQNetRemoteUpgradeParamEx {
    const char* path;                    /* 0: firmware file (required) */
    VQNetRemoteUpgradeCallback callback; /* 8 */
    void* user_data;                     /* 16 */
    int32_t kind;                        /* 24: 3 and 6 parts, 4 and 5 cameras, 7 raw */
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

/* The job: null without connection, record or path, for a kind outside 3 to 7, or when
   its worker cannot start. */
VQNET_API void* VQNetStartRemoteUpgrade(void* connection, const VQNetRemoteUpgradeParam* param);
VQNET_API void* VQNetStartRemoteUpgradeEx(void* connection, const VQNetRemoteUpgradeParamEx* param);
/* Returns once the worker ended (no message follows); frees the job, sets the handle to null. */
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
