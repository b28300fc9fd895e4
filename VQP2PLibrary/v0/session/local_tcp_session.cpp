#include "v0/session/local_tcp_session.h"

#include <algorithm>

#include "core/common/peer_acknowledged.h"
#include "v0/common/io_service_pool.h"
#include "v0/common/traced_post.h"
#include "v0/session/local_app_bytes.h"

namespace vq_p2p {

namespace {

// The looks at the device's silence: about ten per limit, at most a second apart.
constexpr std::chrono::milliseconds kQuietLookLongest{1000};
constexpr std::chrono::milliseconds kQuietLookShortest{10};
// While only the kernel holds bytes of a drain, the wait between looks at the
// application's acknowledgement doubles from kPeerAckPoll up to this.
constexpr std::chrono::milliseconds kDrainLookLongest{250};

std::chrono::milliseconds as_ms(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

} // namespace

local_tcp_session::local_tcp_session(const std::string& id, const char* type)
    : tcp_client(io_service_pool::instance().get_io_service()), quiet_timer_(io_service_.context()),
      drain_timer_(io_service_.context()), opening_timer_(io_service_.context())
{
    id_ = id;
    type_ = type;
    no_read_timeout_ = true;
}

void local_tcp_session::trigger_send_local_session_frame_data()
{
    post_traced(io_service_, "trigger_send_local_session_frame_data", __LINE__, shared_from_this(), [this] {
        // A path that becomes ready after the application left finds nothing to start.
        if (stopped_ || !socket_.is_open())
            return;
        process_connect_status(net_send_ready);
        if (hand_over() != 0) {
            tcp_client::safe_call_stop(
                "<trigger_send_local_session_frame_data> send_from_outside failed <safe_call_stop>");
            return;
        }
        on_handed_over();
    });
}

bool local_tcp_session::hold_device(std::uint64_t mark, std::function<void()> wake)
{
    device_holds_.fetch_add(1);
    // The wake runs once, on the io thread, while the session lives (wait_send_drained).
    auto release = [this, wake = std::move(wake)] {
        device_holds_.fetch_sub(1);
        wake();
    };
    if (wait_send_drained(mark, std::move(release)))
        return true;
    device_holds_.fetch_sub(1);
    return false;
}

std::optional<std::chrono::steady_clock::time_point> local_tcp_session::unanswered_end_since() const
{
    const auto at = app_end_at_.load();
    if (at == 0 || device_bytes_.load() != app_end_mark_.load() || queued_bytes() != 0)
        return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at));
}

void local_tcp_session::drain_then_stop(std::string reason)
{
    auto self = std::static_pointer_cast<local_tcp_session>(shared_from_this());
    post_traced(io_service_, "drain_then_stop", __LINE__, self, [self, reason = std::move(reason)]() mutable {
        if (self->stopped_ || self->draining_)
            return;
        self->draining_ = true;
        self->drain_reason_ = std::move(reason);
        self->drain_since_ = std::chrono::steady_clock::now();
        self->drain_look_ = kPeerAckPoll;
        self->look_at_drain();
    });
}

