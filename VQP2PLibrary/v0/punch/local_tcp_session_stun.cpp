/*
 * Couples one local TCP connection to a pseudo-TCP channel and keeps a count of the application's
 * bytes that the channel has not taken yet. take_app_bytes adds to the count, queues the data and
 * hands the queue to the manager once the status allows it; bytes_taken lowers the count as the
 * channel reports progress. Reading stops above the high mark and resumes below the low one, so
 * the connection does not switch at every small change. The count and the pause flag are atomic
 * because calls from other threads use them too.
 */
#include "v0/punch/local_tcp_session_stun.h"

#include <algorithm>

#include "core/common/queue_memory.h"
#include "v0/common/traced_post.h"
#include "v0/punch/client_manager_stun.h"
#include "v0/session/caller_code.h"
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

local_tcp_session_stun::local_tcp_session_stun(const std::string& id, std::shared_ptr<client_manager_stun> manager)
    : local_tcp_session(id, "loc_stun"),
      manager_(std::move(manager)),
      conn_id_(global_stun_sess_seq().fetch_add(1))
{
    request_log_prefix_ = fmt::format("ptcp_{}, ", conn_id_);
    log(spdlog::level::info, "<local_tcp_session_stun> create, conn_id:{}", conn_id_);
}

local_tcp_session_stun::~local_tcp_session_stun()
{
    log(spdlog::level::info, "<local_tcp_session_stun> destroy, conn_id:{}", conn_id_);
}

int local_tcp_session_stun::hand_over()
{
    // Nothing to send counts as success. When the manager refuses, the queue keeps its bytes.
    if (send_queue_.empty() || !manager_)
        return 0;
    return manager_->channel_send_from_outside(send_queue_, conn_id_);
}

void local_tcp_session_stun::pause_if_full()
{
    if (waiting_bytes_.load() <= kFlowHighMark || paused_for_engine_.load())
        return;
    // Reading is paused before the flag is raised, so a thread that sees the flag and resumes does
    // so after the pause. The exchange lets only one side win, so one pause gets one resume.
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
        // The subtraction stops at zero: with 300 waiting and 500 reported, the result is 0 and
        // not a huge wrapped number. This matters when a late report follows sub_clear_all. If
        // another thread changed the count, the exchange reloads now and the loop computes again.
        next = now - std::min(now, bytes);
    } while (!waiting_bytes_.compare_exchange_weak(now, next));
    if (next < kFlowLowMark && paused_for_engine_.exchange(false))
        resume_reading_from_outside();
}

bool local_tcp_session_stun::wait_app_drained(std::function<void()> wake)
{
    // False means the channel may go on delivering, and wake is not used. Otherwise wake is handed
    // on together with the low mark.
    if (queued_bytes() <= kFlowHighMark && !mapping_full())
        return false;
    return hold_device(kFlowLowMark, std::move(wake));
}

void local_tcp_session_stun::stop_when_sent(std::string reason)
{
    mark_path_ended();
    drain_then_stop(std::move(reason));
}

void local_tcp_session_stun::sub_clear_all()
{
    // Cleared so that the next connection on this object can ask for its own close.
    closed_notified_ = false;
    // Nothing read from this connection may reach a later one.
    send_queue_.clear();
    waiting_bytes_ = 0;
    paused_for_engine_ = false;
}

int local_tcp_session_stun::take_app_bytes(std::optional<buffer>&& data)
{
    if (data) {
        // The channel gives back the bytes it takes: the count stays in bytes, and a small
        // read joins the one before it.
        waiting_bytes_ += data->readable_bytes();
        push_joined(send_queue_, std::move(*data), true);
    }
    // Before the channel is open the bytes only gather in the queue. A call without data still
    // hands over what waits there.
    if (status() == net_send_ready) {
        const int ret = hand_over();
        if (ret != 0)
            return ret;
    }
    // This runs whether or not the channel is open, so an application that writes early is paused
    // too and cannot fill the queue without limit.
    pause_if_full();
    return 0;
}

int local_tcp_session_stun::on_connection_up()
{
    auto self = std::static_pointer_cast<local_tcp_session_stun>(shared_from_this());
    const int ret = manager_ ? manager_->channel_connect_from_outside(std::move(self)) : vq_p2p_fail;
    if (ret != 0) {
        log(spdlog::level::err, "<channel_connect_from_outside> failed, {}", vq_p2p_agent_error_code_message(ret));
        // Without a channel the bytes have nowhere to go, so a refusal stops the connection as
        // well as returning the error.
        tcp_client::safe_call_stop("<channel_connect_from_outside> failed <safe_call_stop>");
    }
    return ret;
}

void local_tcp_session_stun::on_connection_ended()
{
    if (!closed_notified_) {
        // Set before the call, so a nested or repeated end of the connection sends no second
        // close.
        closed_notified_ = true;
        if (manager_)
            manager_->channel_close_from_outside(CALL_BY_LOCAL_ERROR, conn_id_);
    }
}

} // namespace vq_p2p
