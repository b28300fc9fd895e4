// The first generation's TCP (optionally TLS) connection. A derived session supplies the
// first message, parses what arrives, builds heartbeats and hears every status change;
// the client does the rest on its io thread: resolve or take an endpoint, connect, TLS
// handshake, the set-up deadline, the receive loop, the one-second supervision with
// heartbeats, the send queue, and one orderly stop whatever ended the connection.
//
// Beyond the bare life cycle:
// - ports outside 1-65535 end the start with the resolve status (the resolver would
//   wrap them);
// - the stop empties the whole send queue, so a restarted client sends nothing queued
//   for its previous connection;
// - queued bytes are counted (queued_bytes()); a buffer that would take the queue past
//   the send budget's cap is refused with -5 and the connection goes on;
// - the receive buffer stops growing at recv_buffer_limit_: the connection ends with
//   net_resize_recv_buf_err;
// - flow control between two connections that forward to each other: the reader pauses
//   itself when the writer's queue is at a mark and registers a wake with the writer
//   (wait_send_drained), which runs once the queue falls under the mark or the writer
//   stops; no byte is dropped and no queue grows past about the mark;
// - any number of threads may wait in stop_sync; on the io thread it acts as stop, and
//   it returns at once when the io thread has ended;
// - TLS: the host checked is always the target (ip_, else the endpoint's address), and
//   the server name is sent for names.
//
// "Seconds" of every time-out and the supervision tick last tick_ (1 s; tests shorten it).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/common/send_budget.h"
#include "v0/common/buffer.h"
#include "v0/common/io_service.h"
#include "v0/net/base_client.h"
#include "v0/net/client_log.h"
#include "v0/net/connect_status.h"
#include "v0/net/stop_waiters.h"

namespace vq_p2p {

class tcp_server;

class tcp_client : public base_client, public std::enable_shared_from_this<tcp_client> {
public:
    using tcp = boost::asio::ip::tcp;
    using error_code = boost::system::error_code;

    explicit tcp_client(io_service& service);
    ~tcp_client() override;

    // Configuration, before start.
    void set_ip_and_port(const std::string& ip, int port);
    void set_ip_and_port(const tcp::endpoint& endpoint);
    // Below 1000 nothing; else every time-out becomes ms / 1000 seconds.
    void set_all_timeout(std::uint32_t ms);
    // 0, or the present value x 1000, leaves a time-out; else max(value, 1000) / 1000 s.
    void set_timeout(std::uint32_t connect_ms, std::uint32_t heart_beat_ms, std::uint32_t read_ms);
    // Makes the connection a TLS one. The target is always checked; `host_check` is kept
    // for the callers that ask for it.
    void upgrade_to_ssl(bool host_check);

    // Control, any thread.
    void start() override;
    void stop() override;
    void stop_sync() override;
    void safe_call_stop(std::string reason);

    // Any thread: 0 queued, -1 stopped, not connected or no bytes, -5 no buffer or the
    // queue cap would be passed.
    int send_from_outside(const void* data, std::size_t length);
    int send_from_outside(buffer&& buf);

    connect_status status() const { return connect_status_.load(); }
    // Bytes handed over and not yet written (for the owner's back-pressure).
    std::uint64_t queued_bytes() const { return send_budget_.bytes(); }
    std::string local_addr() const;
    // Any thread: true when at least `mark` bytes are queued; `wake` is then kept and runs
    // once, on this client's io thread, when the queue has fallen under `mark` or the
    // client stopped. False (nothing kept) when the queue is already under it.
    bool wait_send_drained(std::uint64_t mark, std::function<void()> wake);
    // Any thread: resumes reading on the io thread (see pause_reading).
    void resume_reading_from_outside();

protected:
    // The derived session, called on the io thread only.
    virtual int packer(buffer& buf) = 0;
    virtual int unpacker(buffer& buf) = 0;
    virtual int packer_heart_beat(buffer& buf) = 0;
    virtual int handle_connect_status(connect_status status) = 0;
    virtual void sub_clear_all() = 0;

    // Io thread.
    int process_connect_status(connect_status status);
    void stop_in_loop(const char* reason);
    // 0 queued, -5 refused by the queue cap (the connection goes on).
    int send_in_loop(buffer&& buf);
    int send_in_loop_queue(std::deque<buffer>&& queue);
    void handle_error(const error_code& ec, const char* reason, connect_status status);
    // Io thread: no read follows the current one until resume_reading (what was read has
    // been handed to the unpacker already). The read time-out does not count meanwhile.
    void pause_reading() { read_paused_ = true; }
    void resume_reading();
    bool reading_paused() const { return read_paused_; }

    io_service& io_service_;
    tcp::resolver resolver_;
    tcp::socket socket_;
    std::unique_ptr<boost::asio::ssl::context> ssl_ctx_;
    std::unique_ptr<boost::asio::ssl::stream<tcp::socket&>> ssl_stream_;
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
    tcp::endpoint endpoint_{boost::asio::ip::address_v4::any(), 0};
    std::string local_addr_;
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
    // Bound of the receive buffer's unread bytes plus the room made for a read.
    std::uint64_t recv_buffer_limit_ = 32ull << 20;

private:
    friend struct socket_paths;
    static constexpr bool kWatchesWrites = false;

    friend class tcp_server;

    void start_in_loop();
    void resolve();
    void on_resolve(const error_code& ec, const tcp::resolver::results_type& results);
    void connect_endpoint();
    void handle_connect(const error_code& ec, connect_status status);
    void start_session(const error_code& ec, std::optional<std::size_t> count, connect_status status);
    void read_next();
    void start_async_timer(std::uint32_t seconds);
    void wait_async_timer(const char* trace_name);
    void handle_async_timer();
    void wait_read_write_timer(bool traced);
    void handle_read_write_timer();
    void handle_send(const error_code& ec, std::optional<std::size_t> count);
    void base_clear_all();
    void finish_stop();
    void prepare_ssl_stream();
    void close_socket();
    void log_refused(std::uint64_t n);
    void queue_from_outside(std::shared_ptr<buffer> held, std::uint64_t n);
    // Runs the drain waiters whose mark the queue is under (all of them with `all`).
    void wake_drain_waiters(bool all);
    std::chrono::steady_clock::duration seconds(std::uint32_t n) const { return tick_ * n; }

    template <class... Args>
    void log(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args) const;

    // The socket's state for other threads (send_from_outside).
    std::atomic<bool> socket_open_{false};
    bool ssl_wanted_ = false;
    // A failure status was reported in this run.
    bool failure_reported_ = false;
    // A start is running (set by start_in_loop, cleared by the end of the stop).
    bool running_ = false;
    stop_waiters waiters_;
    mutable std::mutex mutex_;
    // Reading is paused; a read finished while paused and none was started after it.
    bool read_paused_ = false;
    bool read_parked_ = false;
    struct drain_waiter {
        std::uint64_t mark;
        std::function<void()> wake;
    };
    std::mutex drain_mutex_;
    std::vector<drain_waiter> drain_waiters_;
};

} // namespace vq_p2p
