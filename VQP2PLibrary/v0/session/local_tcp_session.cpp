#include "v0/session/local_tcp_session.h"

#include "core/common/peer_acknowledged.h"
#include "v0/common/io_service_pool.h"
#include "v0/common/traced_post.h"
#include "v0/session/local_app_bytes.h"

namespace vq_p2p {

local_tcp_session::local_tcp_session(const std::string& id, const char* type)
    : tcp_client(io_service_pool::instance().get_io_service()), quiet_timer_(io_service_.context()),
      opening_timer_(io_service_.context()), ack_timer_(io_service_.context())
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

void local_tcp_session::stop_once_acknowledged(std::string reason)
{
    auto self = std::static_pointer_cast<local_tcp_session>(shared_from_this());
    when_peer_acknowledged(ack_timer_, socket_, std::chrono::steady_clock::now() + ack_wait_limit,
                           [self, reason = std::move(reason)] { self->tcp_client::safe_call_stop(reason); });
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
    arm_app_end_quiet();
    return true;
}

void local_tcp_session::arm_app_end_quiet()
{
    quiet_mark_ = device_bytes_.load();
    quiet_timer_.expires_after(app_end_quiet_limit);
    auto self = std::static_pointer_cast<local_tcp_session>(shared_from_this());
    quiet_timer_.async_wait(io_service_.in_run([self](const boost::system::error_code& ec) {
        if (ec || self->stopped_)
            return;
        trace_scope scope("local_tcp_session::on_app_end_quiet", __LINE__, self.get());
        if (self->device_bytes_.load() != self->quiet_mark_) {
            self->arm_app_end_quiet();
            return;
        }
        self->log(spdlog::level::info, "<app_end_quiet> nothing from the device for {} ms after the application's end, close",
                  self->app_end_quiet_limit.count());
        self->stop_once_acknowledged("application ended and the device is quiet");
    }));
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
    on_connection_ended();
    return 0;
}

} // namespace vq_p2p
