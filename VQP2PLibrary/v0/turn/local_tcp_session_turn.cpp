/*
 * Queues what the application writes in send_queue_ until the session reaches net_send_ready, then
 * passes the queue to a relay manager. on_connection_up asks for that manager, at once or after a
 * turn in relay_calls, and arms a deadline that on_path_ready or on_connection_ended cancels.
 * Reading pauses in two cases: send_queue_bytes_ reaches kRelayFlowMark before the path is ready,
 * or hand_over finds the relay's own queue full and sets relay_blocked_. The callbacks left with
 * the manager and with relay_calls hold weak pointers, so they do not keep the session alive.
 */
#include "v0/turn/local_tcp_session_turn.h"

#include "core/common/queue_memory.h"
#include "v0/common/traced_post.h"
#include "v0/session/caller_code.h"
#include "v0/turn/client_manager_turn.h"

namespace vq_p2p {

local_tcp_session_turn::local_tcp_session_turn(const std::string& id, std::shared_ptr<client_manager_iot> iot_manager,
                                               const std::string& protocol)
    : local_tcp_session(id, "loc_turn"),
      protocol_(protocol),
      iot_manager_(std::move(iot_manager)),
      ready_timer_(io_service_.context())
{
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
    // the application first, for as long as the application takes it.
    if (reason == CALL_BY_TURN_ERROR) {
        mark_path_ended();
        drain_then_stop("relay ended, the application has every byte");
        return;
    }
    tcp_client::stop();
}

void local_tcp_session_turn::start_by_turn_sess()
{
    // The status change is posted because the caller may be on another thread; shared_from_this()
    // keeps the session alive until the posted call has run.
    post_traced(io_service_, "start_by_turn_sess", __LINE__, shared_from_this(),
                [this] { process_connect_status(net_connected); });
}

void local_tcp_session_turn::on_handed_over()
{
    if (!relay_blocked_)
        resume_reading();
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
    // This session owns manager_, so a strong pointer in the callback could form a cycle that
    // keeps both alive. The return value says whether the relay side is already over the mark.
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

void local_tcp_session_turn::sub_clear_all()
{
    closed_notified_ = false;
    // Nothing read from this connection may reach a later one.
    send_queue_.clear();
    send_queue_bytes_ = 0;
    relay_blocked_ = false;
}

int local_tcp_session_turn::take_app_bytes(std::optional<buffer>&& data)
{
    if (data) {
        // An empty optional adds nothing but still reaches the status test below, so such a call
        // can hand over bytes queued earlier.
        send_queue_bytes_ += push_joined(send_queue_, std::move(*data), true);
    }
    // Example before the path is ready: at 1,040,000 counted bytes reading goes on; 10,000 more
    // make 1,050,000, which is past 1,048,576, so it pauses.
    if (status() == net_send_ready)
        return hand_over();
    // Until the relay is ready the bytes wait here, about kRelayFlowMark at most.
    if (send_queue_bytes_ >= kRelayFlowMark)
        pause_reading();
    return 0;
}

int local_tcp_session_turn::on_connection_up()
{
    auto self = std::static_pointer_cast<local_tcp_session_turn>(shared_from_this());
    start_manager_when_allowed();
    ready_timer_armed_ = true;
    ready_timer_.expires_after(relay_ready_deadline);
    // The captured self keeps the session alive until the handler runs. Cancelling also runs the
    // handler, and the error code is ignored, so on_ready_deadline itself must tell a real expiry
    // from a cancelled wait.
    ready_timer_.async_wait(io_service_.in_run([this, self](const boost::system::error_code&) {
        trace_scope scope("local_tcp_session_turn::on_ready_deadline", __LINE__, this);
        on_ready_deadline();
    }));
    return 0;
}

void local_tcp_session_turn::start_manager_when_allowed()
{
    // These checks keep a session to one manager and one queued request, however often this is
    // called.
    if (stopped_ || manager_ || closed_notified_ || relay_call_waits_)
        return;
    if (relay_calls) {
        std::weak_ptr<local_tcp_session_turn> weak =
            std::static_pointer_cast<local_tcp_session_turn>(shared_from_this());
        const bool now = relay_calls->take_or_wait(reinterpret_cast<std::uintptr_t>(this), [weak] {
            if (auto self = weak.lock())
                self->start_manager();
        });
        if (!now) {
            relay_call_waits_ = true;
            log(spdlog::level::info, "<local_tcp_session_turn> relay request waits for the mapping's rate");
            return;
        }
    }
    start_manager();
}

void local_tcp_session_turn::start_manager()
{
    // Cleared first because the entry has already left relay_calls and must not be withdrawn
    // later. The checks are repeated since the connection may have ended during the wait.
    relay_call_waits_ = false;
    if (stopped_ || manager_ || closed_notified_)
        return;
    auto self = std::static_pointer_cast<local_tcp_session_turn>(shared_from_this());
    manager_ = std::make_shared<client_manager_turn>(id_, iot_manager_, protocol_, self);
    manager_->second = manager_second;
    manager_->start();
}

void local_tcp_session_turn::on_path_ready()
{
    if (ready_timer_armed_)
        ready_timer_.cancel();
}

void local_tcp_session_turn::on_connection_ended()
{
    if (ready_timer_armed_)
        ready_timer_.cancel();
    // Without the withdrawal, the queue would spend a token on a connection that has ended and
    // delay those behind it.
    if (relay_call_waits_ && relay_calls) {
        relay_call_waits_ = false;
        relay_calls->withdraw(reinterpret_cast<std::uintptr_t>(this));
    }
    if (!closed_notified_) {
        // Set before stop() so that a nested call cannot stop the manager twice; it also keeps
        // start_manager from making one afterwards.
        closed_notified_ = true;
        if (manager_)
            manager_->stop(CALL_BY_LOCAL_ERROR);
    }
}

void local_tcp_session_turn::on_ready_deadline()
{
    ready_timer_armed_ = false;
    // A wait cancelled 5 s into a 30 s deadline still has an expiry about 25 s ahead, so the last
    // test returns without closing the connection.
    if (stopped_ || status() == net_send_ready || status() == net_closed ||
        ready_timer_.expiry() > std::chrono::steady_clock::now())
        return;
    log(spdlog::level::err, "<local_tcp_session_turn> the relay is not ready in time");
    stop_in_loop("relay not ready in time");
}

} // namespace vq_p2p
