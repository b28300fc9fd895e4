// The first generation's TCP listener: resolves its address, listens on the first
// endpoint found and accepts one connection after the other, each straight into the
// socket of a fresh passive client from its subclass, which it then starts. It stops on
// any failure and, when it stops, stops every client it accepted that still lives.
//
// Beyond the bare life cycle:
// - a server runs once: a second start is refused and logged;
// - ports outside 0-65535 end the start with the resolve status;
// - EMFILE, ENFILE, ENOBUFS, ENOMEM and ECONNABORTED on accept are logged and the accept is
//   tried again after accept_retry_delay_, instead of stopping the server and its clients;
// - entries of ended clients leave clients_ at each accept;
// - at most max_clients accepted connections run at once (0: no bound); one beyond takes
//   the place of, first, a connection whose peer ended its sending and got no answer
//   since (tcp_client::unanswered_end_since, the longest waiting first), then the
//   connection idle longest when no byte moved through that one for idle_displace_after
//   (tcp_client::last_byte: a slow reader is never idle); the one displaced is closed with
//   one log line. When neither exists the new one is accepted, closed at once with one log
//   line and never started. A connection's place is free again when its run ends;
// - stop on the io thread runs the stop at once (the port is closed when it returns); from
//   another thread it posts the stop;
// - any number of threads may wait in stop_sync; on the io thread it acts as stop, and it
//   returns at once when the io thread has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "v0/common/io_service.h"
#include "v0/net/base_client.h"
#include "v0/net/client_log.h"
#include "v0/net/connect_status.h"
#include "v0/net/stop_waiters.h"
#include "v0/net/tcp_client.h"

namespace vq_p2p {

class tcp_server : public base_server, public std::enable_shared_from_this<tcp_server> {
public:
    using tcp = boost::asio::ip::tcp;
    using error_code = boost::system::error_code;

    // On the io service of the process-wide first-generation pool.
    tcp_server();
    ~tcp_server() override;

    void set_ip_and_port(const std::string& ip, int port);

    void start() override;
    void stop() override;
    void stop_sync() override;

    connect_status status() const { return connect_status_.load(); }
    // The endpoint listened on (port 0 until listening).
    tcp::endpoint listen_endpoint() const;

    // Keys of the clients: a process-wide counter starting at 1.
    static std::uint32_t generate_seq();

    // Any thread; read at each accept.
    std::atomic<std::size_t> max_clients{0};
    // Any thread; read at each accept: at the bound, a connection through which no byte
    // moved for this long makes room for a new one.
    std::atomic<std::chrono::milliseconds> idle_displace_after{std::chrono::milliseconds(10000)};
    // Any thread: accepted connections whose run has not ended.
    std::size_t live_clients() const { return live_clients_->load(); }

protected:
    virtual std::shared_ptr<tcp_client> create_client() = 0;
    virtual int handle_connect_status(connect_status status) = 0;
    virtual void sub_clear_all() = 0;

    int process_connect_status(connect_status status);
    void start_read_deadline_timer(int seconds);
    void base_clear_all();

    io_service& io_service_;
    tcp::resolver resolver_;
    tcp::acceptor acceptor_;
    boost::asio::steady_timer deadline_timer_;
    int read_deadline_ = 5;
    std::string ip_;
    int port_ = 0;
    connect_status last_connect_status_ = net_uninitialized;
    std::atomic<connect_status> connect_status_{net_uninitialized};
    std::atomic<bool> stop_by_user_{false};
    std::atomic<bool> stopped_{false};
    bool accept_pending_ = false;
    bool deadline_pending_ = false;
    bool closed_reported_ = false;
    std::unordered_map<std::uint32_t, std::weak_ptr<tcp_client>> clients_;

    // Shared by the accepted connections' send queues when set (before the start).
    std::shared_ptr<mapping_budget> client_budget_;

    // Length of one "second" of the listening deadline.
    std::chrono::milliseconds tick_{1000};
    std::chrono::milliseconds accept_retry_delay_{100};

private:
    friend struct socket_paths;
    void start_in_loop();
    void on_resolve(const error_code& ec, const tcp::resolver::results_type& results);
    void start_session();
    void accept_into(const std::shared_ptr<tcp_client>& client);
    void on_accept(const error_code& ec, const std::shared_ptr<tcp_client>& client);
    // False (the connection closed, one log line) when max_clients connections run already
    // and none of them may be displaced; else one is closed in its place (one log line).
    bool take_slot(const std::shared_ptr<tcp_client>& client);
    bool displace_one(const std::shared_ptr<tcp_client>& incoming);
    void wait_deadline(const char* trace_name);
    void handle_read_deadline_timer();
    void handle_error(const error_code& ec, const char* reason, connect_status status);
    void stop_in_loop(const char* reason);
    void finish_stop();

    template <class... Args>
    void log(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args) const
    {
        log_object(level, this, id_, type_, format, std::forward<Args>(args)...);
    }

    boost::asio::steady_timer retry_timer_;
    bool retry_pending_ = false;
    std::atomic<bool> started_{false};
    stop_waiters waiters_;
    mutable std::mutex mutex_;
    tcp::endpoint listen_endpoint_;
    std::shared_ptr<std::atomic<std::size_t>> live_clients_ = std::make_shared<std::atomic<std::size_t>>(0);
};

} // namespace vq_p2p
