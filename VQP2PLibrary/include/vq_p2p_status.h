/* The session status record of the peer-to-peer C interface: the caller sets `size` to 564
   and hands the record to the library, which fills the fields its session knows. */
#ifndef VQ_P2P_STATUS_H
#define VQ_P2P_STATUS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Values of `proxy`: the path of the session's mapping. */
enum {
    VQ_P2P_PROXY_PUNCHED = 0,
    VQ_P2P_PROXY_RELAY = 1,
    VQ_P2P_PROXY_LAN = 2,
    VQ_P2P_PROXY_NONE = 255
};

typedef struct _VQ_P2P_STATUS_ {
    uint32_t size;             /* 564, set by the caller; never changed */
    uint8_t proxy;             /* VQ_P2P_PROXY_*: 0 punched, 1 relay, 2 LAN, 255 no path
                                  yet (second generation; the first leaves it unchanged) */
    uint8_t reserved1[3];
    uint32_t support;          /* protocols the device offers (library protocol bits) */
    uint32_t find;             /* protocol matched for this mapping */
    uint32_t app;              /* protocol the application asked for */
    char regions[256];         /* region list text; not NUL-terminated at 256 characters */
    char current_region[32];   /* current region text, same rule */
    uint8_t reserved2[256];
} _VQ_P2P_STATUS_;

#ifdef __cplusplus
}
#endif

/* The record is 564 bytes (an array of negative size otherwise; valid C99 and C++). */
typedef char vq_p2p_status_size_check[(sizeof(_VQ_P2P_STATUS_) == 564) ? 1 : -1];

#endif
