// What the relay and punch sessions report to the managers that made them: the records,
// the status values with their logged names, the candidate kinds, and the small
// interfaces the managers offer the sessions. A session holds its manager as a weak
// reference to a client_base and reaches it through these interfaces, so a session works
// under any owner that implements them (the managers, a test's recording stand-in).
#pragma once

#include <cstdint>

namespace vq_p2p_v1 {

class session_turn;
class session_stun;

// The kinds of path endpoint; the names are written into reports.
enum class candidate_type : std::uint32_t {
    none = 0,
    turn_server = 1,
    stun_server = 2,
    turn_candidate = 3,
    local_candidate = 4,
    stun_candidate = 5,
    fd0_null_addr = 6,
    fd0_synack_addr = 7,
    fdx_null_addr = 8,
    fdx_synack_addr = 9,
    batch_port_addr = 10,
    batch_fd_addr = 11,
};
// "turn_server" ... "batch_fd_addr"; "unknown" for any other value.
const char* candidate_type_name(std::uint32_t type);

// Path and channel events.
enum notify_status_value : std::uint32_t {
    notify_success = 1,
    notify_fail = 2,
    notify_all_end = 3,
    notify_change_ack = 4,
    notify_end_ack = 5,
};
// "success" ... "end_ack"; "unknown" for any other value.
const char* notify_status_name(std::uint32_t value);

// A relay session's report: the fields its manager and the front end both read.
struct notify_turn_status_param {
    std::uint32_t status = 0;
    session_turn* session = nullptr;
    // The path as an opaque pointer (the front end's records keep it).
    void* net = nullptr;
    std::uint64_t conn_id = 0;
    std::uint32_t ptcp_id = 0;
    std::uint32_t win_type = 0;
    std::uint16_t dev_protocol = 0;
    std::uint16_t match_protocol = 0;
};

// A punch session's report: 1 success (send_ready), 2 stopped.
struct notify_stun_status_param {
    std::uint32_t kind = 0;
    session_stun* session = nullptr;
    std::uint32_t win_type = 0;
    std::uint16_t dev_protocol = 0;
    std::uint16_t match_protocol = 0;
};

// A channel event of a punch session.
struct notify_stun_status_param_sub {
    const char* msg = "";
    std::uint32_t value = 0;
    void* user_data = nullptr;
    std::uint64_t conn_id = 0;
    std::uint32_t ptcp_id = 0;
    std::uint32_t reserved = 0;
    std::uint16_t reserved_a = 0;
    std::uint16_t reserved_b = 0;
};

// What a relay session needs of its manager.
class turn_manager_port {
public:
    virtual ~turn_manager_port() = default;
    // Status 1: the manager's answer decides whether this relay stays (-17 another won).
    virtual int notify_turn_status(const notify_turn_status_param& param) = 0;
};

// What a punch session needs of its manager.
class stun_manager_port {
public:
    virtual ~stun_manager_port() = default;
    // Kind 1: a non-zero answer stops the session.
    virtual int notify_stun_status(const notify_stun_status_param& param) = 0;
    virtual int notify_status(const notify_stun_status_param_sub& param) = 0;
    virtual void notify_start_batch_port() = 0;
    virtual void notify_start_batch_fd() = 0;
    virtual void notify_stop_batch() = 0;
};

} // namespace vq_p2p_v1
