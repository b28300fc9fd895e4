#include "v0/punch/local_tcp_session_stun.h"

#include <algorithm>

#include "v0/common/io_service_pool.h"
#include "v0/common/traced_post.h"
#include "v0/punch/client_manager_stun.h"
#include "v0/session/caller_code.h"
#include "v0/session/local_app_bytes.h"
#include "vq_p2p_agent.h"

namespace vq_p2p {

namespace {

// Connection numbers of the punched path's local sessions: 1, 2, ... (wrapping at 2^32).
std::atomic<std::uint32_t>& global_stun_sess_seq()
{
    static std::atomic<std::uint32_t> seq{1};
    return seq;
}

} // namespace

template <class... Args>
void local_tcp_session_stun::log(spdlog::level::level_enum level, fmt::format_string<Args...> format,
                                 Args&&... args) const
{
    log_object(level, this, id_, type_, format, std::forward<Args>(args)...);
}

local_tcp_session_stun::local_tcp_session_stun(const std::string& id, std::shared_ptr<client_manager_stun> manager)
    : tcp_client(io_service_pool::instance().get_io_service()),
      manager_(std::move(manager)),
      conn_id_(global_stun_sess_seq().fetch_add(1))
{
    id_ = id;
    type_ = "loc_stun";
    no_read_timeout_ = true;
    log(spdlog::level::info, "<local_tcp_session_stun> create, conn_id:{}", conn_id_);
}

local_tcp_session_stun::~local_tcp_session_stun()
{
    log(spdlog::level::info, "<local_tcp_session_stun> destroy, conn_id:{}", conn_id_);
}

void local_tcp_session_stun::trigger_send_local_session_frame_data()
{
    post_traced(io_service_, "trigger_send_local_session_frame_data", __LINE__, shared_from_this(), [this] {
        // A channel that opens after the application left finds nothing to start.
        if (stopped_ || !socket_.is_open())
            return;
        process_connect_status(net_send_ready);
        if (hand_over() != 0)
            tcp_client::safe_call_stop(
                "<trigger_send_local_session_frame_data> send_from_outside failed <safe_call_stop>");
    });
}

int local_tcp_session_stun::hand_over()
{
    if (send_queue_.empty() || !manager_)
        return 0;
    return manager_->channel_send_from_outside(send_queue_, conn_id_);
}

void local_tcp_session_stun::pause_if_full()
{
    if (waiting_bytes_.load() <= kFlowHighMark || paused_for_engine_.load())
        return;
    pause_reading();
    paused_for_engine_ = true;
    // The engine may have taken the bytes between the look and the flag.
    if (waiting_bytes_.load() < kFlowLowMark && paused_for_engine_.exchange(false))
        resume_reading();
}

void local_tcp_session_stun::bytes_taken(std::uint64_t bytes)
{
    std::uint64_t now = waiting_bytes_.load();
    std::uint64_t next = 0;
    do {
        next = now - std::min(now, bytes);
    } while (!waiting_bytes_.compare_exchange_weak(now, next));
    if (next < kFlowLowMark && paused_for_engine_.exchange(false))
        resume_reading_from_outside();
}

bool local_tcp_session_stun::wait_app_drained(std::function<void()> wake)
{
    if (queued_bytes() <= kFlowHighMark)
        return false;
    return wait_send_drained(kFlowLowMark, std::move(wake));
}

void local_tcp_session_stun::stop_when_sent(std::string reason)
{
    auto self = std::static_pointer_cast<local_tcp_session_stun>(shared_from_this());
    // A queue of at least one byte wakes once it is empty (or the session stopped).
    if (!wait_send_drained(1, [self, reason] { self->tcp_client::safe_call_stop(reason); }))
        tcp_client::safe_call_stop(std::move(reason));
}

int local_tcp_session_stun::packer(buffer&)
{
    return 0;
}

int local_tcp_session_stun::packer_heart_beat(buffer&)
{
    return 0;
}

void local_tcp_session_stun::sub_clear_all()
{
    closed_notified_ = false;
    // Nothing read from this connection may reach a later one.
    send_queue_.clear();
    waiting_bytes_ = 0;
    paused_for_engine_ = false;
}

int local_tcp_session_stun::unpacker(buffer& buf)
{
    std::optional<buffer> data;
    int result = 0;
    if (!take_local_app_bytes(buf, head_checked_, data, result,
                              [this](const std::string& text) { log(spdlog::level::info, "ptcp_{}, dbg_msg:{}", conn_id_, text); }))
        return result;
    if (data) {
        waiting_bytes_ += data->readable_bytes();
        send_queue_.push_back(std::move(*data));
    }
    if (status() == net_send_ready) {
        const int ret = hand_over();
        if (ret != 0)
            return ret;
    }
    pause_if_full();
    return 0;
}

int local_tcp_session_stun::handle_connect_status(connect_status status)
{
    switch (status) {
    case net_accepted:
    case net_connected: {
        auto self = std::static_pointer_cast<local_tcp_session_stun>(shared_from_this());
        const int ret = manager_ ? manager_->channel_connect_from_outside(std::move(self)) : vq_p2p_fail;
        if (ret != 0) {
            log(spdlog::level::err, "<channel_connect_from_outside> failed, {}", vq_p2p_agent_error_code_message(ret));
            tcp_client::safe_call_stop("<channel_connect_from_outside> failed <safe_call_stop>");
        }
        return ret;
    }
    case net_uninitialized:
    case net_resolveing:
    case net_connecting:
    case net_handshaking:
    case net_send_ready:
        return 0;
    default:
        if (!closed_notified_) {
            closed_notified_ = true;
            if (manager_)
                manager_->channel_close_from_outside(CALL_BY_LOCAL_ERROR, conn_id_);
        }
        return 0;
    }
}

} // namespace vq_p2p
