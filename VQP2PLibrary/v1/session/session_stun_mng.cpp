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
constexpr const char* kPunchLogPath = "/iot/p2p/punch/log";
constexpr const char* kPunchResultPath = "/iot/p2p/punch/result";
constexpr std::uint32_t kFirstRandomPort = 1024;
constexpr std::uint32_t kLastRandomPort = 65535;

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

bool aborted(const boost::system::error_code& ec)
{
    return ec == boost::asio::error::operation_aborted;
}

std::uint32_t urandom_seed()
{
    std::uint32_t value = 0;
    std::ifstream in("/dev/urandom", std::ios::binary);
    if (in)
        in.read(reinterpret_cast<char*>(&value), sizeof(value));
    if (!in)
        value = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const std::uint32_t seed = value % 2147483647u;
    return seed == 0 ? 1 : seed;
}

std::string pointer_text(const void* p)
{
    return fmt::format("{}", p);
}

} // namespace

session_stun_mng::session_stun_mng(io_context& ctx, std::string did, std::weak_ptr<client_base> parent,
                                   std::uint32_t key, std::string protocol, std::uint32_t creation,
                                   bool is_easy_stun, std::uint32_t remote_port)
    : net_base(ctx, std::move(did), "session_stun_mng", std::move(parent), key, true),
      protocol_(std::move(protocol)),
      timer_get_list_time_(ctx.context()),
      timer_create_time_(ctx.context()),
      timer_batch_(ctx.context()),
      config_(default_stun_config()),
      start_time_(std::chrono::steady_clock::now()),
      is_easy_stun_(is_easy_stun),
      remote_port_(remote_port),
      creation_(creation)
{
    log_module_ = kModuleNet;
}

session_stun_mng::~session_stun_mng()
{
    if (!token_returned_)
        hand_back("destroy");
}

std::uint64_t session_stun_mng::elapsed() const
{
    return elapsed_ms_since(start_time_);
}

std::uint32_t session_stun_mng::syns_per_tick(std::uint32_t send_packet_us)
{
    if (send_packet_us == 0)
        send_packet_us = kSendPacketUsDefault;
    return send_packet_us <= 1000 ? 1000 / send_packet_us : 1;
}

std::uint32_t session_stun_mng::tick_period_us(std::uint32_t send_packet_us)
{
    if (send_packet_us == 0)
        send_packet_us = kSendPacketUsDefault;
    return std::max(send_packet_us, kMinBatchPeriodUs);
}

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
    std::weak_ptr<client_base> self = shared_from_this();
    return std::make_shared<session_stun>(context(), did(), self, protocol_, start_time_, fd0, remote_port_);
}

void session_stun_mng::start_iot(const char* msg)
{
    const std::string plmn = global_config::instance().get_operator_plmn();
    write_log(spdlog::level::info, "[{}] <start_iot>, msg:{}, plmn:{}", msg, plmn);
    const std::string local_ip = global_config::instance().get_local_ip();
    fd0_ = make_session(true);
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

    std::weak_ptr<session_stun_mng> weak = shared_as<session_stun_mng>();
    operate_id_ = call_router(kPunchPath, write_json(body), did(), weak, [weak](const sess_callback_info& info) {
        if (auto self = weak.lock())
            self->iot_sess_callback(info);
    });
    if (operate_id_ == 0) {
        write_log(spdlog::level::err, "[{}] <start_iot>, msg:{}, buf_operate_id_is_0", msg);
        report_fail("<start_iot>, buf_operate_id_is_0");
        return;
    }
    timer_get_list_time_.expires_after(std::chrono::milliseconds(get_list_time));
    auto self = shared_as<session_stun_mng>();
    timer_get_list_time_.async_wait([self](const boost::system::error_code& ec) { self->handle_get_list_timer(ec); });
}

void session_stun_mng::stop_iot(const char* msg)
{
    write_log(spdlog::level::info, "[{}] <stop_iot>, msg:{}", msg);
    cancel_router_call(did(), operate_id_);
}

void session_stun_mng::iot_sess_callback(const sess_callback_info& info)
{
    if (!running_)
        return;
    auto self = shared_as<session_stun_mng>();
    context().post([self, reply = copy_router_reply(info)] {
        if (!self->running_)
            return;
        if (!reply.error.empty())
            self->report_fail(reply.error);
        else
            self->handle_reply(reply.head, reply.body, reply.seq);
    });
}

