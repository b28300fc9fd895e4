/*
 * Reports the outcome of the path to the top-level session and takes the path down. Socket status
 * changes become at most one success and one failure report, and a failure also stops the local
 * sessions. An explicit stop ends the timers and the engine first, then the local sessions and the
 * socket, and finally produces the punch log if none was reported yet.
 */
#include "v0/punch/session_stun.h"

#include <algorithm>
#include <cstring>

#include "core/common/datagram_batch.h"
#include "v0/common/traced_post.h"
#include "v0/proto/client_device.pb.h"
#include "v0/proto/client_stun.pb.h"
#include "v0/proto_fields.h"
#include "v0/server/client_manager_iot.h"
#include "v0/session/caller_code.h"
#include "v0/session/p2p_session_base.h"
#include "v0/session/protocol_bits.h"
#include "vq_p2p_agent.h"
#include "vq_p2p_error_code.h"

namespace vq_p2p {

// ---- result and stop ----

map_info session_stun::convert_map_info() const
{
    // Protocol names are folded into a bit mask: two names with bits 1 and 4 give 5.
    map_info info;
    for (const auto& name : support_protocols_)
        info.device_protocols |= protocol_bit(name);
    info.matched_protocol = protocol_bit(match_protocol_);
    info.app_protocol = protocol_bit(protocol_);
    info.reporter = reporter_;
    return info;
}

int session_stun::handle_connect_status(connect_status status)
{
    int code = 0;
    if (status == net_send_ready) {
        if (success_reported_)
            return 0;
        success_reported_ = true;
        code = 0;
    } else if (status == net_uninitialized || (status >= net_resolveing && status <= net_connected)) {
        // These are steps on the way to a usable path, so they are not an outcome. Any status left
        // after this check counts as a failure.
        return 0;
    } else {
        if (fail_reported_)
            return 0;
        fail_reported_ = true;
        code = -1;
        // The path is gone: no local connection is left without one.
        stop_channels("call because the punched path ended");
    }
    if (auto session = session_.lock()) {
        session->map_notify(static_cast<vq_p2p_error_code>(code), CALL_BY_STUN, convert_map_info());
        log(spdlog::level::info, "notify map_var to p2p_session");
        // After a failure the top-level session is let go, so a later status can no longer reach
        // it.
        if (code != 0)
            session_.reset();
    } else {
        log(spdlog::level::trace, "p2p_session.lock() empty");
    }
    return 0;
}

void session_stun::stop_ptcp_in_loop()
{
    // Set before the cancels, because cancelling does not recall a completion that asio has
    // already queued.
    session_stopped_ = true;
    name_resolver_.cancel();
    if (syn_timer_armed_) {
        syn_timer_.cancel();
        syn_timer_armed_ = false;
    }
    if (stun_timer_armed_) {
        stun_timer_.cancel();
        stun_timer_armed_ = false;
    }
    if (ptcp_) {
        ptcp_->stop(true);
        ptcp_.reset();
    }
}

// The records stay in the map and only lose their local session. A second call, such as stop()
// after a failed path, therefore stops nobody twice.
void session_stun::stop_channels(const char* reason)
{
    for (auto& [conv, record] : channels_) {
        if (auto local = record.local.lock())
            local->safe_call_stop(reason);
        record.local.reset();
    }
}

void session_stun::stop(unsigned int reason)
{
    log(spdlog::level::info, "<session_stun> stop {}", caller_code_name(reason));
    stop_ptcp_in_loop();
    stop_channels("call because the punching session stopped");
    udp_client::stop();
    // Shares its flag with the normal report, so one session gives one log. The entry added here
    // spans from 0 to the elapsed time and stands first in the array.
    if (!log_reported_) {
        log_reported_ = true;
        Json::Value entry(Json::objectValue);
        entry["start_time"] = 0;
        entry["end_time"] = elapsed_ms();
        entry["state"] = fmt::format("call <stop>:{}", caller_code_name(reason));
        entry["this"] = fmt::format("{}", static_cast<const void*>(this));
        Json::Value array(Json::arrayValue);
        array.append(entry);
        serialize_log(array);
        produce_report(array);
    }
}

} // namespace vq_p2p
