/* The records of the C interface as a C compiler lays them out: each check is an array
   type whose size is negative, and the file does not compile, when a size or an offset
   differs from the one callers rely on. */
#include <stddef.h>

#include "vq_p2p_agent.h"

#define VQ_LAYOUT_CHECK(name, condition) typedef char vq_layout_##name[(condition) ? 1 : -1]

VQ_LAYOUT_CHECK(init_size, sizeof(p2p_agent_init_param) == 280);
VQ_LAYOUT_CHECK(init_reserved, offsetof(p2p_agent_init_param, reserved) == 8);

VQ_LAYOUT_CHECK(param_size, sizeof(p2p_session_param) == 288);
VQ_LAYOUT_CHECK(param_conn_id, offsetof(p2p_session_param, conn_id) == 8);
VQ_LAYOUT_CHECK(param_callback, offsetof(p2p_session_param, callback) == 16);
VQ_LAYOUT_CHECK(param_user_data, offsetof(p2p_session_param, user_data) == 24);
VQ_LAYOUT_CHECK(param_reserved, offsetof(p2p_session_param, reserved) == 32);

VQ_LAYOUT_CHECK(event_size, sizeof(p2p_session_callback) == 304);
VQ_LAYOUT_CHECK(event_conn_id, offsetof(p2p_session_callback, conn_id) == 8);
VQ_LAYOUT_CHECK(event_user_data, offsetof(p2p_session_callback, user_data) == 16);
VQ_LAYOUT_CHECK(event_is_relay, offsetof(p2p_session_callback, is_relay) == 24);
VQ_LAYOUT_CHECK(event_app_port, offsetof(p2p_session_callback, app_port) == 40);
VQ_LAYOUT_CHECK(event_regions, offsetof(p2p_session_callback, regions) == 48);
VQ_LAYOUT_CHECK(event_current_region, offsetof(p2p_session_callback, current_region) == 56);
VQ_LAYOUT_CHECK(event_reserved, offsetof(p2p_session_callback, reserved3) == 64);

VQ_LAYOUT_CHECK(status_size, sizeof(_VQ_P2P_STATUS_) == 564);
VQ_LAYOUT_CHECK(status_proxy, offsetof(_VQ_P2P_STATUS_, proxy) == 4);
VQ_LAYOUT_CHECK(status_support, offsetof(_VQ_P2P_STATUS_, support) == 8);
VQ_LAYOUT_CHECK(status_find, offsetof(_VQ_P2P_STATUS_, find) == 12);
VQ_LAYOUT_CHECK(status_app, offsetof(_VQ_P2P_STATUS_, app) == 16);
VQ_LAYOUT_CHECK(status_regions, offsetof(_VQ_P2P_STATUS_, regions) == 20);
VQ_LAYOUT_CHECK(status_current_region, offsetof(_VQ_P2P_STATUS_, current_region) == 276);
VQ_LAYOUT_CHECK(status_reserved, offsetof(_VQ_P2P_STATUS_, reserved2) == 308);
