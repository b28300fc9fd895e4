// Statuses of a second-generation network object; their names are the texts of the
// status log line.
#pragma once

namespace vq_p2p_v1 {

enum class client_status : int {
    uninitialized = 0,
    connecting = 1,
    success = 2,
    send_ready = 3,
    close = 4,
    http_403 = 5,
};

// "uninitialized" ... "http_403"; "unknown" for any other value.
const char* client_status_name(client_status status);

} // namespace vq_p2p_v1
