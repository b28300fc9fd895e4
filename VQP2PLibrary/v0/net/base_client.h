// The abstract root of the first generation's socket clients and servers (the texts shown
// in their log lines and the three operations every one offers), and socket_client, the
// half that the TCP and the UDP client share: their configuration, state, send queue and
// timers, and the control, sending, supervision and stop paths over them.
//
// socket_client is a base over the concrete client (tcp_client, udp_client) and its Asio
// protocol. Its calls run the paths of socket_paths on the concrete client, which keeps
// what differs: how it connects, reads and writes, and the names in its traces. Each
// client names socket_paths and its socket_client a friend, and hides these defaults:
// - release_idle_stream(): what a stop drops once no read or write is pending (a stream
//   layered on the socket);
// - end_run(): the last step of a finished stop, after the derived session's clearing;
// - on_supervision_tick(): what the client looks at once per supervision tick.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "core/common/send_budget.h"
#include "v0/common/buffer.h"
#include "v0/common/io_service.h"
#include "v0/net/client_log.h"
#include "v0/net/connect_status.h"
#include "v0/net/socket_paths.h"
#include "v0/net/stop_waiters.h"

namespace vq_p2p {

class base_client {
public:
    virtual ~base_client() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void stop_sync() = 0;

    // The device or session id shown in log lines, and the 8-character module tag.
    std::string id_ = "empty             ";
    std::string type_ = "empty   ";
    // Position given by the relay client manager to each of its relay sessions.
    std::uint32_t index = 0;
};

// The abstract root of the first generation's servers.
class base_server {
public:
    virtual ~base_server() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void stop_sync() = 0;

    std::string id_ = "empty ";
    std::string type_ = "empty ";
};

template <class Client, class Protocol>
class socket_client : public base_client {
public:
    using error_code = boost::system::error_code;
    using protocol_type = Protocol;
    using endpoint_type = typename Protocol::endpoint;

    // Configuration, before start: a name (or address) and port to resolve, or an endpoint.
    void set_ip_and_port(const std::string& ip, int port)
    {
        ip_ = ip;
        port_ = port;
    }
    void set_ip_and_port(const endpoint_type& endpoint) { endpoint_ = endpoint; }

    // Control, any thread.
    void stop() override { socket_paths::client_stop(client()); }
    void stop_sync() override { socket_paths::socket_stop_sync(client()); }
    void safe_call_stop(std::string reason) { socket_paths::client_safe_call_stop(client(), std::move(reason)); }

    // Any thread: 0 queued, -1 stopped, no socket or no bytes, -5 no buffer or the queue
    // cap would be passed.
    int send_from_outside(const void* data, std::size_t length)
    {
        return socket_paths::client_send_from_outside(client(), data, length);
    }
    int send_from_outside(buffer&& buf) { return socket_paths::client_send_from_outside(client(), std::move(buf)); }

    connect_status status() const { return connect_status_.load(); }
    // Bytes handed over and not yet written (for the owner's back-pressure).
    std::uint64_t queued_bytes() const { return send_budget_.bytes(); }

protected:
    // Room made in the receive buffer for one read.
    static constexpr std::uint64_t kReadRoom = 131072;

    explicit socket_client(io_service& service)
        : io_service_(service),
          resolver_(service.context()),
          socket_(service.context()),
          async_timer_(service.context()),
          read_write_timer_(service.context())
    {
    }

    // Io thread.
    int process_connect_status(connect_status status)
    {
        return socket_paths::client_process_connect_status(client(), status);
    }
    void stop_in_loop(const char* reason) { socket_paths::client_stop_in_loop(client(), reason); }
    // 0 queued, -5 refused by the queue cap (the connection goes on).
    int send_in_loop(buffer&& buf) { return socket_paths::client_send_in_loop(client(), std::move(buf)); }
    int send_in_loop_queue(std::deque<buffer>&& queue)
    {
        return socket_paths::client_send_in_loop_queue(client(), std::move(queue));
    }
    void handle_error(const error_code& ec, const char* reason, connect_status status)
    {
        socket_paths::client_handle_error(client(), ec, reason, status);
    }

    // A log line of this client or of the session derived from it (v0/net/client_log.h).
    template <class... Args>
    void log(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args) const
    {
        log_object(level, &client(), id_, type_, format, std::forward<Args>(args)...);
    }

