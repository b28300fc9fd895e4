/*
 * Settles how a punch attempt ends. notify_stun_status receives a session's outcome: the first
 * success makes that session the winner, stun_, and the other sockets go; a failure while there is
 * no winner fails the attempt. Both ways lead to notify_status, which gives ports and token back
 * through hand_back and then reports to the front. force_close collects the ports of closed
 * sockets in ports_, so the closing has to come before the ports are handed over.
 */
#include "v1/session/session_stun_mng.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cassert>
#include <fstream>
#include <random>

#include <boost/asio/error.hpp>
#include <fmt/format.h>

#include "v1/common/global_config.h"
#include "v1/common/json_util.h"
#include "v1/iot/session_iot_mng.h"
#include "v1/session/path_log.h"
#include "v1/session/path_router_call.h"
#include "v1/session/session_stun.h"
#include "vq_p2p_error_code.h"

namespace vq_p2p_v1 {

// ---- outcomes ------------------------------------------------------------------------

void session_stun_mng::force_close(const std::shared_ptr<session_stun>& session)
{
    if (!session)
        return;
    const std::uint16_t port = session->force_close_socket();
    if (port != 0)
        ports_.insert(port);
}

int session_stun_mng::notify_stun_status(const notify_stun_status_param& p)
{
    if (!running_)
        return vq_p2p_app_stopped;
    if (p.kind != notify_success) {
        if (!stun_)
            handle_log_fail(p.session);
        auto it = fdx_stuns_.find(p.session);
        if (it != fdx_stuns_.end()) {
            force_close(it->second.session);
            // Erasing would leave the batch cursor dangling if it stands on this entry, so it
            // moves to the next socket first.
            if (batch_fd_iter_started_ && batch_fd_iter_ == it)
                batch_fd_iter_ = std::next(it);
            fdx_stuns_.erase(it);
        } else if (fd0_ && fd0_.get() == p.session) {
            fd0_.reset();
        } else if (stun_ && stun_.get() == p.session) {
            stun_.reset();
        }
        // A loser that fails after the choice changes nothing. If the winner itself failed, stun_
        // was reset above and the failure is reported.
        if (stun_)
            return 0;
        handle_log_fail(nullptr);
        notify_stun_status_param_sub sub;
        sub.msg = "all_stuns_failed";
        sub.value = p.kind;
        notify_status(sub);
        return 0;
    }

    if (stun_)
        return vq_p2p_already_success;
    // Must run before the sessions are moved or cleared below, since it copies their reports.
    handle_log_success();
    std::string text;
    auto it = fdx_stuns_.find(p.session);
    if (it != fdx_stuns_.end() && it->second.session) {
        text = fmt::format("fdx:{} =is_win=, {}", pointer_text(p.session), candidate_type_name(p.win_type));
        // Moving the winner out leaves a null entry, which the loop passes over, so its socket
        // stays open.
        stun_ = std::move(it->second.session);
        for (auto& entry : fdx_stuns_) {
            if (!entry.second.session)
                continue;
            force_close(entry.second.session);
            entry.second.session->stop_post(text.c_str(), true);
            entry.second.session.reset();
        }
        fdx_stuns_.clear();
        batch_fd_iter_started_ = false;
        std::uint16_t local = 0, remote = 0;
        stun_->get_port(local, remote);
        // ports_ is about to be handed back by notify_status, and the port the winner still uses
        // must not be among them.
        ports_.erase(local);
        if (fd0_) {
            fd0_->stop_post(text.c_str(), true);
            fd0_.reset();
        }
    } else if (fd0_ && fd0_.get() == p.session) {
        text = fmt::format("fd0:{} =is_win=, {}", pointer_text(p.session), candidate_type_name(p.win_type));
        stun_ = std::move(fd0_);
        for (auto& entry : fdx_stuns_) {
            if (!entry.second.session)
                continue;
            force_close(entry.second.session);
            entry.second.session->stop_post(text.c_str(), true);
        }
        fdx_stuns_.clear();
        batch_fd_iter_started_ = false;
    } else {
        return vq_p2p_not_found;
    }
    notify_stun_status_param_sub sub;
    sub.msg = text.c_str();
    sub.value = notify_success;
    sub.reserved_a = p.dev_protocol;
    sub.reserved_b = p.match_protocol;
    const int ret = notify_status(sub);
    if (ret != 0) {
        const char* why = "stun_notify_success_to_stream_net_failed";
        for (auto& entry : fdx_stuns_) {
            if (!entry.second.session)
                continue;
            force_close(entry.second.session);
            entry.second.session->stop_post(why, true);
        }
        fdx_stuns_.clear();
        batch_fd_iter_started_ = false;
        if (fd0_) {
            fd0_->stop_post(why, true);
            fd0_.reset();
        }
        // A refused hand-over leaves no winner, so get_win then returns null.
        stun_.reset();
    }
    return ret;
}

// Returns the punch ports and the token. The flag set here is the one notify_status tests, so a
// second status does not return them again. Sockets still in the batch are closed first, to bring
// their ports into ports_.
void session_stun_mng::hand_back(const char* where)
{
    token_returned_ = true;
    for (auto& entry : fdx_stuns_)
        force_close(entry.second.session);
    // Counted before the move, which leaves ports_ in an unspecified state until the clear empties
    // it.
    const std::size_t count = ports_.size();
    if (!ports_.empty()) {
        global_config::instance().put_punch_ports(std::move(ports_));
        ports_.clear();
    }
    session_iot_mng::instance().return_token(unique_id(), is_easy_stun_);
    write_log(spdlog::level::info, "[{}] token, return, port_num:{}, at:{}", count, where);
}

int session_stun_mng::report_fail(const std::string& msg, std::uint32_t after_try)
{
    notify_stun_status_param_sub sub;
    sub.msg = msg.c_str();
    sub.value = notify_fail;
    // after_try travels in reserved and reaches the front as black_time.
    sub.reserved = after_try;
    return notify_status(sub);
}

int session_stun_mng::notify_status(const notify_stun_status_param_sub& p)
{
    // Stands before the running_ test, so ports and token go back even when the manager has
    // stopped and nothing is reported.
    if (!token_returned_)
        hand_back("notify_status");
    write_log(spdlog::level::info, "[{}] <notify_status>, status:{}, msg:{}", notify_status_name(p.value), p.msg);
    if (!running_)
        return vq_p2p_fail;
    if (p.value == notify_success) {
        timer_create_time_.cancel();
        timer_batch_.cancel();
    } else if (p.value == notify_fail) {
        // A failure with a connection id ends that one channel; with id 0 it stops the whole
        // manager.
        if (p.conn_id != 0) {
            if (stun_)
                stun_->stop_channel(p.msg, p.conn_id);
        } else {
            stop(p.msg, boost::system::error_code(), 0, true);
        }
    }
    notify_status_info info;
    info.is_turn = false;
    info.conn_id = p.conn_id;
    info.ptcp = p.ptcp_id;
    info.status = p.value;
    info.net = p.user_data;
    info.msg = p.msg;
    info.black_time = p.reserved;
    info.uuid = config_->uuid;
    info.dev_protocol = p.reserved_a;
    info.matched_protocol = p.reserved_b;
    // Filled from the kind of attempt on success as well, so it has a meaning only together with
    // status.
    info.is_easy_stun_failed = is_easy_stun_;
    return report_to_front(std::move(info));
}

} // namespace vq_p2p_v1
