#include "v0/net/tcp_client.h"

#include <algorithm>
#include <iterator>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include "core/common/tls_trust.h"
#include "v0/common/ssl_context_manager.h"
#include "v0/common/traced_post.h"
#include "v0/net/client_log.h"
#include "v0/net/socket_paths.h"

namespace vq_p2p {

namespace {

constexpr std::uint64_t kReadRoomLow = 65536;
constexpr std::uint64_t kReadRoom = 131072;

bool valid_port(int port)
{
    return port >= 1 && port <= 65535;
}

} // namespace

template <class... Args>
void tcp_client::log(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args) const
{
    log_object(level, this, id_, type_, format, std::forward<Args>(args)...);
}

tcp_client::tcp_client(io_service& service)
    : io_service_(service),
      resolver_(service.context()),
      socket_(service.context()),
      async_timer_(service.context()),
      read_write_timer_(service.context())
{
}

tcp_client::~tcp_client() = default;

void tcp_client::set_ip_and_port(const std::string& ip, int port)
{
    ip_ = ip;
    port_ = port;
}

void tcp_client::set_ip_and_port(const tcp::endpoint& endpoint)
{
    endpoint_ = endpoint;
}

void tcp_client::set_all_timeout(std::uint32_t ms)
{
    if (ms < 1000)
        return;
    const std::uint32_t s = ms / 1000;
    start_timeout_ = connect_timeout_ = read_timeout_ = heart_beat_timeout_ = s;
}

void tcp_client::set_timeout(std::uint32_t connect_ms, std::uint32_t heart_beat_ms, std::uint32_t read_ms)
{
    auto apply = [](std::uint32_t value, std::uint32_t& seconds) {
        if (value == 0 || static_cast<std::uint64_t>(value) == static_cast<std::uint64_t>(seconds) * 1000)
            return;
        seconds = std::max<std::uint32_t>(value, 1000) / 1000;
    };
    apply(connect_ms, connect_timeout_);
    apply(heart_beat_ms, heart_beat_timeout_);
    apply(read_ms, read_timeout_);
}

void tcp_client::upgrade_to_ssl(bool)
{
    ssl_wanted_ = true;
}

std::string tcp_client::local_addr() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return local_addr_;
}

// ---- control ----

void tcp_client::start()
{
    log(spdlog::level::info, "<start>");
    post_traced(io_service_, "start", __LINE__, shared_from_this(), [this] { start_in_loop(); });
}

void tcp_client::stop()
{
    socket_paths::client_stop(*this);
}

void tcp_client::stop_sync()
{
    socket_paths::socket_stop_sync(*this);
}

void tcp_client::safe_call_stop(std::string reason)
{
    socket_paths::client_safe_call_stop(*this, std::move(reason));
}

// ---- sending from other threads ----

int tcp_client::send_from_outside(const void* data, std::size_t length)
{
    return socket_paths::client_send_from_outside(*this, data, length);
}

int tcp_client::send_from_outside(buffer&& buf)
{
    return socket_paths::client_send_from_outside(*this, std::move(buf));
}

void tcp_client::log_refused(std::uint64_t n)
{
    socket_paths::client_log_refused(*this, n);
}

void tcp_client::queue_from_outside(std::shared_ptr<buffer> held, std::uint64_t n)
{
    socket_paths::client_queue_from_outside(*this, std::move(held), n);
}

// ---- io thread ----

int tcp_client::send_in_loop(buffer&& buf)
{
    return socket_paths::client_send_in_loop(*this, std::move(buf));
}

int tcp_client::send_in_loop_queue(std::deque<buffer>&& queue)
{
    return socket_paths::client_send_in_loop_queue(*this, std::move(queue));
}

int tcp_client::process_connect_status(connect_status status)
{
    return socket_paths::client_process_connect_status(*this, status);
}

