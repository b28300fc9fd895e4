/*
 * Drives one punch attempt from the token to the teardown. start_in_loop borrows a token, whose
 * callback posts start_iot to the io thread; that binds fd0 and sends the punch request with its
 * port. The answers arrive in handle_reply: a server list fills config_ and starts the pairing
 * through start_p2p, while device candidates go straight to fd0. stop_p2p ends the batches and the
 * sessions held in stun_, fd0_ and fdx_stuns_. The static helpers work out the batch pacing and
 * the descriptors still free.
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

namespace {

constexpr const char* kPunchPath = "/iot/p2p/punch";

// Starting values for config_. The server list is left empty, and handle_reply and start_p2p read
// that emptiness as no router configuration having arrived yet.
std::shared_ptr<p2p_stun_config> default_stun_config()
{
    auto c = std::make_shared<p2p_stun_config>();
    c->mtu_size = kMtuDefault;
    c->create_time = session_stun_mng::kDefaultCreateTimeMs;
    c->pair_timeout = 5000;
    c->heartbeat_time = 1000;
    c->dev_heartbeat_timeout = 60000;
    c->client_heartbeat_timeout = 5000;
    c->work_heartbeat_timeout = 5000;
    c->send_packet_us = kSendPacketUsDefault;
    c->times_per_ip = 2000;
    c->socket_number = 2000;
    c->max_punch_same = 2;
    c->max_stream_per_stun = 4294967295u;
    c->easy_punch_count_same_time = 32;
    c->batch_punch_interval_time = 60;
    c->recv_buf_per_stream = 524288;
    return c;
}

} // namespace

session_stun_mng::session_stun_mng(io_context& ctx, std::string did, std::weak_ptr<client_base> parent,
                                   std::uint32_t key, std::string protocol, std::uint32_t creation,
                                   bool is_easy_stun, std::uint32_t remote_port)
    : path_manager(ctx, std::move(did), "session_stun_mng", std::move(parent), key, std::move(protocol),
                   default_stun_config()),
      timer_batch_(ctx.context()),
      is_easy_stun_(is_easy_stun),
      remote_port_(remote_port),
      creation_(creation)
{
}

// token_returned_ keeps the token from going back twice: the destructor hands it back only if
// nothing did so earlier.
session_stun_mng::~session_stun_mng()
{
    if (!token_returned_)
        hand_back("destroy");
}

// SYNs due in one 1000 us tick, rounded down and at least 1: a spacing of 200 gives 5, 300 gives
// 3, and 1000 or more gives 1.
std::uint32_t session_stun_mng::syns_per_tick(std::uint32_t send_packet_us)
{
    if (send_packet_us == 0)
        send_packet_us = kSendPacketUsDefault;
    return send_packet_us <= 1000 ? 1000 / send_packet_us : 1;
}

// Pairs with syns_per_tick, so change the two together: a spacing of 200 us becomes 5 SYNs every
// 1000 us, while 5000 us becomes 1 SYN every 5000 us.
std::uint32_t session_stun_mng::tick_period_us(std::uint32_t send_packet_us)
{
    if (send_packet_us == 0)
        send_packet_us = kSendPacketUsDefault;
    return std::max(send_packet_us, kMinBatchPeriodUs);
}

// Counts the entries of /proc/self/fd, which include the descriptor opened for the listing itself.
// With a soft limit of 1024 and 100 entries the result is 924; an unlimited process counts as
// 1048576, and a failed limit query gives 0.
long session_stun_mng::free_descriptors()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    long open = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(dir))
            if (e->d_name[0] != '.')
                ++open;
        ::closedir(dir);
    }
    const long soft = limit.rlim_cur == RLIM_INFINITY ? 1L << 20 : static_cast<long>(limit.rlim_cur);
    return std::max(0L, soft - open);
}

// ---- token and punch request ---------------------------------------------------------

void session_stun_mng::start_in_loop()
{
    token_callback_info info;
    // Held weakly, so a pending token request does not keep the attempt alive; a late callback
    // then answers fail.
    std::weak_ptr<session_stun_mng> weak = shared_as<session_stun_mng>();
    info.callback = [weak](const token_callback_info&) {
        auto self = weak.lock();
        if (!self)
            return static_cast<int>(vq_p2p_fail);
        return self->iot_token_callback();
    };
    info.borrower = weak;
    info.holder_id = unique_id();
    const int ret = session_iot_mng::instance().borrow_token(std::move(info), is_easy_stun_);
    write_log(spdlog::level::info, "[{}] token, borrow, ret:{}", ret);
    if (ret != 0)
        stop("borrow_token_err", boost::system::error_code(), ret, true);
}

int session_stun_mng::iot_token_callback()
{
    ports_.clear();
    ports_ = global_config::instance().take_punch_ports();
    write_log(spdlog::level::info, "[{}] token, callback, port_num:{}, is_easy_stun:{}", ports_.size(), is_easy_stun_);
    if (!running_)
        return vq_p2p_app_stopped;
    auto self = shared_as<session_stun_mng>();
    // The callback runs on the rendezvous manager's thread, so the start is posted to the io
    // context. running_ is checked again there because a stop may come in between, and start_time_
    // is set first because make_session hands it to fd0.
    context().post([self] {
        if (!self->running_)
            return;
        self->start_time_ = std::chrono::steady_clock::now();
        self->start_iot("start_in_loop");
    });
    return 0;
}

std::shared_ptr<session_stun> session_stun_mng::make_session(bool fd0)
{
    // The session gets only a weak reference to its manager; as the manager owns its sessions, a
    // strong one would form a cycle and neither would be freed.
    std::weak_ptr<client_base> self = shared_from_this();
    return std::make_shared<session_stun>(context(), did(), self, protocol_, start_time_, fd0, remote_port_);
}

void session_stun_mng::start_iot(const char* msg)
{
    const std::string plmn = global_config::instance().get_operator_plmn();
    write_log(spdlog::level::info, "[{}] <start_iot>, msg:{}, plmn:{}", msg, plmn);
    const std::string local_ip = global_config::instance().get_local_ip();
    fd0_ = make_session(true);
    // Binding comes before the request because the body carries the bound port; 0 means the bind
    // failed.
    fd0_port_ = fd0_->udp_bind_first(0);
    if (fd0_port_ == 0) {
        write_log(spdlog::level::info, "[{}] <start_iot>, udp_bind_first_failed");
        report_fail("<start_iot>, udp_bind_first_failed");
        return;
    }
    Json::Value body;
    Json::Value candidate;
    candidate["ip"] = local_ip;
    candidate["port"] = Json::UInt(fd0_port_);
    body["candidate"].append(candidate);
    if (!plmn.empty())
        body["operatorCode"] = plmn;
    body["is_easy_punch"] = is_easy_stun_;

    start_call(kPunchPath, write_json(body), msg);
}

// The first key found decides, in the order server_list, candidate, after_try, so a body with both
// of the first two is handled as a server list only. When fd0_ is gone but stun_ is set, a late
// candidate or after_try is merely logged; with neither, the attempt fails.
void session_stun_mng::handle_reply(const Json::Value& body)
{
    if (body.isMember("server_list")) {
        if (p2p_started_ || !config_->server_list.empty()) {
            // The running punch session sized its per-server state on the first list: a
            // repeated answer must not grow the list under it.
            write_log(spdlog::level::warn, "[{}] <iot_sess_callback>, recv_server_list_again");
            return;
        }
        if (!config_->init_iot_config(log_tag(), body)) {
            report_fail("<iot_sess_callback>, <init_stun_info> failed");
            return;
        }
        log_time("recv_iot_list");
        start_p2p("<iot_sess_callback>, sucess");
    } else if (body.isMember("candidate")) {
        if (fd0_) {
            log_time("recv_lan_list");
            fd0_->set_local_candidate(body);
        } else if (stun_) {
            write_log(spdlog::level::warn, "[{}] <iot_sess_callback>, recv_candidate_again");
        } else {
            report_fail("<iot_sess_callback>, recv_candidate_but_stun_is_null");
        }
    } else if (body.isMember("after_try")) {
        if (fd0_) {
            const std::uint64_t n = json_as_uint64(body["after_try"]).value_or(0);
            // Clamped rather than cut to 32 bits: 4294967296 would otherwise wrap to 0, the value
            // report_fail takes by default.
            const auto after = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 0xFFFFFFFFu));
            report_fail(fmt::format("<iot_sess_callback>, recv_after_try:{}", after), after);
        } else if (stun_) {
            write_log(spdlog::level::warn, "[{}] <iot_sess_callback>, recv_after_try_again");
        } else {
            report_fail("<iot_sess_callback>, recv_after_try_but_stun_is_null");
        }
    } else {
        report_fail("<iot_sess_callback>, no_server_list_or_candidate_in_callback_info");
    }
}

void session_stun_mng::start_p2p(const char* msg)
{
    if (!begin_p2p(msg, !config_->server_list.empty() && fd0_))
        return;
    // fd0 gets the configuration before it starts, and the pairing wait begins only after that.
    fd0_->set_p2p_util(config_);
    fd0_->start("start_pair", 0);
    start_pair_wait(config_->create_time == 0 ? kDefaultCreateTimeMs : config_->create_time);
}

// ---- stop ----------------------------------------------------------------------------

// The manager's stop (after the router call's waits and the call itself): the batches
// end with the paths.
void session_stun_mng::stop_p2p(const char* msg)
{
    timer_batch_.cancel();
    write_log(spdlog::level::info, "[{}] <stop_p2p>, msg:{}", msg);
    if (stun_)
        stun_->stop_post(msg, true);
    // stun_ may be the same session as fd0_ or a batch entry; the comparisons here and in the loop
    // keep it from being stopped a second time.
    if (fd0_ && fd0_ != stun_)
        fd0_->stop_post(msg, true);
    for (auto& entry : fdx_stuns_) {
        if (!entry.second.session || entry.second.session == stun_)
            continue;
        force_close(entry.second.session);
        entry.second.session->stop_post(msg, true);
    }
    stun_.reset();
    fd0_.reset();
    // Clearing the map invalidates batch_fd_iter_, so the flag that marks the iterator as started
    // must be reset with it.
    fdx_stuns_.clear();
    batch_fd_iter_started_ = false;
}

} // namespace vq_p2p_v1
