// The second generation's socket client, one template over the transport:
// client_net<tcp> resolves or takes a server address, connects, optionally runs TLS (the
// server name for names, a private ClientHello extension), then runs a receive loop and a
// send queue; client_net<udp> opens and binds one datagram socket (broadcast or an IPv4
// multicast group when the target is one) and receives datagrams one by one or in
// batches. Both share a supervision tick with the connect and receive time-outs and a
// periodic heartbeat. Message formats belong to the derived session, through the hooks.
//
// Beyond the bare life cycle:
// - every time-out is counted in ticks: each tick adds its own length (`tick`, 1 s; tests
//   shorten it together with the time-outs);
// - targets outside ports 1-65535 are refused at start with "<async_resolve> err" (the
//   resolver would wrap them);
// - TLS always verifies the peer against the system trust store and always checks the
//   host when one is known (the `host` text, IP or name, else the server's address), TLS
//   1.2 at least; the server name goes for names only;
// - the send queue counts its bytes: a frame that would pass `send_queue_cap` stops the
//   client with "send queue full" (nothing is cut or silently dropped mid-stream);
// - the receive buffer stops growing at `recv_buffer_limit`: "buffer <resize> err";
// - a datagram receive always has room for the record head and the largest datagram,
//   and truncated datagrams are dropped, so datagrams are never cut;
// - IPv6 multicast targets stop with "join_group error".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <type_traits>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/common/send_budget.h"
#include "v1/common/buffer.h"
#include "v1/net/net_base.h"

namespace vq_p2p_v1 {

using tcp = boost::asio::ip::tcp;
using udp = boost::asio::ip::udp;

// The private ClientHello extension's type.
inline constexpr unsigned kClientHelloExtensionType = 65330;

// TLS parts of a stream client (none for datagrams).
struct client_tls {
    bool wanted = false;
    bool sni = false;
    std::string ext_text;
    std::unique_ptr<boost::asio::ssl::context> ctx;
    std::unique_ptr<boost::asio::ssl::stream<tcp::socket&>> stream;
};
struct no_tls {};

template <class Protocol>
class client_net : public net_base {
public:
    using protocol_type = Protocol;
    using endpoint_type = typename Protocol::endpoint;
    using socket_type = typename Protocol::socket;
    using resolver_type = typename Protocol::resolver;
    using error_code = boost::system::error_code;
    static constexpr bool kStream = std::is_same_v<Protocol, tcp>;

    client_net(io_context& ctx, std::string did, std::string type, std::weak_ptr<client_base> parent,
               std::uint32_t unique_id, bool log_enabled);
    ~client_net() override;

    // Before start: the server's host text and port; also the address text of the start
    // line ("host:port").
    void set_host(const std::string& host_text, std::uint32_t port_number);

    // Before start (stream only): TLS for this connection. The peer is always verified and
    // the host always checked, whatever `verify` and `check_host` say; `sni` sends the
    // server name (names only); a non-empty `ext_text` adds its bytes as the ClientHello
    // extension 65330. A second call does nothing.
    void enable_ssl(bool verify, bool check_host, bool sni, const std::string& ext_text);

    // SO_RCVBUF of the socket in bytes, applied when the socket opens (at once when it is
    // open); 0 leaves the system's size.
    void set_recv_buf_size(int bytes);
    // The socket's SO_RCVBUF as the system reports it, -1 without a socket (any thread).
    int recv_buf_size();

    // Datagram only, any thread (inline on the io thread, else handed over and awaited):
    // binds the socket to `port` (0 = any) and returns the bound port; 0 when already bound
    // or on any failure, or when the io thread does not run.
    std::uint16_t udp_bind_first(std::uint16_t port);
    // Any thread, the same way: closes an open socket (errors ignored) and returns the
    // recorded local port, clearing it, so a second call returns 0.
    std::uint16_t force_close_socket();

    // Io thread: queues a frame. Dropped unless running with status success or send_ready
    // and holding bytes. A frame past the send cap stops the client.
    void send_in_loop(buffer&& buf);

    // Bytes queued and not yet written.
    std::uint64_t queued_bytes() const { return send_budget_.bytes(); }
    // Io thread: the memory the send queue holds (each buffer's allocation), what a mark
    // that holds a reader back counts. On a stream a small frame joins the one before it.
    std::uint64_t queued_memory() const { return queued_memory_; }