void session_stun_mng::handle_reply(const std::string& head_text, const std::string& body_text, std::uint32_t seq)
{
    const std::string head_error = check_router_reply_head(head_text, body_text.size(), seq, operate_id_);
    if (!head_error.empty()) {
        report_fail(head_error);
        return;
    }
    Json::Value body;
    if (!parse_json(body_text, body) || !body.isObject()) {
        report_fail("<iot_sess_callback>, parse_json_body_error");
        return;
    }
    auto time_entry = [this](const char* what) {
        Json::Value entry;
        entry["msg"] = what;
        entry["time"] = Json::UInt64(elapsed());
        iot_log_.append(entry);
    };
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
        time_entry("recv_iot_list");
        start_p2p("<iot_sess_callback>, sucess");
    } else if (body.isMember("candidate")) {
        if (fd0_) {
            time_entry("recv_lan_list");
            fd0_->set_local_candidate(body);
        } else if (stun_) {
            write_log(spdlog::level::warn, "[{}] <iot_sess_callback>, recv_candidate_again");
        } else {
            report_fail("<iot_sess_callback>, recv_candidate_but_stun_is_null");
        }
    } else if (body.isMember("after_try")) {
        if (fd0_) {
            const std::uint64_t n = json_as_uint64(body["after_try"]).value_or(0);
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
    if (p2p_started_) {
        write_log(spdlog::level::warn, "[{}] call <start_p2p> again, msg:{}", msg);
        return;
    }
    p2p_started_ = true;
    write_log(spdlog::level::info, "[{}] <start_p2p>, msg:{}", msg);
    if (config_->server_list.empty() || !fd0_) {
        write_log(spdlog::level::err, "[{}] <start_p2p>, but_server_list_is_empty");
        report_fail("<start_p2p>, but_server_list_is_empty");
        return;
    }
    fd0_->set_p2p_util(config_);
    fd0_->start("start_pair", 0);
    timer_get_list_time_.cancel();
    const std::uint32_t wait = config_->create_time == 0 ? kDefaultCreateTimeMs : config_->create_time;
    timer_create_time_.expires_after(std::chrono::milliseconds(wait));
    auto self = shared_as<session_stun_mng>();
    timer_create_time_.async_wait([self](const boost::system::error_code& ec) { self->handle_create_timer(ec); });
}

void session_stun_mng::handle_get_list_timer(const boost::system::error_code& ec)
{
    if (!running_ || aborted(ec))
        return;
    if (ec) {
        report_fail(fmt::format("timer_iot_get_list_time_had_error, ec:{}", ec.message()));
        return;
    }
    Json::Value entry;
    entry["msg"] = "iot_timeout";
    entry["time"] = Json::UInt64(elapsed());
    iot_log_.append(entry);
    handle_log_fail(nullptr);
    report_fail(fmt::format("timer_get_list_time_timeout:{}", get_list_time));
}

void session_stun_mng::handle_create_timer(const boost::system::error_code& ec)
{
    if (!running_ || aborted(ec))
        return;
    if (ec) {
        report_fail(fmt::format("timer_create_time_had_error, ec:{}", ec.message()));
        return;
    }
    Json::Value entry;
    entry["msg"] = "pair_timeout";
    entry["time"] = Json::UInt64(elapsed());
    iot_log_.append(entry);
    std::string servers;
    for (const p2p_server_entry& s : config_->server_list)
        servers += fmt::format("{}:{} ", s.ip, s.port);
    if (!servers.empty()) {
        Json::Value list;
        list["server_list"] = servers;
        iot_log_.append(list);
    }
    handle_log_fail(nullptr);
    report_fail(fmt::format("timer_create_time_timeout:{}", config_->create_time));
}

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
            if (batch_fd_iter_started_ && batch_fd_iter_ == it)
                batch_fd_iter_ = std::next(it);
            fdx_stuns_.erase(it);
        } else if (fd0_ && fd0_.get() == p.session) {
            fd0_.reset();
        } else if (stun_ && stun_.get() == p.session) {
            stun_.reset();
        }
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
    handle_log_success();
    std::string text;
    auto it = fdx_stuns_.find(p.session);
    if (it != fdx_stuns_.end() && it->second.session) {
        text = fmt::format("fdx:{} =is_win=, {}", pointer_text(p.session), candidate_type_name(p.win_type));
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
        stun_.reset();
    }
    return ret;
}

