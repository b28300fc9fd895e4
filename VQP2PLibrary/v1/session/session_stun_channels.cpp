/*
 * Carries connections over the punched path, between the manager's calls and the channel set's
 * callbacks. start_channel stores a connection's session_p2p_util in utils_ under its conn_id,
 * then opens the channel; first_message, input_frame, reader_blocked and hold_app_data find the
 * entry again by that id, and channel_closed erases it. send_frame has the entry build the
 * outgoing frames before the set takes them, and notify_channel passes status up to the manager.
 */
#include "v1/session/session_stun.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "core/common/datagram_batch.h"
#include "v1/common/p2p_protocol.h"
#include "v1/common/v1_frame.h"
#include "vq_p2p_error_code.h"

namespace vq_p2p_v1 {

// ---- channels ----

int session_stun::start_channel(const char* msg, const task_info& task, const char* extra)
{
    if (!running_)
        return is_p2p_success_ || stopped() ? vq_p2p_app_stopped : vq_p2p_fail;
    if (!is_p2p_success_ || !channels_ || !ptcp_ || task.conn_id == 0)
        return vq_p2p_fail;
    // A second start for a live conn_id is refused before utils_ is touched; the assignment below
    // would otherwise replace the state the open channel still uses.
    if (channels_->find(task.conn_id))
        return vq_p2p_fail;
    session_p2p_util util;
    util.init_util(task, log_tag(), extra);
    // The entry must be in place before open, as first_message fails without it. If open fails, it
    // is taken out again so that it does not linger without a channel.
    utils_[task.conn_id] = std::move(util);
    const int r = channels_->open(task.conn_id, nullptr, extra != nullptr, log_tag(), msg ? msg : "");
    if (r != 0)
        utils_.erase(task.conn_id);
    return r;
}

int session_stun::stop_channel(const char* msg, std::uint64_t conn_id)
{
    if (!channels_) {
        write_log(spdlog::level::warn, "[{}] conn_id:{}, ptcp_{} {}, <channel_close_in_loop> map_not_find, msg:{}",
                  conn_id, 0, "", msg ? msg : "");
        return vq_p2p_fail;
    }
    return channels_->close(msg ? msg : "", conn_id);
}

void session_stun::send_frame(buffer_queue&& frames, std::uint64_t conn_id)
{
    if (!is_p2p_success_ || !channels_)
        return;
    auto u = utils_.find(conn_id);
    ptcp_channel* ch = channels_->find(conn_id);
    // Nothing is sent until first_sent is set, so application frames cannot run ahead of the
    // protocol message built in first_message.
    if (u == utils_.end() || !ch || !ch->first_sent)
        return;
    if (u->second.build_frame(frames) != vq_p2p_success)
        return;
    channels_->send(conn_id, std::move(frames));
}

void session_stun::stop_cache_msg(std::uint64_t conn_id)
{
    if (channels_ && is_p2p_success_)
        channels_->stop_cache_msg(conn_id);
}

int session_stun::notify_channel(std::uint64_t conn_id, std::uint32_t ptcp_id, void* user, std::uint32_t value,
                                 const char* msg)
{
    if (!running_)
        return vq_p2p_app_stopped;
    auto manager = parent_as<stun_manager_port>();
    if (!manager)
        return vq_p2p_fail;
    notify_stun_status_param_sub p;
    p.msg = msg;
    p.value = value;
    p.user_data = user;
    p.conn_id = conn_id;
    p.ptcp_id = ptcp_id;
    return manager->notify_status(p);
}

// The protocol message leads in both cases. A switching channel adds only the change request and
// leaves text as it was; otherwise the cached first messages follow in their order.
int session_stun::first_message(ptcp_channel& channel, buffer_queue& out, std::string& text)
{
    auto u = utils_.find(channel.conn_id);
    if (u == utils_.end())
        return vq_p2p_fail;
    out.push_back(u->second.build_protocol(match_protocol_, false, remote_port_));
    if (channel.switching) {
        out.push_back(u->second.build_stun_change_req());
        return vq_p2p_success;
    }
    buffer_queue cached = u->second.steal_first_cached_msg(text);
    for (buffer& b : cached)
        out.push_back(std::move(b));
    return vq_p2p_success;
}

int session_stun::input_frame(ptcp_channel& channel, const unsigned char* frame, std::size_t size)
{
    auto u = utils_.find(channel.conn_id);
    if (u == utils_.end())
        return vq_p2p_fail;
    return u->second.input_frame(frame, size);
}

// Only the receive time-out differs between the two states: work_heartbeat_timeout with business
// on, client_heartbeat_timeout with it off. A call for the current state changes nothing.
void session_stun::business_timers(bool on)
{
    if (!config_ || on == business_timer_)
        return;
    business_timer_ = on;
    if (on) {
        apply_timing(config_->create_time, config_->heartbeat_time, config_->work_heartbeat_timeout);
        write_log(spdlog::level::info, "[{}] <change_timer> to_business:{} {} {}", conn_timeout, heartbeat_interval,
                  recv_timeout);
    } else {
        apply_timing(config_->create_time, config_->heartbeat_time, config_->client_heartbeat_timeout);
        write_log(spdlog::level::info, "[{}] <change_timer> to_free:{} {} {}", conn_timeout, heartbeat_interval,
                  recv_timeout);
    }
}

void session_stun::channel_closed(std::uint64_t conn_id)
{
    utils_.erase(conn_id);
}

void session_stun::reader_blocked(ptcp_channel& channel, bool blocked)
{
    auto u = utils_.find(channel.conn_id);
    if (u != utils_.end() && u->second.client())
        u->second.client()->set_path_blocked(blocked);
}

bool session_stun::hold_app_data(ptcp_channel& channel)
{
    auto u = utils_.find(channel.conn_id);
    if (u == utils_.end() || !u->second.app_blocked())
        return false;
    // The id is copied and the session held weakly, because channel and session may both be gone
    // when the drain callback or the posted step runs; each step therefore locks again.
    const std::uint64_t conn = channel.conn_id;
    std::weak_ptr<session_stun> self = shared_as<session_stun>();
    // Posted, so the device's bytes never reach the connection from inside its own drain.
    u->second.client()->wait_app_drained([self, conn] {
        if (const auto s = self.lock())
            s->context().post([self, conn] {
                const auto again = self.lock();
                if (again && again->channels_)
                    again->channels_->resume_app_data(conn);
            });
    });
    return true;
}

} // namespace vq_p2p_v1