    io_service& io_service_;
    typename Protocol::resolver resolver_;
    typename Protocol::socket socket_;
    int coroutine_state_ = 0;
    boost::asio::steady_timer async_timer_;
    boost::asio::steady_timer read_write_timer_;
    std::uint32_t start_timeout_ = 5;
    std::uint32_t connect_timeout_ = 5;
    std::uint32_t read_timeout_ = 15;
    std::uint32_t heart_beat_timeout_ = 15;
    std::uint32_t recv_wait_ = 0;
    std::uint32_t heart_beat_wait_ = 0;
    std::string ip_;
    int port_ = 0;
    endpoint_type endpoint_{boost::asio::ip::address_v4::any(), 0};
    connect_status last_connect_status_ = net_uninitialized;
    std::atomic<connect_status> connect_status_{net_uninitialized};
    std::atomic<bool> stop_by_user_{false};
    std::atomic<bool> stopped_{false};
    bool active_ = true;
    std::atomic<bool> force_closed_by_server{false};
    bool heart_beat_on_ = false;
    std::uint32_t unanswered_heart_beats_ = 0;
    bool resolve_pending_ = false;
    bool read_pending_ = false;
    bool write_pending_ = false;
    bool async_timer_pending_ = false;
    bool read_write_timer_pending_ = false;
    bool closed_reported_ = false;
    bool no_read_timeout_ = false;
    std::deque<buffer> send_buffer_;
    buffer recv_buffer_;

    // Length of one "second" of the time-outs and of the supervision tick.
    std::chrono::milliseconds tick_{1000};
    // Real supervision ticks since the session started (the tick rules count them).
    std::uint64_t supervision_ticks_ = 0;
    // Counts the bytes waiting in send_buffer_ against their cap.
    send_budget send_budget_;
    // The memory send_buffer_ holds (each buffer's allocation; written on the io thread).
    std::atomic<std::uint64_t> queued_memory_{0};
    // Bound of the receive buffer's unread bytes plus the room made for a read.
    std::uint64_t recv_buffer_limit_ = 32ull << 20;

private:
    friend struct socket_paths;
    friend Client;

    Client& client() { return static_cast<Client&>(*this); }
    const Client& client() const { return static_cast<const Client&>(*this); }

    void log_refused(std::uint64_t n) { socket_paths::client_log_refused(client(), n); }
    void queue_from_outside(std::shared_ptr<buffer> held, std::uint64_t n)
    {
        socket_paths::client_queue_from_outside(client(), std::move(held), n);
    }
    // Arms the set-up deadline `secs` "seconds" ahead (0: never).
    void start_async_timer(std::uint32_t secs) { socket_paths::client_start_async_timer(client(), secs); }
    void wait_async_timer(const char* trace_name) { socket_paths::client_wait_async_timer(client(), trace_name); }
    void handle_async_timer()
    {
        socket_paths::client_handle_async_timer(client(), Client::kHandleAsyncTimerTrace);
    }
    void wait_read_write_timer(bool traced)
    {
        socket_paths::client_wait_read_write_timer(client(), traced, Client::kHandleReadWriteTimerTrace);
    }
    void handle_read_write_timer() { socket_paths::client_handle_read_write_timer(client()); }
    void close_socket() { socket_paths::client_close_socket(client()); }
    void finish_stop() { socket_paths::client_finish_stop(client()); }
    // The state every run starts from; the client's base_clear_all adds its own.
    void clear_run_state()
    {
        stopped_ = false;
        failure_reported_ = false;
        unanswered_heart_beats_ = 0;
        recv_wait_ = 0;
        heart_beat_wait_ = 0;
        coroutine_state_ = 0;
        connect_status_ = net_uninitialized;
        last_connect_status_ = net_uninitialized;
        recv_buffer_.reset_index();
        recv_buffer_.ensure_writeable_bytes(kReadRoom);
        // Nothing queued for this connection may reach the next one.
        send_buffer_.clear();
        send_budget_.clear();
        queued_memory_ = 0;
    }
    void release_idle_stream() {}
    void end_run() {}
    void on_supervision_tick() {}
    std::chrono::steady_clock::duration seconds(std::uint32_t n) const { return tick_ * n; }

    // The socket's state for other threads (send_from_outside).
    std::atomic<bool> socket_open_{false};
    // A failure status was reported in this run.
    bool failure_reported_ = false;
    stop_waiters waiters_;
};

} // namespace vq_p2p
