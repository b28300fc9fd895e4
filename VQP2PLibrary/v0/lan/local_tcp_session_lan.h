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
#include <optional>
#include <string>
#include <vector>

#include "v0/session/ip_addr_info.h"
#include "v0/session/local_tcp_session.h"

namespace vq_p2p {

class client_manager_lan;

class local_tcp_session_lan : public local_tcp_session {
public:
    local_tcp_session_lan(const std::string& id, const std::vector<_ip_addr_info_>& addresses);
    ~local_tcp_session_lan() override;

    // Starts the LAN manager once it is made (io thread); empty: the manager's own start.
    // Tests put its test entry here, since the library's start makes no connection.
    std::function<void(client_manager_lan&)> start_manager;

    // Io thread (tests read them there).
    std::shared_ptr<client_manager_lan> manager() const { return manager_; }
    std::size_t pending_buffers() const { return pending_.size(); }

protected:
    void sub_clear_all() override;
    int take_app_bytes(std::optional<buffer>&& data) override;
    bool app_bytes_handed() const override { return pending_.empty(); }
    // What the application wrote goes to the manager once the device link is ready.
    int hand_over() override;
    int on_connection_up() override;
    void on_connection_ended() override;

private:
    std::shared_ptr<client_manager_lan> manager_;
    std::vector<_ip_addr_info_> addresses_;
    bool stopped_manager_ = false;
    std::deque<buffer> pending_;
};

} // namespace vq_p2p
