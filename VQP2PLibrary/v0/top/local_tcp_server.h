// The listening server of a port mapping on 127.0.0.1: each accepted application
// connection becomes the local session of the path the mapping chose (relay, punched or
// LAN), and the owning top-level session hears once whether the server could listen.
//
// A local program must not exhaust the process through the mapped port: at most
// kMaxLocalConnections connections run at once (max_clients; one beyond is closed at once
// and starts no path work), the bytes queued for the applications across them are held to
// the mapping's byte cap (their paths pause), and each must complete its opening bytes
// within opening_limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "v0/net/tcp_server.h"
#include "v0/session/ip_addr_info.h"
#include "v0/turn/relay_call_queue.h"

namespace vq_p2p {

class client_manager_iot;
class client_manager_stun;
class p2p_session_base;

inline constexpr std::size_t kMaxLocalConnections = 128;

class local_tcp_server : public tcp_server {
public:
    local_tcp_server(const std::string& id, const std::shared_ptr<client_manager_iot>& iot,
                     const std::shared_ptr<p2p_session_base>& session, unsigned int mode,
                     const std::shared_ptr<client_manager_stun>& stun, std::vector<_ip_addr_info_>&& addresses);
    ~local_tcp_server() override;

    void set_remote_port(const std::string& name);
    // `origin` is a caller_code (logged by name); then the listener's stop.
    void stop(unsigned int origin);
    using tcp_server::stop;

    unsigned int mode() const { return mode_; }

    // Any thread: the cap of the bytes queued across the connections, and that sum.
    void set_mapping_byte_cap(std::uint64_t cap) { client_budget_->set_cap(cap); }
    // Any thread: the least share of the cap one connection may hold (mapping_budget).
    void set_mapping_min_share(std::uint64_t share) { client_budget_->set_min_share(share); }
    std::uint64_t mapping_bytes() const { return client_budget_->bytes(); }

    // Runs on the io thread with each connection object made, before it is accepted
    // (tests observe the objects and configure them).
    std::function<void(const std::shared_ptr<tcp_client>&)> on_client_made;
    // Given to each connection object made after it is set (tests shorten it).
    std::chrono::milliseconds opening_limit{10000};
    // Any thread: the rate of the router relay requests of this mapping's connections
    // (relay_call_queue; before the first connection).
    void set_relay_call_rate(double per_second, double burst) { relay_calls_->set_rate(per_second, burst); }

protected:
    std::shared_ptr<tcp_client> create_client() override;
    int handle_connect_status(connect_status status) override;
    void sub_clear_all() override {}

private:
    void report(int code);

    const unsigned int mode_;
    std::shared_ptr<client_manager_iot> iot_;
    std::shared_ptr<client_manager_stun> stun_;
    std::weak_ptr<p2p_session_base> session_;
    std::string remote_port_;
    std::vector<_ip_addr_info_> addresses_;
    std::shared_ptr<relay_call_queue> relay_calls_ = std::make_shared<relay_call_queue>(io_service_);
};

} // namespace vq_p2p
