// The records that cross the C interface: sizes and field offsets as a C++ caller lays
// them out, checked when this file compiles (c_client/record_layout.c does the same in C).
#include <cstddef>

#include "vq_p2p_agent.h"

namespace {

// The sizes and offsets of the first three records assume 8-byte pointers. Here the text pointer
// fills bytes 0 to 7 and 272 reserved bytes follow.
static_assert(sizeof(p2p_agent_init_param) == 280, "set-up record");
static_assert(offsetof(p2p_agent_init_param, json) == 0, "set-up text");
static_assert(offsetof(p2p_agent_init_param, reserved) == 8, "set-up reserved bytes");

// Four 8-byte slots, then 256 reserved bytes: 32 + 256 = 288.
static_assert(sizeof(p2p_session_param) == 288, "creation record");
static_assert(offsetof(p2p_session_param, json) == 0, "creation text");
static_assert(offsetof(p2p_session_param, conn_id) == 8, "connection id");
static_assert(offsetof(p2p_session_param, callback) == 16, "callback");
static_assert(offsetof(p2p_session_param, user_data) == 24, "user data");
static_assert(offsetof(p2p_session_param, reserved) == 32, "creation reserved bytes");

static_assert(sizeof(p2p_session_callback) == 304, "event record");
static_assert(offsetof(p2p_session_callback, reserved0) == 0, "event reserved word");
static_assert(offsetof(p2p_session_callback, conn_id) == 8, "event connection id");
static_assert(offsetof(p2p_session_callback, user_data) == 16, "event user data");
static_assert(offsetof(p2p_session_callback, is_relay) == 24, "relay flag");
// The flag takes byte 24 alone; 15 reserved bytes, 25 to 39, carry on to the port.
static_assert(offsetof(p2p_session_callback, reserved1) == 25, "reserved after the flag");
static_assert(offsetof(p2p_session_callback, app_port) == 40, "application port");
// The port ends at 42, and six reserved bytes bring the region list to 48, a multiple of 8.
static_assert(offsetof(p2p_session_callback, reserved2) == 42, "reserved after the port");
static_assert(offsetof(p2p_session_callback, regions) == 48, "region list");
static_assert(offsetof(p2p_session_callback, current_region) == 56, "current region");
// The tail is 304 - 64 = 240 bytes, so a new field has to come out of it to keep the record's
// size.
static_assert(offsetof(p2p_session_callback, reserved3) == 64, "event reserved tail");

// 564 is a multiple of 4 but not of 8, so an 8-byte aligned member would change the size.
static_assert(sizeof(_VQ_P2P_STATUS_) == 564, "status record");
// The caller sets this word and the status call fills the record no further than it says, so it
// has to stay first.
static_assert(offsetof(_VQ_P2P_STATUS_, size) == 0, "size word");
static_assert(offsetof(_VQ_P2P_STATUS_, proxy) == 4, "path");
// Three reserved bytes, 5 to 7, put the next word on a 4-byte boundary.
static_assert(offsetof(_VQ_P2P_STATUS_, reserved1) == 5, "reserved after the path");
static_assert(offsetof(_VQ_P2P_STATUS_, support) == 8, "device protocols");
static_assert(offsetof(_VQ_P2P_STATUS_, find) == 12, "matched protocol");
static_assert(offsetof(_VQ_P2P_STATUS_, app) == 16, "application protocol");
static_assert(offsetof(_VQ_P2P_STATUS_, regions) == 20, "region list text");
static_assert(offsetof(_VQ_P2P_STATUS_, current_region) == 276, "current region text");
static_assert(offsetof(_VQ_P2P_STATUS_, reserved2) == 308, "status reserved tail");

// The field types' widths, which the offsets alone do not show.
static_assert(sizeof(p2p_session_callback::is_relay) == 1 && sizeof(p2p_session_callback::app_port) == 2,
              "event field widths");
// These widths close the gaps between offsets: 20 + 256 = 276 and 276 + 32 = 308, with no padding
// between the texts.
static_assert(sizeof(_VQ_P2P_STATUS_::proxy) == 1 && sizeof(_VQ_P2P_STATUS_::regions) == 256 &&
                  sizeof(_VQ_P2P_STATUS_::current_region) == 32,
              "status field widths");

} // namespace
