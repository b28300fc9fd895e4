// The datagram client: open and bind (broadcast, IPv4 multicast), receive one by one or
// in batches, send each frame to its own destination or the remote endpoint.
#include <cerrno>

#include <boost/asio/ip/multicast.hpp>

#include "core/common/datagram_batch.h"
#include "v1/net/client_net.h"

namespace vq_p2p_v1 {

namespace {

constexpr std::uint32_t kUdpMaxPort = 65535;
constexpr const char* kBroadcastHost = "255.255.255.255";

bool is_v4_multicast(const udp::endpoint& ep)
{
    // The family is tested first because to_v4() throws on an IPv6 address.
    return ep.address().is_v4() && ep.address().to_v4().is_multicast();
}

} // namespace

// Steps of this transport, declared before the first use.
template <>
bool client_net<udp>::bind_socket(std::uint16_t port_number, error_code& ec);
template <>
void client_net<udp>::open_and_bind();
template <>
void client_net<udp>::start_datagram_session();
template <>
void client_net<udp>::datagram_error(const error_code& ec);
template <>
void client_net<udp>::receive_next();
template <>
void client_net<udp>::on_receive(const error_code& ec, std::size_t n);
template <>
void client_net<udp>::wait_batch();
template <>
void client_net<udp>::on_batch_ready(const error_code& ec);

// The call only logs: no state changes, and the client goes on sending and receiving in the clear.
template <>
void client_net<udp>::enable_ssl(bool, bool, bool, const std::string&)
{
    write_log(spdlog::level::err, "[{}] <enable_ssl> datagram clients have no TLS");
}

// Opens by the family of local_endpoint, as the remote one may not be known yet. bound and
// local_port are set only once the actual port has been read back, which matters when port 0 asked
// the system to choose.
template <>
bool client_net<udp>::bind_socket(std::uint16_t port_number, error_code& ec)
{
    local_endpoint.port(port_number);
    socket_.open(local_endpoint.protocol(), ec);
    if (ec)
        return false;
    apply_recv_buf_size();
    socket_.bind(local_endpoint, ec);
    if (!ec) {
        const udp::endpoint local = socket_.local_endpoint(ec);
        if (!ec) {
            local_port = local.port();
            bound = true;
            return true;
        }
    }
    // Closing lets open_and_bind open the same socket object again later, since opening an open
    // socket is an error. The separate error variable keeps the cause in ec for the caller.
    error_code ignored;
    socket_.close(ignored);
    return false;
}

// Binds ahead of the start, so that the port is known early; open_and_bind then finds bound set
// and keeps the socket. The result is 0 both when the bind fails and when the socket was bound
// before, so 0 alone does not mean that there is no port.
template <>
std::uint16_t client_net<udp>::udp_bind_first(std::uint16_t port_number)
{
    std::uint16_t bound_port = 0;
    auto self = shared_as<client_net>();
    // The work is posted to the context that runs the client's handlers. bound_port is captured by
    // reference, so sync_post must not return while the lambda can still run.
    context().sync_post(
        [self, port_number, &bound_port] {
            if (self->bound)
                return;
            error_code ec;
            if (self->bind_socket(port_number, ec))
                bound_port = self->local_port;
            else
                self->write_log(spdlog::level::err, "[{}] <udp_bind_first> port:{} err:{}", port_number,
                                ec.message());
        },
        "udp_bind_first", __LINE__);
    return bound_port;
}

template <>
void client_net<udp>::start_in_loop()
{
    recv_elapsed = 0;
    arm_timer();
    // With neither endpoint nor host the socket is opened all the same: such a client can receive,
    // and can send frames that carry their own destination.
    if (remote_endpoint.port() != 0 || host.empty()) {
        open_and_bind();
        return;
    }
    if (port == 0 || port > kUdpMaxPort) {
        stop_for("<async_resolve> err", boost::asio::error::make_error_code(boost::asio::error::invalid_argument));
        return;
    }
    auto self = shared_as<client_net>();
    resolver_.async_resolve(host, std::to_string(port),
                            this->context().in_run([self](const error_code& ec,
                                                          const resolver_type::results_type& results) {
                                if (ec || results.empty() || !self->live()) {
                                    if (self->running_)
                                        self->stop_for("<async_resolve> err",
                                                       ec ? ec
                                                          : boost::asio::error::make_error_code(
                                                                boost::asio::error::host_not_found));
                                    return;
                                }
                                // Only the first address is used. A datagram socket has no connect
                                // whose failure would show that the next one should be tried.
                                self->remote_endpoint = results.begin()->endpoint();
                                self->open_and_bind();
                            }));
}

template <>
void client_net<udp>::open_and_bind()
{
    // Only IPv4 groups joined on an IPv4 local address are supported.
    if (remote_endpoint.address().is_multicast() && host != kBroadcastHost &&
        (!is_v4_multicast(remote_endpoint) || !local_endpoint.address().is_v4())) {
        stop_for("join_group error", error_code());
        return;
    }
    error_code ec;
    // A socket bound by udp_bind_first is kept with its port. Otherwise it is opened by the remote
    // family but bound to local_endpoint, so the two families must agree or the bind fails. A
    // default remote endpoint counts as IPv4.
    if (!bound) {
        socket_.open(remote_endpoint.address().is_v4() ? udp::v4() : udp::v6(), ec);
        if (ec) {
            stop_for("open error", ec);
            return;
        }
        apply_recv_buf_size();
        socket_.bind(local_endpoint, ec);
        if (ec) {
            stop_for("bind error", ec);
            return;
        }
        bound = true;
        const udp::endpoint local = socket_.local_endpoint(ec);
        // Not being able to read the port back is no reason to stop: local_port becomes 0, and the
        // error is cleared before the options below reuse ec.
        local_port = ec ? 0 : local.port();
        ec.clear();
    }
    if (host == kBroadcastHost) {
        // Without this option the system refuses to send to the broadcast address.
        socket_.set_option(boost::asio::socket_base::broadcast(true), ec);
        if (ec) {
            stop_for("set broadcast error", ec);
            return;
        }
    } else if (remote_endpoint.address().is_multicast()) {
        // Neither to_v4() can throw: the test at the top has already turned away a group or a
        // local address that is not IPv4.
        const auto group = remote_endpoint.address().to_v4();
        const auto local = local_endpoint.address().to_v4();
        socket_.set_option(boost::asio::ip::multicast::join_group(group, local), ec);
        if (ec) {
            stop_for("join_group error", error_code());
            return;
        }
        // Joining only governs receiving. The interface for outgoing group datagrams is chosen
        // separately, and both use the same local address.
        socket_.set_option(boost::asio::ip::multicast::outbound_interface(local), ec);
        if (ec) {
            stop_for("outbound_interface error", ec);
            return;
        }
        // Datagrams this client sends to the group are not delivered back to sockets on the same
        // host.
        socket_.set_option(boost::asio::ip::multicast::enable_loopback(false), ec);
        if (ec) {
            stop_for("enable_loopback error", ec);
            return;
        }
    }
    start_datagram_session();
}

template <>
void client_net<udp>::start_datagram_session()
{
    first_entry();
    if (!running_)
        return;
    if (batch_recv)
        wait_batch();
    else
        receive_next();
}

// A receive that failed: fatal when the socket is closed or the last datagram came from
// the remote endpoint; any other peer's error (an ICMP answer to a probe) is passed over.
template <>
void client_net<udp>::datagram_error(const error_code& ec)
{
    if (!running_)
        return;
    // sender_endpoint still names an earlier datagram's source, so this is a judgement by the last
    // known peer and not by the one that caused the error.
    if (!io_enabled || sender_endpoint == remote_endpoint) {
        stop_for("<start_session> err", ec);
        return;
    }
    write_log(spdlog::level::warn, "[{}] <start_session> receive err:{} after a datagram from {}:{}, ignored",
              ec.message(), sender_endpoint.address().to_string(), sender_endpoint.port());
    // The failed receive left nothing pending, so a new one must be started here or the client
    // would hear nothing more.
    if (batch_recv)
        wait_batch();
    else
        receive_next();
}

template <>
void client_net<udp>::receive_next()
{
    // The second argument is 0 because this path stores the bare datagram, while batch reading
    // reserves a record head there. The room must hold a whole datagram: what does not fit is
    // lost, not left for the next receive.
    const int ret = vq_p2p::make_datagram_room(recv_buffer, 0, read_grow, recv_buffer_limit);
    if (ret != vq_p2p_success) {
        stop_for("buffer <resize> err", error_code(), ret);
        return;
    }
    auto self = shared_as<client_net>();
    socket_.async_receive_from(
        boost::asio::buffer(recv_buffer.write_begin(), recv_buffer.writeable_bytes()), sender_endpoint,
        this->context().in_run([self](const error_code& ec, std::size_t n) { self->on_receive(ec, n); }));
}

template <>
void client_net<udp>::on_receive(const error_code& ec, std::size_t n)
{
    if (ec || !io_enabled) {
        datagram_error(ec);
        return;
    }
    if (!running_)
        return;
    recv_buffer.update_write_index(n);
    bool got = false;
    // One datagram is handed over per call, together with its source. This must happen before the
    // next receive, which writes to the same sender_endpoint and buffer.
    const int ret = unpacker(recv_buffer, got, sender_endpoint);
    if (ret != 0) {
        stop_for("<unpacker> err", error_code(), ret);
        return;
    }
    if (got)
        recv_elapsed = 0;
    // A session may switch to batch reading while it runs (a punch once selected).
    if (running_) {
        if (batch_recv)
            wait_batch();
        else
            receive_next();
    }
}

template <>
void client_net<udp>::wait_batch()
{
    // on_batch_ready reads until nothing is left, and on a blocking socket that last read could
    // stall the whole loop. The mode lasts for the life of the socket, so it is set once.
    if (!non_blocking_set) {
        error_code ec;
        socket_.non_blocking(true, ec);
        if (ec) {
            stop_for("<start_session> err", ec);
            return;
        }
        non_blocking_set = true;
    }
    auto self = shared_as<client_net>();
    // This waits for readiness only and takes no data; the datagrams are read in on_batch_ready.
    socket_.async_wait(udp::socket::wait_read,
                       this->context().in_run([self](const error_code& ec) { self->on_batch_ready(ec); }));
}

// Drains the socket into recv_buffer as a row of records, each a head with source and length
// followed by the payload, then hands them all to unpacker_buffers in one call. Three waiting
// datagrams thus cost one wait and one delivery.
template <>
void client_net<udp>::on_batch_ready(const error_code& ec)
{
    if (ec || !io_enabled) {
        datagram_error(ec);
        return;
    }
    if (!running_)
        return;
    const std::size_t head = record_head_size;
    std::size_t count = 0;
    for (;;) {
        // Room is made anew on each pass, and record is taken only afterwards, because growing may
        // move the memory.
        const int ret = vq_p2p::make_datagram_room(recv_buffer, head, read_grow, recv_buffer_limit);
        if (ret != vq_p2p_success) {
            stop_for("buffer <resize> err", error_code(), ret);
            return;
        }
        sockaddr_storage from{};
        socklen_t from_len = sizeof(from);
        std::size_t length = 0;
        unsigned char* record = recv_buffer.write_begin();
        const vq_p2p::datagram_result result = vq_p2p::receive_datagram(
            socket_.native_handle(), record + head, recv_buffer.writeable_bytes() - head, from, from_len, length);
        // Nothing waiting, or an empty datagram, ends the drain: an empty read is no record.
        if (result == vq_p2p::datagram_result::none ||
            (result == vq_p2p::datagram_result::received && length == 0))
            break;
        // The write index has not moved, so the next datagram overwrites the cut one and no
        // partial record is left behind.
        if (result == vq_p2p::datagram_result::truncated) {
            write_log(spdlog::level::warn, "[{}] <start_session> a datagram larger than the room, dropped");
            continue;
        }
        if (result == vq_p2p::datagram_result::failed) {
            // errno is saved first, before another call can change it.
            const error_code failed(errno, boost::system::system_category());
            // With nothing gathered, datagram_error decides and starts the next wait itself, hence
            // the return. With records in hand, the loop ends and they are still delivered; the
            // error is not reported.
            if (count == 0) {
                datagram_error(failed);
                return;
            }
            break;
        }
        // The payload was received behind the space for the head, so nothing has to be moved. For
        // a datagram of 100 bytes the write index advances by head + 100.
        vq_p2p::write_batch_record_head(record, from, from_len, static_cast<std::uint32_t>(length));
        recv_buffer.update_write_index(head + length);
        // Only the last source survives here, for datagram_error; the unpacker finds each
        // datagram's own source in its record head.
        sender_endpoint = vq_p2p::endpoint_of(from, from_len);
        ++count;
    }
    if (count > 0) {
        bool got = false;
        const int ret = unpacker_buffers(recv_buffer, got);
        if (ret != 0) {
            stop_for("<unpacker> err", error_code(), ret);
            return;
        }
        if (got)
            recv_elapsed = 0;
    }
    if (running_)
        wait_batch();
}

template <>
void client_net<udp>::write_front()
{
    const buffer& front = send_buf_.front();
    // A frame's own endpoint counts only if its port is set. The choice is made for each frame, so
    // one queue can serve several peers.
    const udp::endpoint to = front.endpoint().port() != 0 ? front.endpoint() : remote_endpoint;
    if (to.port() == 0) {
        // No send is started, so handle_send will not run to clear the flag; it is cleared here
        // before the client is stopped.
        write_pending = false;
        stop_for("udp send addr empty", error_code());
        return;
    }
    auto self = shared_as<client_net>();
    socket_.async_send_to(boost::asio::buffer(front.read_begin(), front.readable_bytes()), to,
                          this->context().in_run([self](const error_code& ec, std::size_t n) {
                              self->handle_send(ec, static_cast<std::int64_t>(n));
                          }));
}

} // namespace vq_p2p_v1
