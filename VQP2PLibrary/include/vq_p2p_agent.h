/* C interface of the peer-to-peer library. */
#ifndef VQ_P2P_AGENT_H
#define VQ_P2P_AGENT_H

#include <stdint.h>

#include "vq_p2p_error_code.h"
#include "vq_p2p_export.h"
#include "vq_p2p_status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The event a second-generation session sends when one of its local connections is bound
   to a path (304 bytes, zero except the fields named). */
typedef struct _p2p_session_callback_ {
    uint64_t reserved0;
    uint64_t conn_id;             /* the caller's connection id of the creation record */
    void* user_data;              /* the caller's pointer of the creation record */
    uint8_t is_relay;             /* 1 relay path, 0 punched path */
    uint8_t reserved1[15];
    uint16_t app_port;            /* source port of the application's local connection */
    uint8_t reserved2[6];
    const char* regions;          /* zero ids only, valid during the call, else null */
    const char* current_region;   /* the same */
    uint8_t reserved3[240];
} p2p_session_callback;

typedef void (*p2p_session_callback_fn)(const struct _p2p_session_callback_* event);

/* The creation record of a session (288 bytes). */
typedef struct _p2p_session_param_ {
    const char* json;             /* creation JSON; "id" is the device id */
    uint64_t conn_id;
    p2p_session_callback_fn callback; /* may be null */
    void* user_data;
    uint8_t reserved[256];
} p2p_session_param;

#ifdef __cplusplus
static_assert(sizeof(struct _p2p_session_callback_) == 304, "event record is 304 bytes");
static_assert(sizeof(struct _p2p_session_param_) == 288, "creation record is 288 bytes");
#endif

/* Text of a result code (the name of its vq_p2p_error_code value) for codes 0 to -50,
   "unknown_error" for any other value. Never null; static, not to be freed. */
VQ_P2P_API const char* vq_p2p_agent_error_code_message(int code);

#ifdef __cplusplus
}
#endif

#endif