void tcp_client::start_in_loop()
{
    if (running_ || stopped_) {
        log(spdlog::level::err, "<start_in_loop> refused: the client is {}", running_ ? "running" : "stopping");
        return;
    }
    running_ = true;
    closed_reported_ = false;
    start_async_timer(start_timeout_);
    async_timer_pending_ = true;
    wait_async_timer("tcp_client::start_in_loop");
    if (active_) {
        resolve();
        return;
    }
    if (ssl_wanted_) {
        prepare_ssl_stream();
        handle_connect(error_code(), net_connect_err);
        return;
    }
    start_session(error_code(), std::nullopt, net_recv_err);
}

void tcp_client::resolve()
{
    if (ip_.empty()) {
        connect_endpoint();
        return;
    }
    if (process_connect_status(net_resolveing) != 0 || stopped_)
        return;
    if (!valid_port(port_)) {
        log(spdlog::level::err, "<resolve> port {} is outside 1-65535", port_);
        handle_error(error_code(), "resolve error", net_resolve_err);
        return;
    }
    resolve_pending_ = true;
    auto self = shared_from_this();
    resolver_.async_resolve(ip_, std::to_string(port_),
                            [this, self](const error_code& ec, const tcp::resolver::results_type& results) {
                                on_resolve(ec, results);
                            });
}

void tcp_client::on_resolve(const error_code& ec, const tcp::resolver::results_type& results)
{
    resolve_pending_ = false;
    if (ec || results.empty()) {
        handle_error(ec, "resolve error", net_resolve_err);
        return;
    }
    if (stopped_) {
        handle_error(boost::asio::error::operation_aborted, "resolve error", net_resolve_err);
        return;
    }
    start_async_timer(connect_timeout_);
    if (process_connect_status(net_connecting) != 0 || stopped_)
        return;
    if (ssl_wanted_)
        prepare_ssl_stream();
    resolve_pending_ = true;
    auto self = shared_from_this();
    boost::asio::async_connect(socket_, results, [this, self](const error_code& e, const tcp::endpoint&) {
        handle_connect(e, net_connect_err);
    });
}

void tcp_client::connect_endpoint()
{
    if (endpoint_.port() == 0) {
        log(spdlog::level::err, "<resolve> the endpoint has no port");
        handle_error(error_code(), "resolve error", net_resolve_err);
        return;
    }
    start_async_timer(connect_timeout_);
    if (process_connect_status(net_connecting) != 0 || stopped_)
        return;
    if (ssl_wanted_)
        prepare_ssl_stream();
    resolve_pending_ = true;
    error_code ec;
    if (!socket_.is_open())
        socket_.open(endpoint_.protocol(), ec);
    auto self = shared_from_this();
    if (ec) {
        boost::asio::post(io_service_.get_executor(), [this, self, ec] { handle_connect(ec, net_connect_err); });
        return;
    }
    socket_.async_connect(endpoint_, [this, self](const error_code& e) { handle_connect(e, net_connect_err); });
}

void tcp_client::prepare_ssl_stream()
{
    // A fresh context and stream for every connection: a TLS session cannot be reused
    // after its socket was closed.
    ssl_stream_.reset();
    ssl_ctx_ = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    const std::string host = ip_.empty() ? endpoint_.address().to_string() : ip_;
    ssl_context_manager::init_ssl_context(*ssl_ctx_, host);
    ssl_stream_ = std::make_unique<boost::asio::ssl::stream<tcp::socket&>>(socket_, *ssl_ctx_);
    if (active_)
        set_server_name(ssl_stream_->native_handle(), host);
}