    // Set by the owner before start.
    std::uint64_t record_head_size = 44;
    endpoint_type remote_endpoint{boost::asio::ip::address_v4::any(), 0};
    std::string host;
    std::uint32_t port = 0;
    bool save_local_ip = false;
    bool batch_recv = false;
    udp::endpoint local_endpoint{boost::asio::ip::address_v4::any(), 0};
    std::uint32_t conn_timeout = 15000;
    std::uint32_t heartbeat_interval = 10000;
    std::uint32_t recv_timeout = 25000;
    std::uint32_t min_read_room = 32768;
    std::uint32_t read_grow = 131072;
    // Length of one supervision tick; each tick adds it to the elapsed times.
    std::chrono::milliseconds tick{1000};
    // Bound of the receive buffer's unread bytes plus the room made for a read.
    std::uint64_t recv_buffer_limit = 32ull << 20;

    void set_send_queue_cap(std::uint64_t cap) { send_budget_.set_cap(cap); }

protected:
    // Hooks of the derived session, io thread only; 0 is success.
    virtual int packer(buffer& buf) = 0;
    virtual int packer_heart_beat(buffer& buf) = 0;
    virtual int unpacker(buffer& buf, bool& got);
    virtual int unpacker(buffer& buf, bool& got, const udp::endpoint& from);
    virtual int unpacker_buffers(buffer& buf, bool& got);
    // Io thread: one queued frame was written whole (queued_bytes() is already lower).
    virtual void on_write_done() {}

    // Io thread (stream): no read follows the current one (what was read stays in the
    // receive buffer) until resume_reading, which hands the buffered bytes to the
    // unpacker first. The receive time-out does not run meanwhile: the wait is ours.
    void pause_reading() { read_paused_ = true; }
    void resume_reading();
    bool reading_paused() const { return read_paused_; }

    void start_in_loop() override;
    void stop_in_loop() override;

    // The port actually bound (datagram), the last sender.
    std::uint16_t local_port = 0;
    udp::endpoint sender_endpoint;
    bool bound = false;
    bool non_blocking_set = false;
    bool io_enabled = true;
    int coro_state = 0;
    std::uint32_t recv_elapsed = 0;
    std::uint32_t heartbeat_elapsed = 0;
    bool timer_armed = false;
    bool write_pending = false;
    std::deque<buffer> send_buf_;
    std::uint64_t queued_memory_ = 0;
    buffer recv_buffer;

    resolver_type resolver_;
    socket_type socket_;
    boost::asio::steady_timer timer_;

private:
    void arm_timer();
    void handle_timer(const error_code& ec);
    void stop_for(const char* msg, const error_code& ec, int ret = 0);
    bool live() const { return running_ && io_enabled; }
    void apply_recv_buf_size();
    int make_read_room();
    void first_entry();
    void handle_send(const error_code& ec, std::int64_t n);
    void write_front();

    // Stream.
    void resolve_and_connect();
    void on_resolve(const error_code& ec, const typename resolver_type::results_type& results);
    void on_connect(const error_code& ec);
    void start_handshake();
    void handle_handshake(const error_code& ec);
    void start_session();
    void read_next();
    void on_read(const error_code& ec, std::size_t n);
    // The bytes in the receive buffer to the unpacker, then the next read unless paused.
    void deliver_buffered();

    // Datagram.
    void open_and_bind();
    bool bind_socket(std::uint16_t port_number, error_code& ec);
    void start_datagram_session();
    void receive_next();
    void on_receive(const error_code& ec, std::size_t n);
    void wait_batch();
    void on_batch_ready(const error_code& ec);
    void datagram_error(const error_code& ec);

    std::conditional_t<kStream, client_tls, no_tls> tls_;
    vq_p2p::send_budget send_budget_;
    std::atomic<int> recv_buf_size_{0};
    bool read_paused_ = false;
    bool read_parked_ = false;
};

} // namespace vq_p2p_v1

namespace vq_p2p_v1 {

// What differs between the transports (client_net_tcp.cpp, client_net_udp.cpp).
template <>
void client_net<tcp>::start_in_loop();
template <>
void client_net<udp>::start_in_loop();
template <>
void client_net<tcp>::write_front();
template <>
void client_net<tcp>::resume_reading();
template <>
void client_net<udp>::write_front();
template <>
void client_net<tcp>::enable_ssl(bool verify, bool check_host, bool sni, const std::string& ext_text);
template <>
void client_net<udp>::enable_ssl(bool verify, bool check_host, bool sni, const std::string& ext_text);
template <>
std::uint16_t client_net<tcp>::udp_bind_first(std::uint16_t port);
template <>
std::uint16_t client_net<udp>::udp_bind_first(std::uint16_t port);

} // namespace vq_p2p_v1