void session_stun_mng::hand_back(const char* where)
{
    token_returned_ = true;
    for (auto& entry : fdx_stuns_)
        force_close(entry.second.session);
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
    sub.reserved = after_try;
    return notify_status(sub);
}

int session_stun_mng::notify_status(const notify_stun_status_param_sub& p)
{
    if (!token_returned_)
        hand_back("notify_status");
    write_log(spdlog::level::info, "[{}] <notify_status>, status:{}, msg:{}", notify_status_name(p.value), p.msg);
    if (!running_)
        return vq_p2p_fail;
    if (p.value == notify_success) {
        timer_create_time_.cancel();
        timer_batch_.cancel();
    } else if (p.value == notify_fail) {
        if (p.conn_id != 0) {
            if (stun_)
                stun_->stop_channel(p.msg, p.conn_id);
        } else {
            stop(p.msg, boost::system::error_code(), 0, true);
        }
    }
    auto front = parent_as<port_map_listener>();
    if (!front)
        return vq_p2p_session_err;
    notify_status_info info;
    info.is_turn = false;
    info.conn_id = p.conn_id;
    info.ptcp = p.ptcp_id;
    info.status = p.value;
    info.mng = this;
    info.mng_id = unique_id();
    info.net = p.user_data;
    info.did = did();
    info.msg = p.msg;
    info.black_time = p.reserved;
    info.uuid = config_->uuid;
    info.dev_protocol = p.reserved_a;
    info.matched_protocol = p.reserved_b;
    info.is_easy_stun_failed = is_easy_stun_;
    return front->handle_port_map_status(std::move(info));
}

// ---- batches -------------------------------------------------------------------------

void session_stun_mng::notify_start_batch_port()
{
    write_log(spdlog::level::info,
              "[{}] <notify_start_batch_port>, win_stun:{}, had_batch_port_started:{}, batch_port_empty:{}, size:{}",
              pointer_text(stun_.get()), had_batch_port_started_, config_->batch_port_list.empty(),
              config_->times_per_ip);
    if (stun_ || had_batch_port_started_ || config_->batch_port_list.empty() || config_->times_per_ip == 0)
        return;
    had_batch_port_started_ = true;
    const std::uint32_t wanted = std::min(config_->times_per_ip, kLastRandomPort - kFirstRandomPort + 1);
    batch_ports_.clear();
    batch_ports_.reserve(wanted);
    std::minstd_rand random(urandom_seed());
    std::uniform_int_distribution<std::uint32_t> pick(kFirstRandomPort, kLastRandomPort);
    std::vector<bool> drawn(kLastRandomPort + 1, false);
    while (running_ && batch_ports_.size() < wanted) {
        const std::uint32_t port = pick(random);
        if (drawn[port])
            continue;
        drawn[port] = true;
        batch_ports_.push_back(static_cast<std::uint16_t>(port));
    }
    if (!batch_timer_started_) {
        batch_timer_started_ = true;
        start_batch_timer();
    }
}

void session_stun_mng::notify_start_batch_fd()
{
    write_log(spdlog::level::info,
              "[{}] <notify_start_batch_fd>, win_stun:{}, had_batch_fd_started:{}, batch_fd_empty:{}, size:{}",
              pointer_text(stun_.get()), had_batch_fd_started_, config_->batch_fd_list.empty(),
              config_->socket_number);
    if (stun_ || had_batch_fd_started_ || config_->batch_fd_list.empty())
        return;
    had_batch_fd_started_ = true;
    const std::size_t origin_size = ports_.size();
    std::size_t bind_success = 0, fresh = 0;
    // Only the ports held before the batch are tried; ports it binds afresh are in use.
    const std::vector<std::uint16_t> origin(ports_.begin(), ports_.end());
    std::size_t cursor = 0;
    const long room = free_descriptors() - kReservedDescriptors;
    const std::uint32_t count =
        static_cast<std::uint32_t>(std::min<long>(config_->socket_number, std::max(0L, room)));
    for (std::uint32_t k = 0; k < count && running_; ++k) {
        auto session = make_session(false);
        std::uint16_t bound = 0;
        while (cursor < origin.size() && bound == 0) {
            const std::uint16_t port = origin[cursor++];
            bound = session->udp_bind_first(port);
            if (bound != 0)
                ++bind_success;
            else
                ports_.erase(port);
        }
        if (bound == 0) {
            bound = session->udp_bind_first(0);
            if (bound == 0) {
                // Out of descriptors: no further batch socket, the attempt goes on.
                if (free_descriptors() <= kReservedDescriptors)
                    break;
                continue;
            }
            ++fresh;
            ports_.insert(bound);
        }
        session->set_p2p_util(config_);
        session->start("fdx start", 1);
        session_stun* key = session.get();
        fdx_stuns_.emplace(key, fdx_entry{std::move(session), k + 1});
    }
    write_log(spdlog::level::info, "[{}] notify_start_batch_fd, origin_size:{}, bind_success_size:{}, new_size:{}",
              origin_size, bind_success, fresh);
    if (!batch_timer_started_) {
        batch_timer_started_ = true;
        start_batch_timer();
    }
}