void tcp_client::handle_connect(const error_code& ec, connect_status status)
{
    resolve_pending_ = false;
    if (ec) {
        handle_error(ec, "connect error", status);
        return;
    }
    if (stopped_ || !socket_.is_open()) {
        handle_error(boost::asio::error::operation_aborted, "connect error", status);
        return;
    }
    {
        error_code e;
        const tcp::endpoint local = socket_.local_endpoint(e);
        std::lock_guard<std::mutex> lock(mutex_);
        local_addr_ = e ? std::string() : local.address().to_string();
    }
    if (!ssl_stream_) {
        start_session(error_code(), std::nullopt, status);
        return;
    }
    start_async_timer(connect_timeout_);
    if (process_connect_status(net_handshaking) != 0 || stopped_)
        return;
    resolve_pending_ = true;
    read_pending_ = true;
    auto self = shared_from_this();
    ssl_stream_->async_handshake(active_ ? boost::asio::ssl::stream_base::client : boost::asio::ssl::stream_base::server,
                                 [this, self](const error_code& e) {
                                     start_session(e, std::nullopt, net_handshake_err);
                                 });
}

// ---- the session ----

void tcp_client::start_session(const error_code& ec, std::optional<std::size_t> count, connect_status status)
{
    if (!count) {
        resolve_pending_ = false;
        start_async_timer(0);
    }
    read_pending_ = false;
    recv_wait_ = 0;
    if (ec) {
        handle_error(ec, "start session error", status);
        return;
    }
    if (coroutine_state_ == 0) {
        coroutine_state_ = 1;
        supervision_ticks_ = 0;
        socket_open_ = socket_.is_open();
        if (process_connect_status(net_connected) != 0 || stopped_) {
            coroutine_state_ = 2;
            return;
        }
        if (active_) {
            buffer first;
            if (packer(first) != 0) {
                coroutine_state_ = 2;
                handle_error(error_code(), "packer error", net_packer_err);
                return;
            }
            if (!first.empty())
                send_in_loop(std::move(first));
        }
        read_write_timer_.expires_after(seconds(1));
        read_write_timer_pending_ = true;
        wait_read_write_timer(false);
        log(spdlog::level::info, "begin while, stopped:{}, socket_open:{}", stopped_.load(), socket_.is_open());
        read_next();
        return;
    }
    if (coroutine_state_ != 1 || !count) {
        coroutine_state_ = 2;
        return;
    }
    unanswered_heart_beats_ = 0;
    recv_buffer_.update_write_index(*count);
    if (unpacker(recv_buffer_) != 0) {
        coroutine_state_ = 2;
        handle_error(error_code(), "unpacker error", net_unpacker_err);
        return;
    }
    if (read_paused_) {
        read_parked_ = true;
        return;
    }
    read_next();
}

void tcp_client::resume_reading()
{
    if (!read_paused_)
        return;
    read_paused_ = false;
    if (!read_parked_)
        return;
    read_parked_ = false;
    if (coroutine_state_ == 1)
        read_next();
}

void tcp_client::resume_reading_from_outside()
{
    post_traced(io_service_, "resume_reading", __LINE__, shared_from_this(), [this] { resume_reading(); });
}

bool tcp_client::wait_send_drained(std::uint64_t mark, std::function<void()> wake)
{
    // The writer lowers the count before it takes this lock, so a wake registered here
    // is either seen by the writer's next look or not needed.
    std::lock_guard<std::mutex> lock(drain_mutex_);
    if (send_budget_.bytes() < mark)
        return false;
    drain_waiters_.push_back(drain_waiter{mark, std::move(wake)});
    return true;
}

void tcp_client::wake_drain_waiters(bool all)
{
    std::vector<drain_waiter> due;
    {
        std::lock_guard<std::mutex> lock(drain_mutex_);
        if (drain_waiters_.empty())
            return;
        const std::uint64_t now = send_budget_.bytes();
        auto keep = std::partition(drain_waiters_.begin(), drain_waiters_.end(),
                                   [&](const drain_waiter& w) { return !all && now >= w.mark; });
        std::move(keep, drain_waiters_.end(), std::back_inserter(due));
        drain_waiters_.erase(keep, drain_waiters_.end());
    }
    for (drain_waiter& w : due)
        w.wake();
}

