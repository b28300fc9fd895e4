/*
 * Runs one pairing race between relays and then forwards to its winner. The router's reply fills
 * config_, which yields one session per server in turns_, and each session reports back through
 * notify_turn_status. The first success moves its session to turn_ and empties all slots; a
 * failure empties one slot, and the last failure goes to the front end through notify_status.
 * running_ gates these reports and the posted calls, while turn_log_ keeps the timing records
 * after their sessions are dropped. Frames and end requests are forwarded only while turn_ is set.
 */
#include "v1/session/session_turn_mng.h"

#include <algorithm>
#include <cassert>

#include <fmt/format.h>

#include "v1/common/json_util.h"
#include "v1/session/path_log.h"
#include "v1/session/session_turn.h"
#include "vq_p2p_error_code.h"

namespace vq_p2p_v1 {

namespace {

constexpr const char* kRelayPath = "/iot/p2p/relay";
constexpr const char* kRelayLogPath = "/iot/p2p/relay/log";

std::shared_ptr<p2p_turn_config> default_turn_config()
{
    auto c = std::make_shared<p2p_turn_config>();
    c->create_time = session_turn_mng::kDefaultCreateTimeMs;
    c->free_heartbeat_time = 40000;
    c->free_heartbeat_timeout = 60000;
    c->work_heartbeat_time = 1000;
    c->work_heartbeat_timeout = 5000;
    return c;
}

} // namespace

session_turn_mng::session_turn_mng(io_context& ctx, std::string did, std::weak_ptr<client_base> parent,
                                   std::uint32_t id, std::string protocol, std::uint32_t remote_port)
    : path_manager(ctx, std::move(did), "session_turn_mng", std::move(parent), id, std::move(protocol),
                   default_turn_config()),
      remote_port_(remote_port)
{
}

session_turn_mng::~session_turn_mng() = default;

// Only the last entry's delay counts, not the largest. A last delay of 3000 with a create_time of
// 8000 gives 11000 ms. An empty list counts as delay 0, since back() must not be called on it. The
// values are widened before the addition, so large ones meet the cap instead of wrapping around.
std::uint64_t session_turn_mng::pair_wait_ms(const p2p_turn_config& config)
{
    const std::uint64_t create = config.create_time == 0 ? kDefaultCreateTimeMs : config.create_time;
    const std::uint64_t last = config.server_list.empty() ? 0 : config.server_list.back().time;
    return std::min<std::uint64_t>(last + create, kPairWaitCapMs);
}

void session_turn_mng::start_in_loop()
{
    // Taken before the router request, so times measured from start_time_ include the wait for the
    // reply.
    start_time_ = std::chrono::steady_clock::now();
    start_iot("start_in_loop");
}

void session_turn_mng::start_iot(const char* msg)
{
    write_log(spdlog::level::info, "[{}] <start_iot>, msg:{}", msg);
    start_call(kRelayPath, std::string(), msg);
}

void session_turn_mng::handle_reply(const Json::Value& body)
{
    // An unusable reply ends the attempt here, before any session exists: report_fail goes through
    // notify_status, which stops the manager.
    if (!config_->init_iot_config(log_tag(), body)) {
        report_fail("<iot_sess_callback>, <init_turn_info> failed");
        return;
    }
    log_time("recv_iot_list");
    start_p2p("<iot_sess_callback>, sucess");
}

void session_turn_mng::start_p2p(const char* msg)
{
    if (!begin_p2p(msg, !config_->server_list.empty()))
        return;
    const std::size_t count = std::min(config_->server_list.size(), kMaxRelaySessions);
    turns_.assign(count, nullptr);
    // Sessions get a weak reference because the manager owns them through turns_ and turn_; a
    // strong one would form a cycle.
    std::weak_ptr<client_base> self = shared_from_this();
    for (std::size_t i = 0; i < count; ++i) {
        const p2p_server_entry& server = config_->server_list[i];
        auto session = std::make_shared<session_turn>(context(), did(), self, protocol_, start_time_, remote_port_);
        session->set_host(server.ip, server.port);
        session->set_log_ip(turn_log_ip(server.ip, server.port));
        session->set_p2p_util(config_);
        // Stored before start, since notify_turn_status recognises a reporting session by its
        // slot.
        turns_[i] = session;
        session->start("start_pair", std::min<std::uint32_t>(server.time, kPairWaitCapMs));
    }
    // The wait covers the servers actually started: with 40 listed, the copy keeps 32 and its last
    // entry is the 32nd. config_ is shared with the sessions and stays uncut.
    p2p_turn_config capped = *config_;
    capped.server_list.resize(count);
    start_pair_wait(pair_wait_ms(capped));
}

int session_turn_mng::notify_turn_status(const notify_turn_status_param& p)
{
    if (!running_)
        return vq_p2p_app_stopped;
    if (p.status == notify_success) {
        if (turn_)
            return vq_p2p_already_success;
        // Must precede the loop: the records are gathered from the sessions in turns_, and the
        // loop empties every slot.
        handle_log_success();
        const std::string stop_msg =
            fmt::format("other_one:{} =is_win=, {}", static_cast<const void*>(p.session), candidate_type_name(p.win_type));
        for (auto& slot : turns_) {
            if (!slot)
                continue;
            if (slot.get() == p.session)
                turn_ = slot;
            else
                slot->stop_post(stop_msg.c_str(), true);
            slot.reset();
        }
        if (!turn_)
            return vq_p2p_not_found;
        notify_turn_status_param_sub sub;
        sub.msg = stop_msg.c_str();
        sub.status = notify_success;
        sub.net = p.net;
        sub.conn_id = p.conn_id;
        sub.dev_protocol = p.dev_protocol;
        sub.match_protocol = p.match_protocol;
        // sub.msg points into stop_msg, which outlives this call. On an error the winner is given
        // up again and the session gets the code.
        const int ret = notify_status(sub);
        if (ret != 0)
            turn_.reset();
        return ret;
    }
    if (!turn_)
        handle_log_fail(p.session);
    auto it = std::find_if(turns_.begin(), turns_.end(), [&](const auto& s) { return s && s.get() == p.session; });
    if (it != turns_.end()) {
        it->reset();
    } else if (turn_) {
        // A relay stopped after losing can still report. Its slot is already empty, so it is told
        // from the winner by address and ignored.
        if (turn_.get() != p.session)
            return 0;
        turn_.reset();
    }
    // With three relays and no winner, the first two failures leave 2 and then 1 filled slots and
    // return here; the third leaves 0 and ends the attempt. Losing the winner passes at once,
    // because its win emptied the slots.
    if (turn_ || candidate_count() != 0)
        return 0;
    handle_log_fail(nullptr);
    notify_turn_status_param_sub sub;
    sub.msg = "all_turns_failed";
    sub.status = p.status;
    sub.net = p.net;
    sub.conn_id = p.conn_id;
    notify_status(sub);
    return 0;
}

std::size_t session_turn_mng::candidate_count() const
{
    return static_cast<std::size_t>(std::count_if(turns_.begin(), turns_.end(), [](const auto& s) { return !!s; }));
}

int session_turn_mng::report_fail(const std::string& msg)
{
    notify_turn_status_param_sub sub;
    sub.msg = msg.c_str();
    sub.status = notify_fail;
    return notify_status(sub);
}

int session_turn_mng::notify_status(const notify_turn_status_param_sub& sub)
{
    write_log(spdlog::level::info, "[{}] <notify_status>, status:{}, msg:{}", notify_status_name(sub.status), sub.msg);
    if (!running_)
        return vq_p2p_fail;
    // Success only ends the pairing timer. A failure stops the manager before the front end is
    // told, so running_ is tested above this step and not again after it. Other statuses are just
    // passed on.
    if (sub.status == notify_success)
        timer_create_time_.cancel();
    else if (sub.status == notify_fail)
        stop(sub.msg, boost::system::error_code(), 0, true);
    notify_status_info info;
    info.is_turn = true;
    info.conn_id = sub.conn_id;
    info.status = sub.status;
    info.net = sub.net;
    info.msg = sub.msg;
    info.dev_protocol = sub.dev_protocol;
    info.matched_protocol = sub.match_protocol;
    return report_to_front(std::move(info));
}

// Copies a session's records the first time it has any and then clears them, so a repeated call
// adds nothing twice. Null is accepted because callers pass emptied slots too.
void session_turn_mng::gather(session_turn* session)
{
    if (!session)
        return;
    auto& records = session->server_records();
    if (!records.empty() && turn_log_.find(session) == turn_log_.end()) {
        std::map<std::string, Json::Value> copy;
        for (const auto& kv : records)
            copy.emplace(kv.first, kv.second.json);
        turn_log_.emplace(session, std::move(copy));
    }
    records.clear();
}

void session_turn_mng::handle_log_success()
{
    if (!running_ || log_reported_)
        return;
    log_collected_ = true;
    for (const auto& s : turns_)
        gather(s.get());
    send_log("ok");
    // Set even when the configuration asks for no log, so later outcomes collect and send nothing
    // more.
    log_reported_ = true;
    write_log(spdlog::level::info, "[{}] <handle_log_success>, uuid:{}, rand:{}", mask_log_value(config_->uuid),
              mask_log_value(std::to_string(config_->random)));
}

// With a session it only collects that session's records; with null it sends the log, reading the
// slots first if nothing was collected before.
void session_turn_mng::handle_log_fail(session_turn* session)
{
    if (!running_ || log_reported_)
        return;
    if (session) {
        log_collected_ = true;
        gather(session);
        return;
    }
    if (!log_collected_) {
        log_collected_ = true;
        for (const auto& s : turns_)
            gather(s.get());
    }
    send_log("fail");
    log_reported_ = true;
    write_log(spdlog::level::info, "[{}] <handle_log_fail>, uuid:{}, rand:{}", mask_log_value(config_->uuid),
              mask_log_value(std::to_string(config_->random)));
}

// Entries follow map order, by session address and then record name, not the order of the race.
// The explicit array type makes an empty log [] instead of null.
Json::Value session_turn_mng::build_log(const char* result) const
{
    Json::Value turn(Json::arrayValue);
    for (const auto& session : turn_log_)
        for (const auto& entry : session.second)
            turn.append(entry.second);
    Json::Value log;
    log["result"] = result;
    log["uuid"] = config_->uuid;
    log["status"]["iot"] = iot_log_;
    log["status"]["turn"] = turn;
    log["status"]["uuid"] = config_->uuid;
    return log;
}

void session_turn_mng::send_log(const char* result)
{
    if (config_->report_log)
        send_call(kRelayLogPath, write_json(build_log(result)));
}

// After a win the slots are empty, so the winner is stopped through turn_; before a win the loop
// reaches the candidates.
void session_turn_mng::stop_p2p(const char* msg)
{
    write_log(spdlog::level::info, "[{}] <stop_p2p>, msg:{}", msg);
    if (turn_)
        turn_->stop_post(msg, true);
    for (const auto& s : turns_)
        if (s && s != turn_)
            s->stop_post(msg, true);
    turn_.reset();
    turns_.clear();
}

void session_turn_mng::start_business(const char* msg, const task_info& task)
{
    assert(context().running_in_this_thread());
    assert(msg != nullptr);
    write_log(spdlog::level::info, "[{}] <start_business>, msg:{}", msg ? msg : "");
    auto self = shared_as<session_turn_mng>();
    // The handler keeps the manager alive and tests running_ and turn_ when it runs, as both may
    // have changed since the call. A missing relay is reported as a failure here, while send_frame
    // and send_end drop their work silently.
    context().post([self, task] {
        if (!self->running_)
            return;
        if (self->turn_)
            self->turn_->start_business(task);
        else
            self->report_fail("<start_business>, but_turn_is_null");
    });
}

void session_turn_mng::send_frame(buffer_queue&& frames)
{
    assert(context().running_in_this_thread());
    auto self = shared_as<session_turn_mng>();
    // Held through a shared pointer so that copying the handler does not copy the frames.
    auto shared = std::make_shared<buffer_queue>(std::move(frames));
    context().post([self, shared] {
        if (self->running_ && self->turn_)
            self->turn_->send_frame(std::move(*shared));
    });
}

void session_turn_mng::send_end(std::uint32_t ptcp_id, const std::string& uuid)
{
    assert(context().running_in_this_thread());
    auto self = shared_as<session_turn_mng>();
    context().post([self, ptcp_id, uuid] {
        if (self->running_ && self->turn_)
            self->turn_->send_end(ptcp_id, uuid);
    });
}

std::shared_ptr<session_turn> session_turn_mng::get_win(std::uint16_t& local_port, std::uint16_t& remote_port) const
{
    if (!turn_)
        return nullptr;
    turn_->get_port(local_port, remote_port);
    return turn_;
}

std::string session_turn_mng::get_uuid() const
{
    return config_ ? config_->uuid : std::string();
}

} // namespace vq_p2p_v1
