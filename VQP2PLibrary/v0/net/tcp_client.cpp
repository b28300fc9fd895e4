/*
 * Runs one TCP connection, plain or TLS, as a chain of completion handlers on the io thread. A
 * start leads through resolving, connecting and an optional handshake, or straight to the session
 * for a client that is not active, and from there each finished read starts the next one. Writes
 * form a second chain that works through the send queue and counts bytes as they move. Callers
 * that find the queue or the shared budget full leave a wake, which runs when room returns or the
 * run is cleared. The pending flags tell which operations still use the socket or the TLS stream.
 */
#include "v0/net/tcp_client.h"

#include <algorithm>
#include <iterator>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include "core/common/peer_acknowledged.h"
#include "core/common/peer_reading.h"
#include "core/common/tls_trust.h"
#include "v0/common/ssl_context_manager.h"
#include "v0/common/traced_post.h"
#include "v0/net/client_log.h"
#include "v0/net/socket_paths.h"

namespace vq_p2p {

namespace {

// Writable bytes below which read_next makes room before it starts a read.
constexpr std::uint64_t kReadRoomLow = 65536;

} // namespace

tcp_client::tcp_client(io_service& service) : socket_client(service) {}

tcp_client::~tcp_client() = default;

// Values under 1000 ms change nothing, and the rest is cut to whole seconds, so 2500 sets all four
// timeouts to 2.
void tcp_client::set_all_timeout(std::uint32_t ms)
{
    if (ms < 1000)
        return;
    const std::uint32_t s = ms / 1000;
    start_timeout_ = connect_timeout_ = read_timeout_ = heart_beat_timeout_ = s;
}

// Zero leaves a timeout as it is. Other values become whole seconds with a minimum of one: 300
// gives 1 and 2500 gives 2.
void tcp_client::set_timeout(std::uint32_t connect_ms, std::uint32_t heart_beat_ms, std::uint32_t read_ms)
{
    auto apply = [](std::uint32_t value, std::uint32_t& seconds) {
        // The product is taken in 64 bits because a large number of seconds times 1000 would
        // overflow 32.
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

// ---- io thread ----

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
    // An active client has to connect first. Otherwise the socket is taken as already connected,
    // so TLS enters at handle_connect with an empty error and a plain socket goes directly to the
    // session.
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
    // Without a host string there is nothing to look up, and the stored endpoint is used directly.
    if (ip_.empty()) {
        connect_endpoint();
        return;
    }
    socket_paths::client_resolve(*this, [this](const tcp::resolver::results_type& results) { on_resolve(results); });
}

void tcp_client::on_resolve(const tcp::resolver::results_type& results)
{
    if (!begin_connect())
        return;
    auto self = shared_from_this();
    boost::asio::async_connect(socket_, results,
                               io_service_.in_run([this, self](const error_code& e, const tcp::endpoint&) {
                                   handle_connect(e, net_connect_err);
                               }));
}

void tcp_client::connect_endpoint()
{
    if (endpoint_.port() == 0) {
        log(spdlog::level::err, "<resolve> the endpoint has no port");
        handle_error(error_code(), "resolve error", net_resolve_err);
        return;
    }
    if (!begin_connect())
        return;
    error_code ec;
    if (!socket_.is_open())
        socket_.open(endpoint_.protocol(), ec);
    auto self = shared_from_this();
    if (ec) {
        // The failure is posted, not handled here, so it arrives like a failed async_connect,
        // after this function has returned.
        io_service_.post([this, self, ec] { handle_connect(ec, net_connect_err); });
        return;
    }
    socket_.async_connect(
        endpoint_, io_service_.in_run([this, self](const error_code& e) { handle_connect(e, net_connect_err); }));
}

// Common to both connect paths. The status callback can refuse the connection or a stop can come
// during it, hence the check before anything is set up; on false no connect may be started.
bool tcp_client::begin_connect()
{
    start_async_timer(connect_timeout_);
    if (process_connect_status(net_connecting) != 0 || stopped_)
        return false;
    if (ssl_wanted_)
        prepare_ssl_stream();
    // Stays set until handle_connect runs, marking that a handler is still to come.
    resolve_pending_ = true;
    return true;
}

void tcp_client::prepare_ssl_stream()
{
    // A fresh context and stream for every connection: a TLS session cannot be reused
    // after its socket was closed.
    ssl_stream_.reset();
    ssl_ctx_ = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    // The name used for the TLS setup is the host string, or the endpoint's address as text when
    // there is none.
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
    // A stop or close can happen after the connect succeeded but before this handler ran, so
    // success on a closed socket is treated as an aborted operation.
    if (stopped_ || !socket_.is_open()) {
        handle_error(boost::asio::error::operation_aborted, "connect error", status);
        return;
    }
    {
        error_code e;
        const tcp::endpoint local = socket_.local_endpoint(e);
        // local_addr() reads this string under the same mutex, so it can be called from other
        // threads. If the endpoint cannot be read, the string becomes empty.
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
    // The handshake reads through the TLS stream, so it counts as a pending read and
    // release_idle_stream leaves the stream alone meanwhile.
    read_pending_ = true;
    auto self = shared_from_this();
    ssl_stream_->async_handshake(
        active_ ? boost::asio::ssl::stream_base::client : boost::asio::ssl::stream_base::server,
        io_service_.in_run([this, self](const error_code& e) { start_session(e, std::nullopt, net_handshake_err); }));
}

// ---- the session ----

void tcp_client::start_session(const error_code& ec, std::optional<std::size_t> count, connect_status status)
{
    // The peer closed its sending side, but the connection is kept for what remains to be sent. No
    // new read is started, since it would only report the end again.
    if (count && ec == boost::asio::error::eof && !ssl_stream_ && keeps_after_peer_end()) {
        read_pending_ = false;
        recv_wait_ = 0;
        return;
    }
    if (!socket_paths::client_session_step(*this, ec, count, status))
        return;
    if (coroutine_state_ == 0) {
        if (!socket_paths::client_session_opens(*this))
            return;
        if (active_ && !socket_paths::client_send_first(*this))
            return;
        socket_paths::client_supervise(*this);
        read_next();
        return;
    }
    if (coroutine_state_ != 1 || !count) {
        coroutine_state_ = 2;
        return;
    }
    // Any finished read shows that the peer is alive, whatever the unpacker makes of the bytes.
    unanswered_heart_beats_ = 0;
    if (*count > 0)
        note_byte_moved();
    // The read wrote directly into the buffer's free space, so the index has to move before the
    // unpacker can see the new bytes.
    recv_buffer_.update_write_index(*count);
    if (unpacker(recv_buffer_) != 0) {
        coroutine_state_ = 2;
        handle_error(error_code(), "unpacker error", net_unpacker_err);
        return;
    }
    // Bytes already received have been unpacked; a pause holds back only the next read. The parked
    // flag tells resume_reading that it must start that read itself.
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
    // Not parked means the read chain has not stopped at the pause, so starting a read here could
    // put two on the socket at once.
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

std::uint64_t tcp_client::marked_bytes() const
{
    // The memory the queue holds, or the bytes handed over and not yet queued when they
    // are more.
    return std::max(queued_memory_.load(), send_budget_.bytes());
}

// Returns false when there is room and the wake is dropped, true when the wake has been kept for
// later. With a mark of 1000, a count of 1000 waits and 999 does not.
bool tcp_client::wait_send_drained(std::uint64_t mark, std::function<void()> wake)
{
    // The writer lowers the count before it takes this lock, so a wake registered here
    // is either seen by the writer's next look or not needed.
    std::lock_guard<std::mutex> lock(drain_mutex_);
    const bool own = marked_bytes() >= mark;
    const bool shared = send_budget_.shared_full();
    if (!own && !shared)
        return false;
    if (!shared) {
        drain_waiters_.push_back(drain_waiter{mark, std::move(wake)});
        return true;
    }
    // The queue and the mapping's budget may drain in either order, a stop may come first:
    // the wake runs once, for whichever of them comes first. A reader woken by its own
    // queue while the mapping is still full looks again and pauses again.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    std::function<void()> run = [ran, wake = std::move(wake)] {
        // The exchange lets only the first of the two routes through, even if they arrive on
        // different threads.
        if (!ran->exchange(true))
            wake();
    };
    // Kept with the queue's waiters (with a mark of 0, when only the mapping was full, it
    // runs there only at the stop) so that a stop still wakes it.
    drain_waiters_.push_back(drain_waiter{own ? mark : 0, run, ran});
    wait_mapping_drained(std::move(run));
    return true;
}

void tcp_client::wait_mapping_drained(std::function<void()> wake)
{
    // A weak pointer, so that waiting for the budget does not keep a finished client alive.
    std::weak_ptr<tcp_client> weak = weak_from_this();
    auto on_io_thread = [weak, wake] {
        auto self = weak.lock();
        if (!self)
            return;
        post_traced(self->io_service_, "mapping_drained", __LINE__, self, [self, wake] {
            wake();
            // Its entry among the queue's waiters goes too.
            self->wake_drain_waiters(false);
        });
    };
    // When no wait was registered the wake is due now, but it still goes through the post: the
    // caller holds drain_mutex_, and wake_drain_waiters takes it again.
    if (!send_budget_.wait_shared(on_io_thread))
        on_io_thread();
}

void tcp_client::wake_drain_waiters(bool all)
{
    std::vector<drain_waiter> due;
    {
        std::lock_guard<std::mutex> lock(drain_mutex_);
        if (drain_waiters_.empty())
            return;
        const std::uint64_t now = marked_bytes();
        // Entries whose wake already ran for the mapping's budget leave without running.
        drain_waiters_.erase(std::remove_if(drain_waiters_.begin(), drain_waiters_.end(),
                                            [](const drain_waiter& w) { return w.ran && w.ran->load(); }),
                             drain_waiters_.end());
        // Entries still at or above their mark move to the front and stay. At a count of 500, a
        // mark of 400 stays and a mark of 800 is due; with all set, everything is due.
        auto keep = std::partition(drain_waiters_.begin(), drain_waiters_.end(),
                                   [&](const drain_waiter& w) { return !all && now >= w.mark; });
        std::move(keep, drain_waiters_.end(), std::back_inserter(due));
        drain_waiters_.erase(keep, drain_waiters_.end());
    }
    // Run outside the lock, because a wake may look at the queue again and register through
    // wait_send_drained, which takes the same mutex.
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
        // The buffer grows only while the unread bytes plus the new room fit the limit; beyond it
        // the connection fails, so a message that never completes cannot take memory without end.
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
    auto done =
        io_service_.in_run([this, self](const error_code& e, std::size_t n) { start_session(e, n, net_recv_err); });
    if (ssl_stream_)
        ssl_stream_->async_read_some(room, done);
    else
        socket_.async_read_some(room, done);
}

// ---- writing ----

void tcp_client::count_written(std::size_t so_far)
{
    if (so_far <= write_counted_)
        return;
    written_total_ += so_far - write_counted_;
    write_counted_ = so_far;
    note_byte_moved();
}

// Called without a count to begin writing and with one after each finished buffer. The count is
// settled before the reset, as the next buffer starts again from zero.
void tcp_client::handle_send(const error_code& ec, std::optional<std::size_t> count)
{
    if (count)
        count_written(*count);
    write_counted_ = 0;
    if (!socket_paths::client_sent(*this, ec, count, [this] { wake_drain_waiters(false); }))
        return;
    write_pending_ = true;
    // The write uses this buffer's memory in place, so the front entry must stay queued and
    // unchanged until the handler runs.
    buffer& front = send_buffer_.front();
    auto self = shared_from_this();
    auto bytes = boost::asio::buffer(front.read_begin(), front.readable_bytes());
    // Each part of the buffer the kernel takes is a byte moved: a buffer written to a slow
    // reader takes long as a whole while its bytes move all along.
    auto each_part = [this](const error_code& e, std::size_t so_far) {
        count_written(so_far);
        // Keeps the usual rule of writing until all is sent or an error occurs; the condition is
        // used only to observe progress.
        return boost::asio::transfer_all()(e, so_far);
    };
    auto done = io_service_.in_run([this, self](const error_code& e, std::size_t n) { handle_send(e, n); });
    if (ssl_stream_)
        boost::asio::async_write(*ssl_stream_, bytes, each_part, done);
    else
        boost::asio::async_write(socket_, bytes, each_part, done);
}

void tcp_client::note_peer_progress()
{
    // Nothing to learn when the peer has taken all that was written. TLS is left out: its records
    // make the socket's byte count differ from written_total_.
    if (ssl_stream_ || written_total_ == peer_taken_ || !socket_.is_open())
        return;
    const reader_progress progress = progress_of_reader(socket_, written_total_);
    if (progress.first_refusal)
        log(spdlog::level::warn, "<peer_progress> {}", kPeerLookupRefusedLine);
    reader_unseen_ = !progress.taken;
    // A reader that cannot be seen shows only its window: what it acknowledged moved.
    const bool moved = progress.taken ? *progress.taken > peer_taken_ : progress.acked > peer_acked_;
    // Both marks only rise, so a lower later reading cannot make the same bytes count as progress
    // twice.
    if (progress.taken)
        peer_taken_ = std::max(peer_taken_, *progress.taken);
    peer_acked_ = std::max(peer_acked_, progress.acked);
    if (moved)
        note_byte_moved();
}

bool tcp_client::waits_for_unseen_reader()
{
    // Bytes may be outstanding in two places: still in the send queue, or handed to the kernel and
    // not yet acknowledged.
    return reader_unseen_ && socket_.is_open() && (!send_buffer_.empty() || unacknowledged_bytes(socket_) > 0);
}

// ---- failure and stop ----

void tcp_client::release_idle_stream()
{
    // An unfinished read or write still refers to the stream, so it is destroyed only once both
    // flags are clear.
    if (!read_pending_ && !write_pending_ && ssl_stream_)
        ssl_stream_.reset();
}

void tcp_client::base_clear_all()
{
    clear_run_state();
    // A reader held back by this queue must not wait for a writer that has stopped.
    wake_drain_waiters(true);
    read_paused_ = false;
    read_parked_ = false;
    // These totals belong to one connection; left over, they would distort the comparison of
    // written and taken bytes on the next.
    written_total_ = 0;
    write_counted_ = 0;
    peer_taken_ = 0;
    peer_acked_ = 0;
    reader_unseen_ = false;
}

} // namespace vq_p2p
