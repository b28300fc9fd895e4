// The first generation's connection statuses, reported by every socket client and server
// to its derived session. Their names are also the texts of the error log lines.
#pragma once

namespace vq_p2p {

enum connect_status : int {
    net_uninitialized = 0,
    net_unknown = 1,
    net_resolveing = 2,
    net_connecting = 3,
    net_handshaking = 4,
    net_accepted = 5,
    net_connected = 6,
    net_send_ready = 7,
    net_closed = 8,
    net_resolve_err = 9,
    net_set_option_err = 10,
    net_bind_err = 11,
    net_listen_err = 12,
    net_accept_err = 13,
    net_handshake_err = 14,
    net_connect_err = 15,
    net_send_err = 16,
    net_recv_err = 17,
    net_async_timer_timeout_err = 18,
    net_send_timeout_err = 19,
    net_recv_timeout_err = 20,
    net_heart_beat_timeout_err = 21,
    net_packer_err = 22,
    net_unpacker_err = 23,
    net_create_tcp_session_err = 24,
    net_buf_append_err = 25,
    net_resize_recv_buf_err = 26,
    net_sid_err = 27,
};

// The status's name; "net_unknown" for any value outside 0–27.
const char* connect_status_name(int status);

// Where a status leaves a connection, for the sessions that only act when it comes up,
// when the path behind it is ready, or when it ends.
enum class connect_stage {
    setting_up, // uninitialized, resolving, connecting, handshaking
    up,         // accepted or connected
    path_ready, // send_ready: what carries the connection on is ready
    ended,      // closed, any failure, and any status not named above
};
connect_stage connect_stage_of(connect_status status);

} // namespace vq_p2p