void session_stun_mng::notify_stop_batch()
{
    write_log(spdlog::level::info, "[{}] <notify_stop_batch>");
    // A tick already due is not aborted by the cancel: the flag ends it too.
    batch_stopped_ = true;
    timer_batch_.cancel();
    for (auto& entry : fdx_stuns_) {
        if (!entry.second.session)
            continue;
        force_close(entry.second.session);
        entry.second.session->stop_post("<notify_stop_batch>", true);
        entry.second.session.reset();
    }
    fdx_stuns_.clear();
    batch_fd_iter_started_ = false;
}

void session_stun_mng::start_batch_timer()
{
    timer_batch_.expires_after(std::chrono::microseconds(tick_period_us(config_->send_packet_us)));
    auto self = shared_as<session_stun_mng>();
    timer_batch_.async_wait([self](const boost::system::error_code& ec) { self->handle_batch_timer(ec); });
}

std::uint32_t session_stun_mng::batch_port_step()
{
    const std::uint64_t n = config_->batch_port_list.size();
    const std::uint64_t i = batch_port_ip_index_;
    const bool wrapped = i + 1 == n;
    const std::uint64_t ip = (wrapped || i == n) ? 0 : i + 1;
    batch_port_ip_index_ = ip;
    const std::uint64_t m = batch_ports_.size();
    std::uint64_t j = batch_port_index_;
    if (j >= m)
        j = 0;
    else if (wrapped)
        j = j + 1 == m ? 0 : j + 1;
    batch_port_index_ = j;
    batch_domain_port target = config_->batch_port_list[ip];
    target.port = batch_ports_[j];
    fd0_->send_batch_syn(target, candidate_type::batch_port_addr, static_cast<std::uint32_t>(j));
    if (on_batch_syn)
        on_batch_syn(fd0_.get(), target, candidate_type::batch_port_addr, static_cast<std::uint32_t>(j));
    return 1;
}

std::uint32_t session_stun_mng::batch_fd_step()
{
    const std::uint64_t n = config_->batch_fd_list.size();
    const std::uint64_t c = batch_fd_index_;
    bool pass_on = false;
    if (c >= n) {
        batch_fd_index_ = 0;
    } else if (c + 1 != n) {
        batch_fd_index_ = c + 1;
    } else {
        batch_fd_index_ = 0;
        pass_on = true;
    }
    const bool was_started = batch_fd_iter_started_;
    const auto before = batch_fd_iter_;
    if (!batch_fd_iter_started_) {
        batch_fd_iter_started_ = true;
        batch_fd_iter_ = fdx_stuns_.begin();
    } else if (pass_on && batch_fd_iter_ != fdx_stuns_.end()) {
        ++batch_fd_iter_;
    }
    if (batch_fd_iter_ == fdx_stuns_.end()) {
        batch_fd_finished_ = true;
        return 0;
    }
    if (!batch_fd_iter_->second.session)
        return 0;
    const client_status status = batch_fd_iter_->second.session->status();
    if (status == client_status::uninitialized || status == client_status::connecting) {
        // The socket starts a moment after its creation: its turn waits for it, since a
        // SYN it cannot send yet would be its only one to this address.
        batch_fd_index_ = c;
        if (!was_started)
            batch_fd_iter_started_ = false;
        else if (pass_on)
            batch_fd_iter_ = before;
        return 0;
    }
    const batch_domain_port& target = config_->batch_fd_list[batch_fd_index_];
    batch_fd_iter_->second.session->send_batch_syn(target, candidate_type::batch_fd_addr, batch_fd_iter_->second.index);
    if (on_batch_syn)
        on_batch_syn(batch_fd_iter_->first, target, candidate_type::batch_fd_addr, batch_fd_iter_->second.index);
    return 1;
}

