/* C interface of the peer-to-peer library. */
#ifndef VQ_P2P_AGENT_H
#define VQ_P2P_AGENT_H

#include "vq_p2p_error_code.h"
#include "vq_p2p_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Text of a result code (the name of its vq_p2p_error_code value) for codes 0 to -50,
   "unknown_error" for any other value. Never null; static, not to be freed. */
VQ_P2P_API const char* vq_p2p_agent_error_code_message(int code);

#ifdef __cplusplus
}
#endif

#endif
