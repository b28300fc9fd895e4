// One accepted local connection of a port mapping carried over the LAN: when the
// connection is up it makes its own LAN connection manager towards the device addresses
// the LAN search found; what the application writes (after the opening-bytes check) waits
// until the device link is ready, then goes to the manager in order. The LAN side writes
// the device's bytes back through this connection.
//
// Beyond the plain rules: a control head longer than the opening-bytes check accepts ends
// the connection; a request line is logged without its query.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "v0/net/tcp_client.h"
#include "v0/session/ip_addr_info.h"
#include "v0/session/local_session_link.h"

namespace vq_p2p {

class client_manager_lan;

class local_tcp_session_lan : public tcp_client, public local_session_link {
public:
    local_tcp_session_lan(const std::string& id, const std::vector<_ip_addr_info_>& addresses);
    ~local_tcp_session_lan() override;

    // local_session_link (any thread).
    void trigger_send_local_session_frame_data() override;
    int send_from_outside(buffer&& data) override { return tcp_client::send_from_outside(std::move(data)); }
    void safe_call_stop(std::string reason) override { tcp_client::safe_call_stop(std::move(reason)); }

    // Starts the LAN manager once it is made (io thread); empty: the manager's own start.
    // Tests put its test entry here, since the library's start makes no connection.
    std::function<void(client_manager_lan&)> start_manager;

    // Io thread (tests read them there).
    std::shared_ptr<client_manager_lan> manager() const { return manager_; }
    std::size_t pending_buffers() const { return pending_.size(); }

protected:
    int packer(buffer& buf) override;
    int unpacker(buffer& buf) override;
    int packer_heart_beat(buffer& buf) override;
    int handle_connect_status(connect_status status) override;
    void sub_clear_all() override;

private:
    int forward();

    template <class... Args>
    void log(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args) const;

    std::shared_ptr<client_manager_lan> manager_;
    std::vector<_ip_addr_info_> addresses_;
    bool stopped_manager_ = false;
    std::deque<buffer> pending_;
    bool head_checked_ = false;
};

} // namespace vq_p2p
