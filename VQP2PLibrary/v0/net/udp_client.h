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
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/ip/udp.hpp>

#include "v0/common/buffer.h"
#include "v0/common/io_service.h"
#include "v0/net/base_client.h"
#include "v0/net/connect_status.h"

namespace vq_p2p {

class udp_client : public socket_client<udp_client, boost::asio::ip::udp>,
                   public std::enable_shared_from_this<udp_client> {
public:
    using udp = boost::asio::ip::udp;
    using error_code = boost::system::error_code;

    explicit udp_client(io_service& service);
    ~udp_client() override;

    // Configuration, before start (set_ip_and_port: see socket_client).
    void set_local_ip_and_port(const udp::endpoint& endpoint);
    void set_all_timeout(std::uint32_t ms);

    // Control, any thread (stop, stop_sync, safe_call_stop, send_from_outside, status and
    // queued_bytes: see socket_client).
    void start() override;

    // Opens and binds the socket now: the bound port, or 0 (already bound, a failure, or
    // the io thread not running).
    std::uint16_t sync_bind_first();

protected:
    virtual int packer(buffer& buf) = 0;
    virtual int unpacker(buffer& buf, udp::endpoint& sender) = 0;
    virtual int unpacker_buffers(buffer& buf) = 0;
    virtual int packer_heart_beat(buffer& buf) = 0;
    virtual int handle_connect_status(connect_status status) = 0;
    virtual void sub_clear_all() = 0;

    void start_read_write_timer(std::uint32_t seconds);

    std::uint32_t write_timeout_ = 15;
    std::uint32_t write_wait_ = 0;
    bool bound_ = false;
    udp::endpoint remote_endpoint_{boost::asio::ip::address_v4::any(), 0};
    udp::endpoint local_endpoint_{boost::asio::ip::address_v4::any(), 0};
    udp::endpoint sender_endpoint_;
    bool batch_recv_ = false;
    bool non_blocking_set_ = false;
    std::uint32_t record_head_size_ = 44;
    // The most datagrams one wake-up drains into a batch: a peer sending faster than the
    // drain would otherwise keep it going for ever, no batch reaching the session and
    // nothing else running on the io thread.
    static constexpr std::size_t kDrainBatchMax = 64;

private:
    friend struct socket_paths;
    friend class socket_client<udp_client, udp>;
    static constexpr bool kWatchesWrites = true;
    static constexpr const char* kHandleAsyncTimerTrace = "udp_client::handle_async_timer";
    static constexpr const char* kHandleReadWriteTimerTrace = "udp_client::handle_read_write_timer";

    void start_in_loop();
    void resolve();
    void handle_bind(const udp::endpoint& endpoint);
    bool bind_socket(udp::endpoint::protocol_type family, error_code& ec, const char*& step);
    void start_session(const error_code& ec, std::optional<std::size_t> count, connect_status status);
    void receive_next();
    void receive_single();
    void drain_batch();
    void handle_send(const error_code& ec, std::optional<std::size_t> count);
    void base_clear_all();

    std::atomic<bool> started_{false};
};

} // namespace vq_p2p
