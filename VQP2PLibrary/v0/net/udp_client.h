// The first generation's UDP endpoint: one socket on the io thread, bound to a local
// endpoint; broadcast for "255.255.255.255", an IPv4 multicast group joined on the local
// interface; datagrams handed to the subclass with their sender one at a time, or as
// batch records (v0/common/datagram_batch.h) after one readiness wake; queued buffers sent
// as datagrams to the buffer's endpoint or the default remote. Its life cycle is the TCP
// client's (statuses, set-up deadline, supervision with heartbeats and a send time-out,
// the three stops).
//
// Beyond the bare life cycle:
// - a client runs once: a second start is refused and logged;
// - ports outside 1-65535 end the start with the resolve status;
// - room for the record head and the largest datagram is made before every receive, and
//   a datagram flagged MSG_TRUNC is dropped, never handed on short;
// - IPv6 multicast targets end with "join_group error";
// - sync_bind_first and stop_sync return at once when the io thread has ended;
// - queued bytes are counted and capped as in the TCP client; the stop empties the queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/common/send_budget.h"
#include "v0/common/buffer.h"
#include "v0/common/io_service.h"
#include "v0/net/base_client.h"
#include "v0/net/client_log.h"
#include "v0/net/connect_status.h"
#include "v0/net/stop_waiters.h"

namespace vq_p2p {

class udp_client : public base_client, public std::enable_shared_from_this<udp_client> {
public:
    using udp = boost::asio::ip::udp;
    using error_code = boost::system::error_code;

    explicit udp_client(io_service& service);
    ~udp_client() override;

    void set_ip_and_port(const std::string& ip, int port);
    void set_ip_and_port(const udp::endpoint& endpoint);
    void set_local_ip_and_port(const udp::endpoint& endpoint);
    void set_all_timeout(std::uint32_t ms);

    void start() override;
    void stop() override;
    void stop_sync() override;
    void safe_call_stop(std::string reason);

    // Opens and binds the socket now: the bound port, or 0 (already bound, a failure, or
    // the io thread not running).
    std::uint16_t sync_bind_first();

    // Any thread: 0 queued, -1 stopped, no socket or no bytes, -5 no buffer or the queue
    // cap would be passed.
    int send_from_outside(const void* data, std::size_t length);
    int send_from_outside(buffer&& buf);

    connect_status status() const { return connect_status_.load(); }
    std::uint64_t queued_bytes() const { return send_budget_.bytes(); }

protected:
    virtual int packer(buffer& buf) = 0;
    virtual int unpacker(buffer& buf, udp::endpoint& sender) = 0;
    virtual int unpacker_buffers(buffer& buf) = 0;
    virtual int packer_heart_beat(buffer& buf) = 0;
    virtual int handle_connect_status(connect_status status) = 0;
    virtual void sub_clear_all() = 0;

    int process_connect_status(connect_status status);
    void stop_in_loop(const char* reason);
    int send_in_loop(buffer&& buf);
    int send_in_loop_queue(std::deque<buffer>&& queue);
    void handle_error(const error_code& ec, const char* reason, connect_status status);
    void start_read_write_timer(std::uint32_t seconds);

    io_service& io_service_;
    udp::resolver resolver_;
    udp::socket socket_;
    int coroutine_state_ = 0;
    boost::asio::steady_timer async_timer_;
    boost::asio::steady_timer read_write_timer_;
    std::uint32_t start_timeout_ = 5;
    std::uint32_t connect_timeout_ = 5;
    std::uint32_t read_timeout_ = 15;
    std::uint32_t write_timeout_ = 15;
    std::uint32_t heart_beat_timeout_ = 15;
    std::uint32_t recv_wait_ = 0;
    std::uint32_t write_wait_ = 0;
    std::uint32_t heart_beat_wait_ = 0;
    std::string ip_;
    int port_ = 0;
    udp::endpoint endpoint_{boost::asio::ip::address_v4::any(), 0};
    bool bound_ = false;
    udp::endpoint remote_endpoint_{boost::asio::ip::address_v4::any(), 0};
    udp::endpoint local_endpoint_{boost::asio::ip::address_v4::any(), 0};
    udp::endpoint sender_endpoint_;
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
    bool batch_recv_ = false;
    bool non_blocking_set_ = false;
    std::deque<buffer> send_buffer_;
    buffer recv_buffer_;
    std::uint32_t record_head_size_ = 44;

    std::chrono::milliseconds tick_{1000};
    std::uint64_t supervision_ticks_ = 0;
    send_budget send_budget_;
    std::uint64_t recv_buffer_limit_ = 32ull << 20;

private:
    friend struct socket_paths;
    static constexpr bool kWatchesWrites = true;

    void start_in_loop();
    void resolve();
    void handle_bind(const udp::endpoint& endpoint);
    bool bind_socket(udp::endpoint::protocol_type family, error_code& ec, const char*& step);
    void start_session(const error_code& ec, std::optional<std::size_t> count, connect_status status);
    void receive_next();
    void receive_single();
    void drain_batch();
    void start_async_timer(std::uint32_t seconds);
    void wait_async_timer(const char* trace_name);
    void handle_async_timer();
    void wait_read_write_timer(bool traced);
    void handle_read_write_timer();
    void handle_send(const error_code& ec, std::optional<std::size_t> count);
    void base_clear_all();
    void finish_stop();
    void close_socket();
    void log_refused(std::uint64_t n);
    void queue_from_outside(std::shared_ptr<buffer> held, std::uint64_t n);
    std::chrono::steady_clock::duration seconds(std::uint32_t n) const { return tick_ * n; }

    template <class... Args>
    void log(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args) const
    {
        log_object(level, this, id_, type_, format, std::forward<Args>(args)...);
    }

    std::atomic<bool> socket_open_{false};
    std::atomic<bool> started_{false};
    bool failure_reported_ = false;
    stop_waiters waiters_;
};

} // namespace vq_p2p