void tcp_client::read_next()
{
    if (stopped_ || !socket_.is_open()) {
        log(spdlog::level::info, "end while, stopped:{}, socket_open:{}", stopped_.load(), socket_.is_open());
        coroutine_state_ = 2;
        return;
    }
    if (recv_buffer_.writeable_bytes() < kReadRoomLow) {
        const bool within = recv_buffer_.readable_bytes() + kReadRoom <= recv_buffer_limit_;
        if (!within || recv_buffer_.ensure_writeable_bytes(kReadRoom) != vq_p2p_success) {
            coroutine_state_ = 2;
            handle_error(error_code(), "resize recv buffer error", net_resize_recv_buf_err);
            return;
        }
    }
    read_pending_ = true;
    auto self = shared_from_this();
    auto room = boost::asio::buffer(recv_buffer_.write_begin(), recv_buffer_.writeable_bytes());
    auto done = [this, self](const error_code& e, std::size_t n) { start_session(e, n, net_recv_err); };
    if (ssl_stream_)
        ssl_stream_->async_read_some(room, done);
    else
        socket_.async_read_some(room, done);
}

// ---- timers ----

void tcp_client::start_async_timer(std::uint32_t secs)
{
    socket_paths::client_start_async_timer(*this, secs);
}

void tcp_client::wait_async_timer(const char* trace_name)
{
    socket_paths::client_wait_async_timer(*this, trace_name);
}

void tcp_client::handle_async_timer()
{
    socket_paths::client_handle_async_timer(*this, "tcp_client::handle_async_timer");
}

void tcp_client::wait_read_write_timer(bool traced)
{
    socket_paths::client_wait_read_write_timer(*this, traced, "tcp_client::handle_read_write_timer");
}

void tcp_client::handle_read_write_timer()
{
    socket_paths::client_handle_read_write_timer(*this);
}

// ---- writing ----

void tcp_client::handle_send(const error_code& ec, std::optional<std::size_t> count)
{
    if (!socket_paths::client_sent(*this, ec, count, [this] { wake_drain_waiters(false); }))
        return;
    write_pending_ = true;
    buffer& front = send_buffer_.front();
    auto self = shared_from_this();
    auto bytes = boost::asio::buffer(front.read_begin(), front.readable_bytes());
    auto done = [this, self](const error_code& e, std::size_t n) { handle_send(e, n); };
    if (ssl_stream_)
        boost::asio::async_write(*ssl_stream_, bytes, done);
    else
        boost::asio::async_write(socket_, bytes, done);
}

// ---- failure and stop ----

void tcp_client::handle_error(const error_code& ec, const char* reason, connect_status status)
{
    socket_paths::client_handle_error(*this, ec, reason, status);
}

void tcp_client::close_socket()
{
    socket_paths::client_close_socket(*this);
}

void tcp_client::stop_in_loop(const char* reason)
{
    if (reason)
        log(spdlog::level::info, "<stop_in_loop>, message:{}", reason);
    stopped_ = true;
    connect_status_ = net_closed;
    resolver_.cancel();
    close_socket();
    if (async_timer_pending_)
        async_timer_.cancel();
    if (read_write_timer_pending_)
        read_write_timer_.cancel();
    if (!read_pending_ && !write_pending_ && ssl_stream_)
        ssl_stream_.reset();
    if (resolve_pending_ || read_pending_ || write_pending_ || async_timer_pending_ || read_write_timer_pending_)
        return;
    finish_stop();
}

void tcp_client::finish_stop()
{
    socket_paths::client_finish_stop(*this, [this] { running_ = false; });
}

void tcp_client::base_clear_all()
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
    // A reader held back by this queue must not wait for a writer that has stopped.
    wake_drain_waiters(true);
    read_paused_ = false;
    read_parked_ = false;
}

} // namespace vq_p2p
