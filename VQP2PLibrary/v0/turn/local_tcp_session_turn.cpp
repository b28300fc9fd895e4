#include "v0/turn/local_tcp_session_turn.h"

#include "v0/common/io_service_pool.h"
#include "v0/common/traced_post.h"
#include "v0/session/caller_code.h"
#include "v0/session/local_app_bytes.h"
#include "v0/turn/client_manager_turn.h"

namespace vq_p2p {

template <class... Args>
void local_tcp_session_turn::log(spdlog::level::level_enum level, fmt::format_string<Args...> format,
                                 Args&&... args) const
{
    log_object(level, this, id_, type_, format, std::forward<Args>(args)...);
}

local_tcp_session_turn::local_tcp_session_turn(const std::string& id, std::shared_ptr<client_manager_iot> iot_manager,
                                               const std::string& protocol)
    : tcp_client(io_service_pool::instance().get_io_service()),
      protocol_(protocol),
      iot_manager_(std::move(iot_manager)),
      ready_timer_(io_service_.context())
{
    id_ = id;
    type_ = "loc_turn";
    no_read_timeout_ = true;
    log(spdlog::level::info, "<local_tcp_session_turn> create");
}

local_tcp_session_turn::~local_tcp_session_turn()
{
    log(spdlog::level::info, "<local_tcp_session_turn> destroy");
}

void local_tcp_session_turn::stop(unsigned int reason)
{
    log(spdlog::level::info, "<local_tcp_session_turn> stop {}", caller_code_name(reason));
    // The relay ended (a device that answers and closes): what it delivered is written to
    // the application first, and the connection closes once that is done (or the
    // application left).
    if (reason == CALL_BY_TURN_ERROR) {
        std::weak_ptr<tcp_client> weak = shared_from_this();
        if (wait_send_drained(1, [weak] {
                if (auto self = weak.lock())
                    self->stop();
            }))
            return;
    }
    tcp_client::stop();
}

void local_tcp_session_turn::start_by_turn_sess()
{
    post_traced(io_service_, "start_by_turn_sess", __LINE__, shared_from_this(),
                [this] { process_connect_status(net_connected); });
}

void local_tcp_session_turn::trigger_send_local_session_frame_data()
{
    post_traced(io_service_, "trigger_send_local_session_frame_data", __LINE__, shared_from_this(), [this] {
        // A relay that becomes ready after the application left finds nothing to start.
        if (stopped_ || !socket_.is_open())
            return;
        process_connect_status(net_send_ready);
        if (hand_over() != 0) {
            tcp_client::safe_call_stop(
                "<trigger_send_local_session_frame_data> send_from_outside failed <safe_call_stop>");
            return;
        }
        // Reading paused on a full queue before the relay was ready goes on, unless the
        // relay's queue is full already (hand_over paused it again).
        if (!relay_blocked_)
            resume_reading();
    });
}

int local_tcp_session_turn::hand_over()
{
    if (send_queue_.empty() || !manager_)
        return 0;
    const int ret = manager_->send_from_outside(send_queue_);
    if (ret != 0)
        return ret;
    send_queue_bytes_ = 0;
    auto weak = std::weak_ptr<local_tcp_session_turn>(std::static_pointer_cast<local_tcp_session_turn>(shared_from_this()));
    relay_blocked_ = manager_->wait_relay_drained(kRelayFlowMark, [weak] {
        if (auto self = weak.lock())
            self->on_relay_drained();
    });
    if (relay_blocked_)
        pause_reading();
    return 0;
}

void local_tcp_session_turn::on_relay_drained()
{
    post_traced(io_service_, "on_relay_drained", __LINE__, shared_from_this(), [this] {
        relay_blocked_ = false;
        resume_reading();
    });
}

int local_tcp_session_turn::packer(buffer&)
{
    return 0;
}

int local_tcp_session_turn::packer_heart_beat(buffer&)
{
    return 0;
}

void local_tcp_session_turn::sub_clear_all()
{
    closed_notified_ = false;
    // Nothing read from this connection may reach a later one.
    send_queue_.clear();
    send_queue_bytes_ = 0;
    relay_blocked_ = false;
}

int local_tcp_session_turn::unpacker(buffer& buf)
{
    std::optional<buffer> data;
    int result = 0;
    if (!take_local_app_bytes(buf, head_checked_, data, result,
                              [this](const std::string& text) { log(spdlog::level::info, "dbg_msg:{}", text); }))
        return result;
    if (data) {
        send_queue_bytes_ += data->readable_bytes();
        send_queue_.push_back(std::move(*data));
    }
    if (status() == net_send_ready)
        return hand_over();
    // Until the relay is ready the bytes wait here, about kRelayFlowMark at most.
    if (send_queue_bytes_ >= kRelayFlowMark)
        pause_reading();
    return 0;
}

int local_tcp_session_turn::handle_connect_status(connect_status status)
{
    switch (status) {
    case net_accepted:
    case net_connected: {
        auto self = std::static_pointer_cast<local_tcp_session_turn>(shared_from_this());
        manager_ = std::make_shared<client_manager_turn>(id_, iot_manager_, protocol_, self);
        manager_->second = manager_second;
        manager_->start();
        ready_timer_armed_ = true;
        ready_timer_.expires_after(relay_ready_deadline);
        ready_timer_.async_wait([this, self](const boost::system::error_code&) {
            trace_scope scope("local_tcp_session_turn::on_ready_deadline", __LINE__, this);
            on_ready_deadline();
        });
        return 0;
    }
    case net_uninitialized:
    case net_resolveing:
    case net_connecting:
    case net_handshaking:
        return 0;
    case net_send_ready:
        if (ready_timer_armed_)
            ready_timer_.cancel();
        return 0;
    default:
        if (ready_timer_armed_)
            ready_timer_.cancel();
        if (!closed_notified_) {
            closed_notified_ = true;
            if (manager_)
                manager_->stop(CALL_BY_LOCAL_ERROR);
        }
        return 0;
    }
}

void local_tcp_session_turn::on_ready_deadline()
{
    ready_timer_armed_ = false;
    if (stopped_ || status() == net_send_ready || status() == net_closed ||
        ready_timer_.expiry() > std::chrono::steady_clock::now())
        return;
    log(spdlog::level::err, "<local_tcp_session_turn> the relay is not ready in time");
    stop_in_loop("relay not ready in time");
}

} // namespace vq_p2p
