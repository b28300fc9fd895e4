/*
 * Turns a status into its name by array index and into a coarse stage by a switch.
 */
#include "v0/net/connect_status.h"

namespace vq_p2p {

const char* connect_status_name(int status)
{
    // The position is the enum value, 0 to 27, so index 8 gives "net_closed"; a status added to
    // the enum needs its name at the same place here.
    static const char* const kNames[] = {
        "net_uninitialized", "net_unknown", "net_resolveing", "net_connecting", "net_handshaking",
        "net_accepted", "net_connected", "net_send_ready", "net_closed", "net_resolve_err",
        "net_set_option_err", "net_bind_err", "net_listen_err", "net_accept_err", "net_handshake_err",
        "net_connect_err", "net_send_err", "net_recv_err", "net_async_timer_timeout_err",
        "net_send_timeout_err", "net_recv_timeout_err", "net_heart_beat_timeout_err", "net_packer_err",
        "net_unpacker_err", "net_create_tcp_session_err", "net_buf_append_err", "net_resize_recv_buf_err",
        "net_sid_err",
    };
    if (status < 0 || status >= static_cast<int>(sizeof(kNames) / sizeof(kNames[0])))
        return "net_unknown";
    return kNames[status];
}

connect_stage connect_stage_of(connect_status status)
{
    switch (status) {
    case net_uninitialized:
    case net_resolveing:
    case net_connecting:
    case net_handshaking:
        return connect_stage::setting_up;
    case net_accepted:
    case net_connected:
        return connect_stage::up;
    case net_send_ready:
        return connect_stage::path_ready;
    // Takes net_unknown (1) and everything from net_closed (8) up; a new status also counts as
    // ended until it gets its own case.
    default:
        return connect_stage::ended;
    }
}

} // namespace vq_p2p