void session_stun_mng::handle_batch_timer(const boost::system::error_code& ec)
{
    if (!running_ || ec || batch_stopped_)
        return;
    const std::uint32_t per_tick = syns_per_tick(config_->send_packet_us);
    std::uint32_t sent = 0;
    if (had_batch_port_started_ && !batch_ports_.empty() && !config_->batch_port_list.empty() && fd0_)
        for (std::uint32_t k = 0; k < per_tick; ++k)
            sent += batch_port_step();
    if (had_batch_fd_started_ && !batch_fd_finished_ && !fdx_stuns_.empty() && !config_->batch_fd_list.empty())
        for (std::uint32_t k = 0; k < per_tick && !batch_fd_finished_; ++k)
            sent += batch_fd_step();
    if (on_batch_tick)
        on_batch_tick(sent);
    start_batch_timer();
}

// ---- punch log and result ------------------------------------------------------------

void session_stun_mng::take_log(session_stun& from, session_stun* under)
{
    const auto& reports = from.report_map();
    if (!reports.empty() && stun_log_.find(under) == stun_log_.end()) {
        std::map<std::string, log_entry> copy;
        for (const auto& kv : reports)
            copy.emplace(kv.first, log_entry{kv.second.json, kv.second.type});
        stun_log_.emplace(under, std::move(copy));
    }
    if (!from.result().empty())
        summary_ = from.result();
    from.clear_report();
}

Json::Value session_stun_mng::build_log(const char* result) const
{
    Json::Value stun(Json::arrayValue);
    Json::Value resend(Json::arrayValue);
    for (const auto& session : stun_log_)
        for (const auto& entry : session.second)
            (entry.second.kind == static_cast<std::uint32_t>(candidate_type::stun_server) ? stun : resend)
                .append(entry.second.json);
    Json::Value log;
    log["uuid"] = config_->uuid;
    log["result"] = result;
    log["status"]["uuid"] = config_->uuid;
    log["status"]["iot"] = iot_log_;
    log["status"]["stun"] = stun;
    log["status"]["p2p"]["summary"] = summary_;
    log["status"]["p2p"]["resend_list"] = resend;
    return log;
}

void session_stun_mng::send_call(const char* path, const std::string& body)
{
    call_param p;
    p.act = "req";
    p.msg = path;
    p.body = body;
    p.did = did();
    session_iot_mng::instance().call(std::move(p));
}

void session_stun_mng::handle_log_success()
{
    if (!running_ || log_reported_)
        return;
    log_collected_ = true;
    for (auto& entry : fdx_stuns_)
        if (entry.second.session)
            take_log(*entry.second.session, entry.first);
    if (fd0_)
        take_log(*fd0_, fd0_.get());
    if (config_->report_log)
        send_call(kPunchLogPath, write_json(build_log("ok")));
    Json::Value result;
    result["result"] = true;
    send_call(kPunchResultPath, write_json(result));
    log_reported_ = true;
    write_log(spdlog::level::info, "[{}] <handle_log_success>, uuid:{}, rand:{}, is_easy_stun:{}",
              mask_log_value(config_->uuid), mask_log_value(std::to_string(config_->random)), is_easy_stun_);
}

void session_stun_mng::handle_log_fail(session_stun* session)
{
    if (!running_ || log_reported_)
        return;
    if (session) {
        log_collected_ = true;
        if (fd0_)
            take_log(*fd0_, session);
        return;
    }
    if (!log_collected_) {
        log_collected_ = true;
        if (fd0_)
            take_log(*fd0_, fd0_.get());
    }
    if (config_->report_log)
        send_call(kPunchLogPath, write_json(build_log("fail")));
    if (!is_easy_stun_) {
        Json::Value result;
        result["result"] = false;
        send_call(kPunchResultPath, write_json(result));
    }
    log_reported_ = true;
    write_log(spdlog::level::info, "[{}] <handle_log_fail>, uuid:{}, rand:{}, is_easy_stun:{}",
              mask_log_value(config_->uuid), mask_log_value(std::to_string(config_->random)), is_easy_stun_);
}

// ---- stop ----------------------------------------------------------------------------

