// What a punched or relay path needs of the local TCP connection it carries: a way to hand
// it the device's bytes for the application, and the bytes the application sent before any
// path was bound. The port mapping's local TCP client provides it; tests bind stand-ins.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "v1/common/buffer.h"

namespace vq_p2p_v1 {

using buffer_queue = std::deque<buffer>;

class turn_path;
class stun_path;

// Why a connection is bound to a path; the names are logged.
enum class p2p_bind_type : std::uint32_t {
    by_find_one_success = 0,
    by_wait_one_success = 1,
    turn_switch_to_stun = 2,
};
// "by_find_one_success" ... "turn_switch_to_stun"; "unknown" for any other value.
const char* p2p_bind_type_name(p2p_bind_type type);

class local_connection {
public:
    virtual ~local_connection() = default;
    // Io thread: bytes for the application.
    virtual void send_in_loop(buffer&& data) = 0;
    // Io thread: what the application sent before a path took it (moved out), and the
    // control text of the connection's head in `text` when it had one.
    virtual buffer_queue steal_first_cached_msg(std::string& text) = 0;
    // Io thread: the path's queue towards the device passed its high-water mark (true) or
    // fell back under it (false); the connection stops or resumes reading its socket, so
    // no queue grows without bound and no byte is dropped.
    virtual void set_path_blocked(bool blocked) { (void)blocked; }
    // Io thread: what the connection holds of the bytes given to send_in_loop that the
    // application has not taken yet (the memory of its buffers, not their payload alone)
    // is at or over the connection's own mark (kPathQueueHighWater). The path then stops
    // reading the device's bytes (the relay socket, the pseudo-TCP engine) until woken, so
    // a slow application holds the device back instead of making a queue grow.
    virtual bool app_blocked() const { return false; }
    // Io thread, only while app_blocked(): `wake` runs once, on the io thread, when the
    // connection's queue has fallen under its mark (every waiter added meanwhile runs).
    virtual void wait_app_drained(std::function<void()> wake) { (void)wake; }

    // What the session front end does with the connection (io thread): bind it to a path
    // (each kind once), drop both bindings (the connection drains and closes), move it
    // from its relay to its punch binding once the relay confirmed its end. The source
    // port of the application is what the front end's event names.
    virtual void bind_p2p(std::shared_ptr<turn_path> turn, p2p_bind_type type) { (void)turn, (void)type; }
    virtual void bind_p2p(std::shared_ptr<stun_path> stun, p2p_bind_type type) { (void)stun, (void)type; }
    virtual void unbind_p2p() {}
    virtual void turn_switch_to_stun() {}
    virtual std::uint16_t app_port() const { return 0; }
};

// Memory a queue of one connection holds (its buffers' allocations) before it stops the
// connection's reading.
inline constexpr std::uint64_t kPathQueueHighWater = 1u << 20;

// The task record of one local connection: the connection and its identifiers, and what
// the session front end keeps of it (the paths bound to it, whether it is moving from the
// relay to the punch path, what its control head said).
struct task_info {
    std::shared_ptr<local_connection> client;
    std::uint64_t conn_id = 0;
    std::uint32_t ptcp_id = 0;
    std::string did;
    // Opaque, only logged.
    void* net = nullptr;
    std::shared_ptr<turn_path> turn;
    std::shared_ptr<stun_path> stun;
    bool is_switching = false;
    bool is_conn = false;
    bool is_stream = false;
    std::string msg;
};

} // namespace vq_p2p_v1
