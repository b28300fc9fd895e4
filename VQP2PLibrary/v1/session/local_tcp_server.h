// The listening socket of a port mapping: it accepts local connections one after another,
// makes each a local_tcp_client under the session front end, reports its own readiness
// and closure to the front end, and stops its live connections when it stops.
//
// Beyond the plain behaviour: transient accept errors (out of descriptors, buffers or
// memory, a connection aborted before it was taken) retry after accept_retry instead of
// ending the mapping, and clients leave the registry when they close.
//
// A local program must not exhaust the process through the mapped port: at most
// max_connections live connections are served. At the bound a new connection takes the
// place, first, of a connection whose application has ended its sending and whose device
// has sent nothing since (the one waiting longest), then of the one idle longest when no
// byte moved through it for idle_displace_after (local_tcp_client.h says when a byte
// counts); the one displaced is closed with one log line. When neither exists the new one
// is accepted, closed at once with one log line, and starts no path work; ended ones free
// their place. The bytes waiting across them are held to mapping_byte_cap, each connection
// to its fair share of it, and each must complete its opening bytes within opening_limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/common/accept_errors.h"
#include "core/common/mapping_budget.h"
#include "v1/net/net_base.h"

namespace vq_p2p_v1 {

class local_tcp_client;

class local_tcp_server : public net_base {
public:
    static constexpr int kBacklog = 128;

    // `parent` is the session front end.
    local_tcp_server(io_context& ctx, std::string did, std::weak_ptr<client_base> parent);
    ~local_tcp_server() override;

    // Before the start.
    void set_listen(std::string address, std::uint16_t port);
    // Member tests change before the start.
    std::chrono::milliseconds accept_retry{100};
    std::chrono::milliseconds client_delay_stop_time{3000};
    // Members tests change while running (read at each accept, on the io thread).
    std::size_t max_connections{128};
    std::uint64_t mapping_byte_cap{vq_p2p::kMappingByteCap};
    std::uint64_t mapping_min_share{vq_p2p::kMappingMinShare};
    // At the bound, a connection through which no byte moved for this long makes room
    // for a new one.
    std::chrono::milliseconds idle_displace_after{10000};
    std::chrono::milliseconds opening_limit{10000};

    // Io thread, for tests.
    std::size_t registry_size() const { return clients_.size(); }
    std::uint16_t bound_port() const { return bound_port_; }
    // Any thread: the bytes waiting across the mapping's connections.
    std::uint64_t mapping_bytes() const { return budget_->bytes(); }
    const std::string& stop_reason() const { return stop_reason_; }

protected:
    void start_in_loop() override;
    void stop_in_loop() override;
    int handle_net_status(client_status status) override;

private:
    void fail(const char* msg, const boost::system::error_code& ec);
    void start_session();
    void on_accept(const std::shared_ptr<local_tcp_client>& client, const boost::system::error_code& ec);
    void prune();
    // Live connections other than `except` (the one just accepted), after a prune.
    std::size_t live_connections(std::uint32_t except);
    void refuse(const std::shared_ptr<local_tcp_client>& client, std::size_t live);
    // At the bound: closes, with one log line, the live connection that makes room for
    // `incoming` (the order above); false when none does.
    bool make_room(const std::shared_ptr<local_tcp_client>& incoming);
    std::shared_ptr<local_tcp_client> ended_unanswered_longest(std::uint32_t except,
                                                               std::chrono::steady_clock::time_point& since);
    std::shared_ptr<local_tcp_client> idle_longest(std::uint32_t except, std::chrono::steady_clock::time_point now);

    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_timer_;
    std::unordered_map<std::uint32_t, std::weak_ptr<local_tcp_client>> clients_;
    std::string address_;
    std::uint16_t port_ = 0;
    std::uint16_t bound_port_ = 0;
    std::string stop_reason_;
    std::shared_ptr<vq_p2p::mapping_budget> budget_;
};

using vq_p2p::transient_accept_error;

} // namespace vq_p2p_v1