void session_stun_mng::stop_in_loop()
{
    timer_get_list_time_.cancel();
    timer_create_time_.cancel();
    timer_batch_.cancel();
    stop_iot("stop_in_loop");
    stop_p2p("stop_in_loop");
}

void session_stun_mng::stop_p2p(const char* msg)
{
    write_log(spdlog::level::info, "[{}] <stop_p2p>, msg:{}", msg);
    if (stun_)
        stun_->stop_post(msg, true);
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
    fdx_stuns_.clear();
    batch_fd_iter_started_ = false;
}

// ---- streams -------------------------------------------------------------------------

void session_stun_mng::start_business(const char* msg, const task_info& task, const char* extra)
{
    assert(context().running_in_this_thread());
    assert(msg != nullptr);
    write_log(spdlog::level::info, "[{}] <start_business>, msg:{}", msg ? msg : "");
    auto self = shared_as<session_stun_mng>();
    std::string message = msg ? msg : "";
    std::string text = extra ? extra : "";
    context().post([self, message, task, text] {
        if (!self->running_)
            return;
        if (!self->stun_) {
            self->report_fail("<start_business>, but_stun_is_null");
            return;
        }
        if (self->stun_->start_channel(message.c_str(), task, text.empty() ? nullptr : text.c_str()) != 0)
            self->report_fail("<start_business>, but_start_channel_failed");
    });
}

void session_stun_mng::stop_channel(const char* msg, std::uint64_t conn_id)
{
    assert(context().running_in_this_thread());
    auto self = shared_as<session_stun_mng>();
    std::string message = msg ? msg : "";
    context().post([self, message, conn_id] {
        if (self->stun_)
            self->stun_->stop_channel(message.c_str(), conn_id);
    });
}

void session_stun_mng::send_frame(buffer_queue&& frames, std::uint64_t conn_id)
{
    assert(context().running_in_this_thread());
    auto self = shared_as<session_stun_mng>();
    auto shared = std::make_shared<buffer_queue>(std::move(frames));
    context().post([self, shared, conn_id] {
        if (self->running_ && self->stun_)
            self->stun_->send_frame(std::move(*shared), conn_id);
    });
}

void session_stun_mng::stop_cache_msg(std::uint64_t conn_id)
{
    assert(context().running_in_this_thread());
    auto self = shared_as<session_stun_mng>();
    context().post([self, conn_id] {
        if (self->running_ && self->stun_)
            self->stun_->stop_cache_msg(conn_id);
    });
}

std::uint32_t session_stun_mng::get_max_stream_count() const
{
    return config_->max_stream_per_stun;
}

void session_stun_mng::set_stream_buffer(std::uint32_t id)
{
    const std::uint64_t size = std::uint64_t(config_->recv_buf_per_stream) * stream_ids_.size();
    const auto capped = static_cast<int>(std::min<std::uint64_t>(size, 0x7FFFFFFF));
    if (!stun_ || capped == 0)
        return;
    stun_->set_recv_buf_size(capped);
    const int got = stun_->recv_buf_size();
    write_log(spdlog::level::info, "[{}] <add_stream_count>, id:{}, count:{}, set:{}-get:{}", id, stream_ids_.size(),
              capped, got);
}

void session_stun_mng::add_stream_count(std::uint32_t id, const char* msg)
{
    assert(msg != nullptr);
    write_log(spdlog::level::info, "[{}] <add_stream_count>, id:{}, count:{}, msg:{}", id, stream_ids_.size() + 1,
              msg ? msg : "");
    stream_ids_.insert(id);
    set_stream_buffer(id);
}

void session_stun_mng::del_stream_count(std::uint32_t id, const char* msg)
{
    assert(msg != nullptr);
    if (stream_ids_.count(id) == 0)
        return;
    write_log(spdlog::level::info, "[{}] <del_stream_count>, id:{}, count:{}, msg:{}", id, stream_ids_.size() - 1,
              msg ? msg : "");
    stream_ids_.erase(id);
    if (!stream_ids_.empty())
        set_stream_buffer(id);
}

std::shared_ptr<session_stun> session_stun_mng::get_win(std::uint16_t& local_port, std::uint16_t& peer_port) const
{
    if (!stun_)
        return nullptr;
    stun_->get_port(local_port, peer_port);
    return stun_;
}

} // namespace vq_p2p_v1
