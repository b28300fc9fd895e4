// What both transports of the client share: configuration, the supervision tick, the send
// queue, the receive room, the stop and the blocking socket hand-offs.
#include "v1/net/client_net.h"

#include <algorithm>

#include <sys/socket.h>

#include "core/common/datagram_batch.h"
#include "core/common/queue_memory.h"

namespace vq_p2p_v1 {

template <class Protocol>
client_net<Protocol>::client_net(io_context& ctx, std::string did, std::string type,
                                 std::weak_ptr<client_base> parent, std::uint32_t unique_id, bool log_enabled)
    : net_base(ctx, std::move(did), std::move(type), std::move(parent), unique_id, log_enabled),
      resolver_(ctx.context()),
      socket_(ctx.context()),
      timer_(ctx.context())
{
}

template <class Protocol>
client_net<Protocol>::~client_net() = default;

template <class Protocol>
void client_net<Protocol>::set_host(const std::string& host_text, std::uint32_t port_number)
{
    host = host_text;
    port = port_number;
    set_log_ip(host + ":" + std::to_string(port));
}

// The default unpackers report failure, since 0 means success, so a derived session has to
// override the form it receives through.
template <class Protocol>
int client_net<Protocol>::unpacker(buffer&, bool&)
{
    return -1;
}

template <class Protocol>
int client_net<Protocol>::unpacker(buffer&, bool&, const udp::endpoint&)
{
    return -1;
}

template <class Protocol>
int client_net<Protocol>::unpacker_buffers(buffer&, bool&)
{
    return -1;
}

template <class Protocol>
void client_net<Protocol>::stop_for(const char* msg, const error_code& ec, int ret)
{
    stop(msg, ec, ret, false);
}

// ---- socket options and blocking hand-offs ----

template <class Protocol>
void client_net<Protocol>::set_recv_buf_size(int bytes)
{
    // Stored before either path below, since apply_recv_buf_size reads it on the io thread. When
    // several calls are posted, each of them applies the latest value.
    recv_buf_size_ = bytes;
    if (context().running_in_this_thread()) {
        apply_recv_buf_size();
        return;
    }
    // Before the object is shared (in a constructor) the socket is not open yet either.
    if (auto self = std::static_pointer_cast<client_net>(weak_from_this().lock()))
        context().post([self] { self->apply_recv_buf_size(); });
}

template <class Protocol>
void client_net<Protocol>::apply_recv_buf_size()
{
    const int bytes = recv_buf_size_.load();
    if (bytes <= 0 || !socket_.is_open())
        return;
    error_code ec;
    socket_.set_option(boost::asio::socket_base::receive_buffer_size(bytes), ec);
    if (ec)
        write_log(spdlog::level::warn, "[{}] <set_recv_buf_size> {} err:{}", bytes, ec.message());
}

template <class Protocol>
int client_net<Protocol>::recv_buf_size()
{
    // Stays -1 when the socket is closed or the option cannot be read. The lambda writes to this
    // local by reference, which holds only because sync_post waits for it.
    int value = -1;
    auto self = shared_as<client_net>();
    context().sync_post(
        [self, &value] {
            if (!self->socket_.is_open())
                return;
            boost::asio::socket_base::receive_buffer_size option;
            error_code ec;
            self->socket_.get_option(option, ec);
            if (!ec)
                value = option.value();
        },
        "recv_buf_size", __LINE__);
    return value;
}

template <class Protocol>
std::uint16_t client_net<Protocol>::force_close_socket()
{
    std::uint16_t port_number = 0;
    auto self = shared_as<client_net>();
    context().sync_post(
        [self, &port_number] {
            if (self->socket_.is_open()) {
                // Only io_enabled drops here, not running_, so the next timer or send handler
                // finds the client no longer live and stops it.
                self->io_enabled = false;
                error_code ignored;
                self->socket_.shutdown(socket_type::shutdown_both, ignored);
                self->socket_.close(ignored);
            }
            // Read outside the open check, so a port recorded earlier is still returned once after
            // the socket was closed.
            port_number = self->local_port;
            self->local_port = 0;
        },
        "force_close_socket", __LINE__);
    return port_number;
}

// ---- stop ----

template <class Protocol>
void client_net<Protocol>::stop_in_loop()
{
    error_code ignored;
    resolver_.cancel();
    if (socket_.is_open()) {
        // Cleared before the close, so handlers that the close aborts already see that the client
        // is not live.
        io_enabled = false;
        socket_.shutdown(socket_type::shutdown_both, ignored);
        socket_.close(ignored);
    }
    if (timer_armed) {
        timer_armed = false;
        // This cancel reports errors by throwing; they are swallowed so that the stop runs to its
        // end.
        try {
            timer_.cancel();
        } catch (const boost::system::system_error&) {
        }
    }
}

// ---- supervision ----

template <class Protocol>
void client_net<Protocol>::arm_timer()
{
    timer_armed = true;
    timer_.expires_after(tick);
    // The handler owns a reference, so the object outlives the wait. The timer fires once per
    // arming, and handle_timer arms it again only when the client goes on.
    auto self = shared_as<client_net>();
    timer_.async_wait(this->context().in_run([self](const error_code& ec) { self->handle_timer(ec); }));
}

template <class Protocol>
void client_net<Protocol>::handle_timer(const error_code& ec)
{
    timer_armed = false;
    // A wait cancelled after running_ was cleared ends quietly; on a client still running, an
    // error or a closed socket becomes a stop.
    if (ec || !live()) {
        if (running_)
            stop_for("<handle_timer> err", ec);
        return;
    }
    const auto step = static_cast<std::uint32_t>(tick.count());
    if (!read_paused_)
        recv_elapsed += step;
    heartbeat_elapsed += step;
    const client_status s = status();
    if (s == client_status::success || s == client_status::send_ready) {
        // The limit itself is still allowed: with 1000 ms ticks and a limit of 25000, 25 silent
        // ticks pass and the 26th stops the client.
        if (recv_elapsed > recv_timeout) {
            stop_for("recv_time_out", error_code());
            return;
        }
        // A beat falls only on ticks where the elapsed time is an exact multiple of the interval.
        // With 1000 ms ticks, 10000 beats at every tenth tick, while 2500 would beat only every
        // 5000 ms.
        if (heartbeat_interval != 0 && heartbeat_elapsed % heartbeat_interval == 0) {
            buffer beat;
            if (packer_heart_beat(beat) != 0) {
                stop_for("packer_heart_beat error", error_code());
                return;
            }
            if (!beat.empty())
                send_in_loop(std::move(beat));
            // Queuing the beat can itself stop the client, for example on a full send queue, and
            // the timer must not be armed again after that.
            if (!running_)
                return;
        }
    } else if (recv_elapsed > conn_timeout) {
        // Until the status reaches success or send_ready, the receive counter serves as the
        // connect clock.
        stop_for("conn_time_out", error_code());
        return;
    }
    arm_timer();
}

// ---- receiving ----

template <class Protocol>
int client_net<Protocol>::make_read_room()
{
    if (recv_buffer.writeable_bytes() >= min_read_room)
        return vq_p2p_success;
    // Only unread bytes count. With the default limit of 33554432 and a growth of 131072, growing
    // is refused once more than 33423360 bytes are unread.
    if (recv_buffer.readable_bytes() + read_grow > recv_buffer_limit)
        return vq_p2p_alloc_error;
    return recv_buffer.ensure_writeable_bytes(read_grow);
}

// The first entry of a session: success reported, then the derived session's first message.
template <class Protocol>
void client_net<Protocol>::first_entry()
{
    coro_state = 1;
    // The status hook may refuse the session or stop the client, and then no first message may be
    // built.
    if (process_net_status(client_status::success) != 0 || !running_)
        return;
    buffer first;
    const int ret = packer(first);
    if (ret != 0) {
        // A stream passes the packer's own code on to the stop, a datagram client passes 0.
        stop_for("buffer <packer> err", error_code(), kStream ? ret : 0);
        return;
    }
    if (!first.empty())
        send_in_loop(std::move(first));
}

// ---- sending ----

template <class Protocol>
void client_net<Protocol>::send_in_loop(buffer&& buf)
{
    const client_status s = status();
    if (!running_ || (s != client_status::success && s != client_status::send_ready) || buf.empty())
        return;
    // The bytes are reserved before the frame is queued, and handle_send releases them once the
    // frame is written, so the budget covers the frame on the wire too.
    if (send_budget_.reserve(buf.readable_bytes()) != vq_p2p_success) {
        stop_for("send queue full", error_code(), vq_p2p_alloc_error);
        return;
    }
    if constexpr (kStream) {
        // The frame being written and a frame with a text to log stay whole.
        const bool last_open = !(write_pending && send_buf_.size() == 1) && buf.desc().empty() && !send_buf_.empty() &&
                               send_buf_.back().desc().empty();
        queued_memory_ += vq_p2p::push_joined(send_buf_, std::move(buf), last_open);
    } else {
        // Each datagram keeps its own buffer, since joining two would merge them into one message.
        queued_memory_ += vq_p2p::held_memory(buf);
        send_buf_.push_back(std::move(buf));
    }
    // The -1 says that no write has finished, so handle_send removes nothing and just starts the
    // front frame.
    if (!write_pending)
        handle_send(error_code(), -1);
}

template <class Protocol>
void client_net<Protocol>::handle_send(const error_code& ec, std::int64_t n)
{
    // Cleared first, so that a frame queued by the hook below can start its write at once.
    write_pending = false;
    if (ec || !live()) {
        if (running_)
            stop_for("<handle_send> err", ec);
        return;
    }
    if (send_buf_.empty())
        return;
    if (n != -1) {
        buffer& done = send_buf_.front();
        send_budget_.release(done.readable_bytes());
        // The min keeps this unsigned count from wrapping below zero should the buffer now hold
        // more memory than was counted for it.
        queued_memory_ -= std::min(queued_memory_, vq_p2p::held_memory(done));
        if constexpr (kStream) {
            if (!done.desc().empty())
                write_log(spdlog::level::info, "[{}] async_write:{}", done.desc());
        }
        // Removed before the hook runs, so a write started from the hook takes the next frame and
        // not the one just sent. The reference to the front frame is invalid from here on.
        send_buf_.pop_front();
        // The hook may queue more (a resumed reader): a write it started goes on alone.
        on_write_done();
        if (!live() || write_pending)
            return;
        if (send_buf_.empty())
            return;
    }
    write_pending = true;
    write_front();
}

// The template bodies above are visible only in this file, so both transports are instantiated
// here for the rest of the program to link against.
template class client_net<tcp>;
template class client_net<udp>;

} // namespace vq_p2p_v1
