/*
 * Runs a datagram session on one UDP socket: it resolves or takes the remote endpoint, binds
 * unless that was done ahead of the start, opens the session and then loops. Each round waits
 * until the socket is readable, receives one datagram or a batch, hands the bytes to the unpacker
 * and waits again. start_session is entered once to open and again at each readiness;
 * coroutine_state_ is 0 before the opening, 1 while receiving and 2 once ended. The socket work
 * runs on the io thread, and the steps of the life cycle come from socket_paths.
 */
#include "v0/net/udp_client.h"

#include <cerrno>

#include <boost/asio/ip/multicast.hpp>

#include "core/common/datagram_batch.h"
#include "v0/common/traced_post.h"
#include "v0/net/socket_paths.h"

namespace vq_p2p {

namespace {

// The socket receive buffer asked for (bytes).
constexpr int kUdpClientReceiveBufferBytes = 4 << 20;

} // namespace

udp_client::udp_client(io_service& service) : socket_client(service) {}

udp_client::~udp_client() = default;

// Takes effect at the bind, so call it before sync_bind_first or start. For a multicast target its
// address also names the interface.
void udp_client::set_local_ip_and_port(const udp::endpoint& endpoint)
{
    local_endpoint_ = endpoint;
}

void udp_client::set_all_timeout(std::uint32_t ms)
{
    // Whole seconds are kept, so 2500 becomes 2. Anything under 1000 would become 0, which
    // start_read_write_timer takes as no limit.
    if (ms < 1000)
        return;
    const std::uint32_t s = ms / 1000;
    start_timeout_ = connect_timeout_ = read_timeout_ = write_timeout_ = heart_beat_timeout_ = s;
}

// ---- control ----

void udp_client::start()
{
    // The exchange lets just one of several simultaneous calls through.
    if (started_.exchange(true)) {
        log(spdlog::level::err, "<start> refused: a udp client runs once");
        return;
    }
    log(spdlog::level::info, "<start>");
    post_traced(io_service_, "start", __LINE__, shared_from_this(), [this] { start_in_loop(); });
}

// Binds before the start, so the caller can learn the local port early. The result is 0 when the
// bind fails, and also when the socket was bound already.
std::uint16_t udp_client::sync_bind_first()
{
    trace_scope scope("sync_bind_first", __LINE__, this);
    std::uint16_t port = 0;
    auto bind = [this, &port] {
        if (bound_)
            return;
        error_code ec;
        const char* step = nullptr;
        // The error is dropped here; bound_ stays false, so handle_bind tries again after the
        // start and reports a failure then.
        if (!bind_socket(local_endpoint_.protocol(), ec, step))
            return;
        const udp::endpoint local = socket_.local_endpoint(ec);
        if (!ec)
            port = local.port();
    };
    // The lambda writes to a local by reference, which relies on sync_post not returning while it
    // can still run.
    if (io_service_.sync_post(bind) != 0)
        return 0;
    return port;
}

// On failure, step names the stage that failed, for the caller's log, and bound_ stays false.
bool udp_client::bind_socket(udp::endpoint::protocol_type family, error_code& ec, const char*& step)
{
    step = "open error";
    socket_.open(family, ec);
    if (ec)
        return false;
    step = "bind error";
    socket_.bind(local_endpoint_, ec);
    if (ec) {
        error_code ignored;
        // Opening a socket that is already open fails, so it is closed to let a later attempt
        // begin afresh.
        socket_.close(ignored);
        return false;
    }
    // One socket carries every channel of a punched path: a burst of their segments must
    // not overflow the system's default buffer, else the pseudo-TCP senders back off for
    // seconds. A system that caps the size keeps its cap.
    error_code ignored;
    socket_.set_option(boost::asio::socket_base::receive_buffer_size(kUdpClientReceiveBufferBytes), ignored);
    bound_ = true;
    return true;
}

// ---- io thread ----

void udp_client::start_in_loop()
{
    if (stopped_) {
        log(spdlog::level::err, "<start_in_loop> the client is stopping");
        return;
    }
    closed_reported_ = false;
    // Armed before the resolve, so the time to resolve counts towards the start time-out.
    start_async_timer(start_timeout_);
    async_timer_pending_ = true;
    wait_async_timer("udp_client::start_in_loop");
    resolve();
}

void udp_client::resolve()
{
    // Without a name there is nothing to resolve, and the endpoint is used as it was given.
    if (ip_.empty()) {
        handle_bind(endpoint_);
        return;
    }
    socket_paths::client_resolve(
        *this, [this](const udp::resolver::results_type& results) { handle_bind(results.begin()->endpoint()); });
}

void udp_client::handle_bind(const udp::endpoint& endpoint)
{
    remote_endpoint_ = endpoint;
    error_code ec;
    // Skipped when sync_bind_first has bound the socket. Here the family follows the remote
    // address; there it follows the local endpoint.
    if (!bound_) {
        const char* step = nullptr;
        if (!bind_socket(remote_endpoint_.address().is_v4() ? udp::v4() : udp::v6(), ec, step)) {
            handle_error(ec, step, net_bind_err);
            return;
        }
    }
    const boost::asio::ip::address target = remote_endpoint_.address();
    if (ip_ == "255.255.255.255") {
        // The system refuses sends to the broadcast address unless this option is set.
        socket_.set_option(boost::asio::socket_base::broadcast(true), ec);
        if (ec) {
            handle_error(ec, "set broadcast error", net_bind_err);
            return;
        }
    } else if (target.is_multicast()) {
        // Only an IPv4 group joined on an IPv4 interface address can be set up.
        if (!target.is_v4() || !local_endpoint_.address().is_v4()) {
            handle_error(boost::asio::error::address_family_not_supported, "join_group error", net_bind_err);
            return;
        }
        const auto group = target.to_v4();
        const auto iface = local_endpoint_.address().to_v4();
        socket_.set_option(boost::asio::ip::multicast::join_group(group, iface), ec);
        if (ec) {
            handle_error(ec, "join_group error", net_bind_err);
            return;
        }
        // The join governs receiving only; this makes the sends leave by the same interface.
        socket_.set_option(boost::asio::ip::multicast::outbound_interface(iface), ec);
        if (ec) {
            handle_error(ec, "outbound_interface error", net_bind_err);
            return;
        }
        // Otherwise the client's own datagrams to the group could come back to it as received
        // ones.
        socket_.set_option(boost::asio::ip::multicast::enable_loopback(false), ec);
        if (ec) {
            handle_error(ec, "enable_loopback error", net_bind_err);
            return;
        }
    }
    // UDP has no connection to wait for, so the session opens at once, with a success code and no
    // byte count.
    start_session(error_code(), std::nullopt, net_recv_err);
}

// ---- the session ----

void udp_client::start_session(const error_code& ec, std::optional<std::size_t> count, connect_status status)
{
    if (!socket_paths::client_session_step(*this, ec, count, status))
        return;
    if (coroutine_state_ == 0) {
        if (!socket_paths::client_session_opens(*this) || !socket_paths::client_send_first(*this))
            return;
        // A stop may have arrived during the calls above, and no receive may begin after it.
        if (stopped_) {
            coroutine_state_ = 2;
            return;
        }
        socket_paths::client_supervise(*this);
        receive_next();
        return;
    }
    if (coroutine_state_ != 1) {
        coroutine_state_ = 2;
        return;
    }
    if (batch_recv_)
        drain_batch();
    else
        receive_single();
}

void udp_client::receive_next()
{
    if (stopped_ || !socket_.is_open()) {
        log(spdlog::level::info, "end while, stopped:{}, socket_open:{}", stopped_.load(), socket_.is_open());
        coroutine_state_ = 2;
        return;
    }
    // drain_batch reads until nothing is left, and in blocking mode that last read could hold up
    // the io thread. If setting the mode fails, the next round tries again.
    if (batch_recv_ && !non_blocking_set_) {
        error_code ec;
        socket_.non_blocking(true, ec);
        non_blocking_set_ = !ec;
    }
    read_pending_ = true;
    auto self = shared_from_this();
    // Readiness, then a receive of our own: it sees MSG_TRUNC, which a plain receive hides.
    socket_.async_wait(udp::socket::wait_read, io_service_.in_run([this, self](const error_code& e) {
        // Readiness brings no bytes, hence the count of 0; receive_single or drain_batch fetches
        // them.
        start_session(e, std::size_t(0), net_recv_err);
    }));
}

// Takes one datagram per readiness; another one still waiting makes the next wait complete at
// once.
void udp_client::receive_single()
{
    if (make_datagram_room(recv_buffer_, 0, kReadRoom, recv_buffer_limit_) != vq_p2p_success) {
        coroutine_state_ = 2;
        handle_error(error_code(), "resize recv buffer error", net_resize_recv_buf_err);
        return;
    }
    sockaddr_storage from{};
    socklen_t from_len = 0;
    std::size_t n = 0;
    switch (receive_datagram(socket_.native_handle(), recv_buffer_.write_begin(), recv_buffer_.writeable_bytes(), from,
                             from_len, n)) {
    // Readiness does not guarantee a datagram, so finding none is no error and the loop goes on.
    case datagram_result::none:
        break;
    case datagram_result::truncated:
        log(spdlog::level::warn, "<receive> a datagram larger than {} bytes was dropped", kDatagramRoom);
        break;
    case datagram_result::failed: {
        coroutine_state_ = 2;
        handle_error(error_code(errno, boost::system::system_category()), "start session error", net_recv_err);
        return;
    }
    case datagram_result::received:
        // A datagram from any sender counts as a sign of life, since the source is not compared
        // with remote_endpoint_.
        unanswered_heart_beats_ = 0;
        // The bytes were received straight into the buffer's free space; this makes them readable
        // for the unpacker.
        recv_buffer_.update_write_index(n);
        sender_endpoint_ = endpoint_of(from, from_len);
        if (unpacker(recv_buffer_, sender_endpoint_) != 0) {
            coroutine_state_ = 2;
            handle_error(error_code(), "unpacker error", net_unpacker_err);
            return;
        }
        break;
    }
    receive_next();
}

// Gathers waiting datagrams as records, each a head followed by its payload, and hands them over
// in one call. A 100-byte datagram moves the write index by record_head_size_ + 100.
void udp_client::drain_batch()
{
    // The limit gives other handlers of the io thread their turn; what remains is taken after the
    // next wait.
    for (std::size_t taken = 0; taken < kDrainBatchMax;) {
        if (make_datagram_room(recv_buffer_, record_head_size_, kReadRoom, recv_buffer_limit_) != vq_p2p_success) {
            coroutine_state_ = 2;
            handle_error(error_code(), "resize recv buffer error", net_resize_recv_buf_err);
            return;
        }
        unsigned char* head = recv_buffer_.write_begin();
        sockaddr_storage from{};
        socklen_t from_len = 0;
        std::size_t n = 0;
        const datagram_result r = receive_datagram(socket_.native_handle(), head + record_head_size_,
                                                   recv_buffer_.writeable_bytes() - record_head_size_, from, from_len, n);
        if (r == datagram_result::truncated) {
            log(spdlog::level::warn, "<receive> a datagram larger than {} bytes was dropped", kDatagramRoom);
            // The write index has not moved, so the next datagram overwrites the cut one.
            continue;
        }
        // Nothing waiting, an empty datagram or a failure ends the drain.
        if (r != datagram_result::received || n == 0)
            break;
        // The head is filled in last, because source and length are known only after the receive;
        // its room was left free in front of the payload.
        write_batch_record_head(head, from, from_len, static_cast<std::uint32_t>(n));
        recv_buffer_.update_write_index(record_head_size_ + n);
        sender_endpoint_ = endpoint_of(from, from_len);
        unanswered_heart_beats_ = 0;
        ++taken;
    }
    if (!recv_buffer_.empty() && unpacker_buffers(recv_buffer_) != 0) {
        coroutine_state_ = 2;
        handle_error(error_code(), "unpacker error", net_unpacker_err);
        return;
    }
    receive_next();
}

// ---- timers ----

void udp_client::start_read_write_timer(std::uint32_t secs)
{
    if (secs == 0)
        read_write_timer_.expires_at(std::chrono::steady_clock::time_point::max());
    else
        read_write_timer_.expires_after(seconds(secs));
}

// ---- sending ----

void udp_client::handle_send(const error_code& ec, std::optional<std::size_t> count)
{
    if (!socket_paths::client_sent(*this, ec, count, [] {}))
        return;
    buffer& front = send_buffer_.front();
    // A queued buffer may carry its own target: with port 4000 set it goes there, with port 0 it
    // goes to remote_endpoint_.
    const udp::endpoint target = front.endpoint().port() != 0 ? front.endpoint() : remote_endpoint_;
    if (target.port() == 0) {
        handle_error(error_code(), "send addr empty", net_send_err);
        return;
    }
    write_pending_ = true;
    auto self = shared_from_this();
    // The send refers to the memory of the front buffer, which must stay queued and unchanged
    // until the handler runs. The next send waits for that completion, which keeps the queue's
    // order.
    socket_.async_send_to(boost::asio::buffer(front.read_begin(), front.readable_bytes()), target,
                          io_service_.in_run([this, self](const error_code& e, std::size_t n) { handle_send(e, n); }));
}

// ---- failure and stop ----

void udp_client::base_clear_all()
{
    clear_run_state();
    write_wait_ = 0;
}

} // namespace vq_p2p