void local_tcp_session::look_at_drain()
{
    if (stopped_ || !draining_)
        return;
    note_peer_progress();
    const bool queued = !send_buffer_.empty();
    if (!queued && unacknowledged_bytes(socket_) == 0) {
        stop_in_loop(drain_reason_.c_str());
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto still = now - std::max(last_byte(), drain_since_);
    // A reader the kernel will not show may be taking what waits for it, however slowly:
    // its bytes are kept for as long as they wait (the stop of the mapping ends the wait).
    const bool unseen = waits_for_unseen_reader();
    if (still >= delay_stop_limit && !unseen) {
        log(spdlog::level::warn, "<drain> the application took no byte for {} ms, {} bytes not delivered, close",
            as_ms(still).count(), queued_bytes() + unacknowledged_bytes(socket_));
        stop_in_loop(drain_reason_.c_str());
        return;
    }
    std::chrono::steady_clock::duration next = still < delay_stop_limit ? delay_stop_limit - still : delay_stop_limit;
    auto self = std::static_pointer_cast<local_tcp_session>(shared_from_this());
    if (queued) {
        // Looked at again when the queue is empty, or when the application has taken
        // nothing for the limit.
        if (!drain_wake_kept_) {
            drain_wake_kept_ = true;
            const auto wake = [self] {
                post_traced(self->io_service_, "drain_queue_empty", __LINE__, self, [self] {
                    self->drain_wake_kept_ = false;
                    self->look_at_drain();
                });
            };
            if (!wait_send_drained(1, wake))
                wake();
        }
    } else {
        next = std::min<std::chrono::steady_clock::duration>(next, drain_look_);
        drain_look_ = std::min(drain_look_ * 2, kDrainLookLongest);
    }
    drain_timer_.expires_after(next);
    drain_timer_.async_wait(io_service_.in_run([self](const boost::system::error_code& ec) {
        if (ec)
            return;
        trace_scope scope("local_tcp_session::look_at_drain", __LINE__, self.get());
        self->look_at_drain();
    }));
}

int local_tcp_session::packer(buffer&)
{
    return 0;
}

int local_tcp_session::packer_heart_beat(buffer&)
{
    return 0;
}

int local_tcp_session::unpacker(buffer& buf)
{
    // The application's latest bytes: a device byte from now on answers them, however late
    // the end of stream behind them is read (reading pauses while a path is held back).
    device_bytes_at_app_read_ = device_bytes_.load();
    if (path_ended_.load()) {
        // No path takes these bytes: kept, they would only fill memory until the close. They
        // are read and dropped rather than left in the socket, whose close would then reset
        // the connection and lose what the application has not read yet.
        buf.update_read_index(buf.readable_bytes());
        return 0;
    }
    std::optional<buffer> data;
    int result = 0;
    if (!take_local_app_bytes(buf, head_checked_, data, result, [this](const std::string& text) {
            log(spdlog::level::info, "{}dbg_msg:{}", request_log_prefix_, text);
        }))
        return result;
    if (opening_timer_armed_) {
        opening_timer_armed_ = false;
        opening_timer_.cancel();
    }
    return take_app_bytes(std::move(data));
}

void local_tcp_session::arm_opening_limit()
{
    if (opening_timer_armed_ || head_checked_)
        return;
    opening_timer_armed_ = true;
    opening_timer_.expires_after(opening_limit);
    auto self = shared_from_this();
    opening_timer_.async_wait(io_service_.in_run([this, self](const boost::system::error_code& ec) {
        trace_scope scope("local_tcp_session::on_opening_limit", __LINE__, this);
        if (!ec)
            on_opening_limit();
    }));
}

bool local_tcp_session::keeps_after_peer_end()
{
    if (!head_checked_ || stopped_)
        return false;
    // The path has ended already: its drain ends the connection.
    if (path_ended_.load())
        return true;
    log(spdlog::level::info, "<keeps_after_peer_end> application sending ended, waits for the device");
    app_end_mark_ = device_bytes_at_app_read_;
    app_end_at_ = std::chrono::steady_clock::now().time_since_epoch().count();
    arm_app_end_quiet();
    return true;
}

void local_tcp_session::arm_app_end_quiet()
{
    quiet_mark_ = device_bytes_.load();
    quiet_silence_ = {};
    quiet_last_look_ = std::chrono::steady_clock::now();
    wait_quiet();
}

void local_tcp_session::wait_quiet()
{
    quiet_timer_.expires_after(std::clamp(app_end_quiet_limit / 10, kQuietLookShortest, kQuietLookLongest));
    auto self = std::static_pointer_cast<local_tcp_session>(shared_from_this());
    quiet_timer_.async_wait(io_service_.in_run([self](const boost::system::error_code& ec) {
        if (ec || self->stopped_ || self->draining_)
            return;
        trace_scope scope("local_tcp_session::on_quiet_look", __LINE__, self.get());
        self->on_quiet_look();
    }));
}

bool local_tcp_session::device_silence_counts() const
{
    return status() == net_send_ready && !path_ended_.load() && app_bytes_handed() && device_holds_.load() == 0;
}

void local_tcp_session::on_quiet_look()
{
    const auto now = std::chrono::steady_clock::now();
    const auto since = now - quiet_last_look_;
    quiet_last_look_ = now;
    const std::uint64_t bytes = device_bytes_.load();
    if (bytes != quiet_mark_) {
        quiet_mark_ = bytes;
        quiet_silence_ = {};
    } else if (device_silence_counts()) {
        quiet_silence_ += since;
    }
    if (quiet_silence_ < app_end_quiet_limit) {
        wait_quiet();
        return;
    }
    log(spdlog::level::info, "<app_end_quiet> nothing from the device for {} ms after the application's end, close",
        as_ms(quiet_silence_).count());
    drain_then_stop("application ended and the device is quiet");
}

void local_tcp_session::on_opening_limit()
{
    if (!opening_timer_armed_ || head_checked_ || stopped_)
        return;
    opening_timer_armed_ = false;
    log(spdlog::level::warn, "<opening_limit> opening bytes not complete within {} ms, {} bytes read, close",
        opening_limit.count(), recv_buffer_.readable_bytes());
    stop_in_loop("opening bytes not complete in time");
}

int local_tcp_session::handle_connect_status(connect_status status)
{
    switch (connect_stage_of(status)) {
    case connect_stage::setting_up:
        return 0;
    case connect_stage::up:
        arm_opening_limit();
        return on_connection_up();
    case connect_stage::path_ready:
        on_path_ready();
        return 0;
    case connect_stage::ended:
        break;
    }
    if (opening_timer_armed_) {
        opening_timer_armed_ = false;
        opening_timer_.cancel();
    }
    quiet_timer_.cancel();
    drain_timer_.cancel();
    draining_ = false;
    app_end_at_ = 0;
    on_connection_ended();
    return 0;
}

} // namespace vq_p2p
