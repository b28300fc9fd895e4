// The per-connection helper of the punch and relay sessions: it moves the payload of each
// v1 frame from the device to the bound local connection, and builds the frames a path
// sends for its connection (protocol select, relay end request, punch change request).
// Used on the owning session's io thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "v1/common/buffer.h"
#include "v1/session/local_connection.h"

namespace vq_p2p_v1 {

class session_p2p_util {
public:
    // Binds the task's connection and copies its identifiers; `uuid` (when not null)
    // becomes the text of the punch change request. Returns 0.
    int init_util(const task_info& task, const std::string& name, const char* uuid);
    // A hook of the frame writers; does nothing.
    int build_frame(buffer_queue& frames);
    // Hands the payload of the frame that starts at `frame` (`size` bytes in view) to the
    // bound connection: 0, or -1 without a connection, for a payload length of 0, or for a
    // frame that does not lie whole inside the view.
    int input_frame(const unsigned char* frame, std::size_t size);
    void clear();
    buffer_queue steal_first_cached_msg(std::string& text);

    // The 7-byte protocol select frame: 0x67 on the relay path, else 0x9B, with the device
    // protocol bit, or for "65000" (128) the remote port when it is 1 to 65534.
    buffer build_protocol(std::uint16_t protocol, bool relay, std::uint32_t remote_port) const;
    // {"conv": conv, "uuid": uuid} as a 0x0B frame.
    static buffer build_turn_end_req(std::uint32_t conv, const std::string& uuid);
    // {"uuid": uuid()} as a 0x0C frame.
    buffer build_stun_change_req() const;

    const std::string& name() const { return name_; }
    const std::string& uuid() const { return uuid_; }
    std::uint64_t conn_id() const { return conn_id_; }
    std::uint32_t ptcp_id() const { return ptcp_id_; }
    bool bound() const { return client_ != nullptr; }
    // The bound connection's queue towards the application is over its mark.
    bool app_blocked() const { return client_ && client_->app_blocked(); }
    const std::shared_ptr<local_connection>& client() const { return client_; }

private:
    std::string name_;
    std::shared_ptr<local_connection> client_;
    std::uint64_t conn_id_ = 0;
    std::uint32_t ptcp_id_ = 0;
    std::string uuid_;
};

} // namespace vq_p2p_v1
