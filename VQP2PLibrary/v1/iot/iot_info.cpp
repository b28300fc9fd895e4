/*
 * Shares one router link among many sessions: it tracks the online state of device ids and carries
 * calls and their replies. subscribe_did and call create the link on demand and record what they
 * need in tables, so a link that is still coming up loses nothing; on send_ready the id list and
 * the pending calls are written. An incoming frame is matched to a waiting call by sequence first,
 * and otherwise may be a state notice, which report passes to the watching sessions. A closed link
 * is replaced while the tables stay. No lock is taken here, so callers must serialise their calls.
 */
#include "v1/iot/iot_info.h"

#include <algorithm>

#include <vector>

#include "v1/common/json_util.h"
#include "v1/common/log.h"
#include "v1/common/v1_frame.h"
#include "v1/net/client_base.h"
#include "vq_p2p_error_code.h"

namespace vq_p2p_v1 {

namespace {

constexpr const char* kSslExtension = "C";
constexpr const char* kOk = "ok";

template <class... Args>
void log_line(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args)
{
    log::instance().write(kModuleNet, level, format, std::forward<Args>(args)...);
}

// Looks at the third character alone, so "ab9x" qualifies; the size test keeps index 2 in range.
bool is_zero_id(const std::string& did)
{
    return did.size() > 2 && did[2] == '9';
}

// The sequence of a reply: the last element of a non-empty "via" array, when it is an
// unsigned 32-bit number. A missing "via" gives 0; one of another form matches no call.
bool read_sequence(const Json::Value& head, std::uint32_t& seq)
{
    seq = 0;
    if (!head.isObject() || !head.isMember("via"))
        return true;
    const Json::Value& via = head["via"];
    if (!via.isArray() || via.empty())
        return true;
    const auto last = json_as_uint64(via[via.size() - 1]);
    // A "via" of [5, 9] gives 9, while a last element of 4294967296 is refused, because the cast
    // below would turn it into 0.
    if (!last || *last > 0xFFFFFFFFu)
        return false;
    seq = static_cast<std::uint32_t>(*last);
    return true;
}

} // namespace

iot_info::iot_info(std::string code, std::string router_address)
    : unique_id_(global_unique_id()), code_(std::move(code)), router_address_(std::move(router_address))
{
}

iot_info::~iot_info() = default;

std::string iot_info::log_tag() const
{
    return fmt::format("this:{}, did:{}, type:iot_info", static_cast<const void*>(this), code_);
}

bool iot_info::make_link(io_context& ctx, const char* reason, unsigned delay_ms, const char* fail_line)
{
    // Remembered so that a closed link can be replaced later, when no caller is there to supply a
    // context.
    ctx_ = &ctx;
    std::shared_ptr<iot_link> link;
    if (const iot_link_factory factory = get_iot_link_factory())
        link = factory(ctx, code_);
    if (!link) {
        if (fail_line)
            log_line(spdlog::level::err, "[iot_info], {}", fail_line);
        return false;
    }
    link->set_router_domain(router_address_);
    link->init_ssl(true, true, true, kSslExtension);
    link->set_record_local_address(true);
    // Stored before the start, so that a status reported during start_private already finds the
    // link. The local pointer keeps the object alive even if link_ is reset meanwhile.
    link_ = link;
    link->start_private(reason, delay_ms);
    return true;
}

// Returns the state of the id when it is already known, without asking the router. Otherwise it
// returns vq_p2p_uninitialized and the answer arrives later through the session's
// handle_id_online_status. A router that has refused this client fails the call before any table
// is touched.
int iot_info::subscribe_did(const std::string& did, std::uint32_t session_id, std::weak_ptr<online_listener> session,
                            io_context& ctx, std::uint32_t candidate_count)
{
    if (router_state_ == kRouterStateRefused)
        return vq_p2p_iot_error;
    int result = vq_p2p_uninitialized;
    // Watched before it is remembered, so that a full table lets another id go.
    const bool newly_watched = watchers_[did].insert(session_id).second;
    const auto it = online_.find(did);
    if (it != online_.end() && it->second != vq_p2p_uninitialized) {
        result = it->second;
    } else {
        if (it == online_.end()) {
            if (const std::size_t let_go = remember_id(did, vq_p2p_uninitialized))
                log_line(spdlog::level::warn, "[{}] <subscribe_did>, subscription_ids_over_limit, let_go:{}",
                         log_tag(), let_go);
        }
        if (link_) {
            // A link that is not ready needs nothing more here: send_ready sends every id in
            // online_, including this one.
            if (link_->status() == client_status::send_ready)
                send_subscription();
        } else if (!make_link(ctx, "subscribe_did_start", 0, "subscribe_did_but_alloc_iot_failed")) {
            // Undoes just what this call added; a session that was already watching the id keeps
            // its watch.
            if (newly_watched) {
                watchers_[did].erase(session_id);
                if (watchers_[did].empty())
                    watchers_.erase(did);
            }
            return vq_p2p_alloc_error;
        }
    }
    // emplace keeps the listener already stored when the session subscribes to a further id.
    subscribers_.emplace(session_id, std::move(session));
    if (candidate_count > 1)
        candidate_counts_[session_id] = candidate_count;
    return result;
}

// The id and its last state stay in online_, so the next subscriber can be answered at once. When
// its last watcher leaves, the id becomes one that remember_id may let go.
int iot_info::unsubscribe_did(const std::string& did, std::uint32_t session_id)
{
    subscribers_.erase(session_id);
    const auto it = watchers_.find(did);
    if (it != watchers_.end()) {
        it->second.erase(session_id);
        if (it->second.empty())
            watchers_.erase(it);
    }
    candidate_counts_.erase(session_id);
    return vq_p2p_success;
}

// Writes the call now if the link is ready, or stores it for send_ready. A call with a callback
// stays in pending_ until it is answered, cancelled or cleared, so one still unanswered is written
// again when a replacement link comes up.
int iot_info::call(std::uint32_t seq, call_param&& param, io_context& ctx)
{
    const int fits = param.check();
    if (fits != vq_p2p_success) {
        log_line(spdlog::level::err, "[{}] <call>, head_too_long, seq_{}", log_tag(), seq);
        return fits;
    }
    param.seq = seq;
    bool written = false;
    if (!link_) {
        if (!make_link(ctx, "call_param_start", 0, "call_param_but_alloc_iot_failed"))
            return vq_p2p_alloc_error;
    } else if (link_->status() == client_status::send_ready) {
        link_->send_in_loop(param.init_buffer());
        written = true;
    }
    // Without a callback nobody waits for the reply: once written the call is done.
    if (written && !param.callback)
        return vq_p2p_success;
    // A punch call is held in both tables. The first reply uses up the entry in pending_, and a
    // second reply with the same sequence still finds its callback here.
    if (param.msg == kPunchCallPath)
        pending_punch_[seq] = param;
    pending_[seq] = std::move(param);
    return vq_p2p_success;
}

int iot_info::cancel(std::uint32_t seq)
{
    pending_.erase(seq);
    pending_punch_.erase(seq);
    return vq_p2p_success;
}

// With a nonzero answer, waiting sessions and pending calls are told first, because answer_waiting
// reads the very tables that are emptied below. With 0 they are dropped silently.
void iot_info::clear(int answer)
{
    if (answer != 0) {
        answer_waiting(answer);
        for (const auto& entry : pending_)
            entry.second.fail(answer);
    }
    if (link_) {
        link_->stop_post("because_iot_info_clear", true);
        link_.reset();
    }
    pending_.clear();
    pending_punch_.clear();
    subscribers_.clear();
    watchers_.clear();
    candidate_counts_.clear();
    online_.clear();
    online_order_.clear();
}

// Adds a new id at the end of the age order and returns how many ids were let go to make room; a
// known id changes nothing and gives 0.
std::size_t iot_info::remember_id(const std::string& did, int state)
{
    if (!online_.emplace(did, state).second)
        return 0;
    online_order_.push_back(did);
    // Ids a session watches stay: only ids the router pushed unasked are let go, oldest first.
    std::size_t let_go = 0;
    auto it = online_order_.begin();
    // With a limit of 3 and ids a, b, c, d of which a is watched, a is skipped and b goes. If
    // every id is watched, the loop runs to the end and the table stays above the limit. A new
    // unwatched id can itself be the one let go.
    while (online_.size() > max_subscribed_ids && it != online_order_.end()) {
        if (watchers_.count(*it) != 0) {
            ++it;
            continue;
        }
        online_.erase(*it);
        it = online_order_.erase(it);
        ++let_go;
    }
    return let_go;
}

// Sends the full id list, including ids whose state is known, and not just the latest addition.
// The caller must make sure that link_ is set. The sequence stays 0, so the head carries no "via".
void iot_info::send_subscription()
{
    Json::Value ids(Json::arrayValue);
    for (const auto& entry : online_)
        ids.append(entry.first);
    Json::Value body(Json::objectValue);
    body["did"] = ids;
    call_param sub;
    sub.act = "req";
    sub.msg = kSubDevStatePath;
    sub.body = write_json(body);
    buffer frame = sub.init_buffer();
    if (frame.empty()) {
        log_line(spdlog::level::err, "[{}] <sub_dev_state>, build_frame_failed, ids:{}", log_tag(), online_.size());
        return;
    }
    link_->send_in_loop(std::move(frame));
}

// Needs link_ to be set. A call with a callback stays in the tables to meet its reply; one without
// is finished once written.
void iot_info::write_call(std::uint32_t seq, const call_param& param)
{
    link_->send_in_loop(param.init_buffer());
    if (!param.callback) {
        pending_punch_.erase(seq);
        // Erasing the entry destroys `param`: the caller walks by key.
        pending_.erase(seq);
    }
}

// Sessions waiting for the first state of an id get `code` once each.
void iot_info::answer_waiting(int code)
{
    // Gathering the sessions first means that one watching several unanswered ids is told once,
    // and that a listener which unsubscribes during its report does not disturb the walk over
    // online_ and watchers_.
    std::set<std::uint32_t> waiting;
    for (const auto& entry : online_) {
        if (entry.second != vq_p2p_uninitialized)
            continue;
        const auto w = watchers_.find(entry.first);
        if (w != watchers_.end())
            waiting.insert(w->second.begin(), w->second.end());
    }
    for (const std::uint32_t sid : waiting) {
        const auto s = subscribers_.find(sid);
        if (s == subscribers_.end())
            continue;
        if (const auto session = s->second.lock())
            session->handle_id_online_status(code);
    }
}

int iot_info::handle_session_iot_net_status(client_status status)
{
    switch (status) {
    case client_status::http_403:
        // From here on subscribe_did fails at once; clear does not reset this state.
        router_state_ = kRouterStateRefused;
        log_line(spdlog::level::warn, "[{}] <net_status>, router_refused_this_client", log_tag());
        answer_waiting(vq_p2p_iot_error);
        break;
    case client_status::close: {
        // Subscriptions and pending calls are kept, so the replacement link takes them over when
        // it becomes ready.
        link_.reset();
        // A router that cannot be looked up or reached is tried again ever later: the
        // pause doubles from replace_delay_ms up to kMaxReplaceDelayMs, and a link that
        // came up starts the count again.
        replace_pause_ms_ = replace_pause_ms_ == 0 ? replace_delay_ms
                                                   : std::min(replace_pause_ms_ * 2, kMaxReplaceDelayMs);
        log_line(spdlog::level::warn, "[{}] <net_status>, link_closed, next_link_in_ms:{}", log_tag(),
                 replace_pause_ms_);
        // With a first pause of 1000 and a cap of 5000, for example, successive closes would wait
        // 1000, 2000, 4000, 5000 and then 5000 again.
        if (ctx_)
            make_link(*ctx_, "call_param_start", replace_pause_ms_, "replace_iot_but_alloc_iot_failed");
        break;
    }
    case client_status::send_ready: {
        if (!link_)
            break;
        replace_pause_ms_ = 0;
        // Ids may have been added while no link was ready, and earlier requests went over a link
        // that is gone, so the list is sent whole.
        if (!online_.empty())
            send_subscription();
        // The keys are copied because write_call may erase entries, which would break a direct
        // walk over pending_. Each key is looked up again before use.
        std::vector<std::uint32_t> seqs;
        for (const auto& entry : pending_)
            seqs.push_back(entry.first);
        for (const std::uint32_t seq : seqs) {
            const auto it = pending_.find(seq);
            if (it != pending_.end())
                write_call(seq, it->second);
        }
        break;
    }
    default:
        break;
    }
    return vq_p2p_success;
}

void iot_info::report(const std::string& did, int state)
{
    const auto w = watchers_.find(did);
    if (w == watchers_.end())
        return;
    // A copy: a session's report may unsubscribe on this thread.
    const std::set<std::uint32_t> sids = w->second;
    for (const std::uint32_t sid : sids) {
        // Looked up afresh for each session, since an earlier report in this loop may have removed
        // it. A session that no longer exists is skipped through its weak pointer.
        const auto s = subscribers_.find(sid);
        if (s == subscribers_.end())
            continue;
        const std::shared_ptr<online_listener> session = s->second.lock();
        if (!session)
            continue;
        const auto count = candidate_counts_.find(sid);
        // For a session with several candidates, an offline report also carries their number and
        // this object's id, so that reports from different iot_info objects can be told apart.
        // Other states use the short form.
        if (count != candidate_counts_.end() && count->second > 1 && state == vq_p2p_id_offline)
            session->handle_id_online_status(vq_p2p_id_offline, count->second, unique_id_);
        else
            session->handle_id_online_status(state);
    }
}

// Handles one received frame: length checks, head, then either the waiting call or the state
// notice. A frame that answers a call ends there and is not read as a notice as well.
int iot_info::handle_session_iot_msg(const net_head* head)
{
    if (!head || !head->data || head->size < kRouterFrameHeadSize) {
        log_line(spdlog::level::err, "[{}] <dispatch_msg>, net_head_is_null", log_tag());
        return vq_p2p_fail;
    }
    const unsigned char* p = head->data;
    const std::uint32_t h = read_u16le(p + 2);
    const std::uint32_t b = read_u32le(p + 4);
    // Summed in 64 bits: with no head and a body length of 0xFFFFFFFF, a 32-bit sum would wrap to
    // 7 and pass the test.
    if (std::uint64_t(kRouterFrameHeadSize) + h + b > head->size) {
        log_line(spdlog::level::err, "[{}] <dispatch_msg>, frame_not_whole, head:{}, body:{}", log_tag(), h, b);
        return vq_p2p_fail;
    }
    if (h == 0 && b == 0) {
        log_line(spdlog::level::debug, "[{}] <dispatch_msg>, recv_heart_beat", log_tag());
        return vq_p2p_success;
    }
    const char* head_text = reinterpret_cast<const char*>(p + kRouterFrameHeadSize);
    const char* body_text = head_text + h;
    std::uint32_t seq = 0;
    bool seq_valid = true;
    std::string msg, act, ret;
    // A frame with a body but no head skips this block. Its sequence is then 0 and its `msg`
    // empty, so unless a call waits under 0 it is dropped below.
    if (h != 0) {
        const std::string_view head_view(head_text, h);
        // The limits are tested on the raw text, before the parser builds anything from it.
        const std::string over = vq_p2p::json_limits_problem(head_view, kRouterHeadLimits);
        if (!over.empty()) {
            log_line(spdlog::level::err, "[{}] <dispatch_msg>, json_head_refused, {}", log_tag(), over);
            return vq_p2p_success;
        }
        Json::Value json;
        if (!vq_p2p::parse_limited_json(head_view, kRouterHeadLimits, json))
            return vq_p2p_parse_json_err;
        msg = json_string(json, "msg").value_or(std::string());
        act = json_string(json, "act").value_or(std::string());
        ret = json_string(json, "ret").value_or(std::string());
        seq_valid = read_sequence(json, seq);
        if (msg.empty() || act.empty() || ret.empty()) {
            log_line(spdlog::level::err, "[{}] <dispatch_msg>, json_head_param_error, url:{}, act:{}, ret:{}, seq_{}",
                     log_tag(), msg, act, ret, seq);
            return vq_p2p_json_head_param_error;
        }
        log_line(spdlog::level::info, "[{}] <dispatch_msg>, recv_success, url:{}, act:{}, ret:{}, seq_{}", log_tag(),
                 msg, act, ret, seq);
    }

    if (seq_valid) {
        call_param answered;
        bool found = false;
        // A notice without "via" is looked up as sequence 0, so calls need nonzero sequences or a
        // notice would be taken for their reply.
        auto it = pending_.find(seq);
        if (it != pending_.end()) {
            // The call is moved out and its entry erased before the callback runs, so the callback
            // may add or cancel calls without affecting the one in hand.
            answered = std::move(it->second);
            pending_.erase(it);
            found = true;
        } else if ((it = pending_punch_.find(seq)) != pending_punch_.end()) {
            answered = std::move(it->second);
            pending_punch_.erase(it);
            found = true;
        }
        if (found) {
            std::string over;
            // The body is measured only if a callback will receive it. One over the limits becomes
            // a failure report, so the caller still gets its answer.
            if (answered.callback && b != 0)
                over = vq_p2p::json_limits_problem(std::string_view(body_text, b), kRouterReplyLimits);
            if (!over.empty()) {
                log_line(spdlog::level::err, "[{}] <dispatch_msg>, reply_body_refused, url:{}, seq_{}, {}", log_tag(),
                         msg, seq, over);
                answered.fail(vq_p2p_parse_json_err);
            } else if (answered.callback) {
                sess_callback_info info;
                // Head and body point straight into the received frame with no terminating zero
                // added, so a callback must go by the lengths.
                info.head = h ? head_text : nullptr;
                info.head_length = h;
                info.body = b ? body_text : nullptr;
                info.body_length = b;
                info.owner = answered.owner;
                info.seq = seq;
                answered.callback(info);
            } else {
                log_line(spdlog::level::warn, "[{}] <dispatch_msg>, call_param.cb_is_null", log_tag());
            }
            return vq_p2p_success;
        }
    }

    if (msg != kSubDevStatePath)
        return vq_p2p_success;
    if (ret != kOk) {
        log_line(spdlog::level::warn, "[{}] <dispatch_msg>, sub_dev_state_ret_is_not_ok", log_tag());
        return vq_p2p_success;
    }
    Json::Value body;
    std::string problem = "not an array";
    if (!vq_p2p::parse_limited_json(std::string_view(body_text, b), kRouterNotifyLimits, body, &problem) ||
        !body.isArray()) {
        log_line(spdlog::level::warn, "[{}] <dispatch_msg>, parse_sub_dev_state_json_body_failed, {}", log_tag(),
                 problem);
        return vq_p2p_success;
    }
    std::map<std::string, int> changed;
    std::size_t let_go = 0;
    for (const Json::Value& element : body) {
        // An element without an id or a numeric "online" is skipped alone; the rest of the array
        // still counts.
        const auto did = json_string(element, "did");
        if (!did || did->empty() || !element.isMember("online") || !element["online"].isNumeric())
            continue;
        const Json::Value& online = element["online"];
        // 1 and 1.0 mean online; 0, 2 and 0.5 mean offline. The type tests come first because
        // asInt64 raises an error for a number outside its range.
        const bool is_online = online.isIntegral() && online.isInt64() && online.asInt64() == 1;
        const int state = is_online ? vq_p2p_success : vq_p2p_id_offline;
        // Done for each online notice of such an id, even when its state has not changed.
        if (is_online && is_zero_id(*did)) {
            if (const auto port = get_rendezvous_port())
                port->set_sub_three(*did, code_);
        }
        // Only new ids and changed states are collected, so a repeated notice reaches no session.
        const auto known = online_.find(*did);
        if (known == online_.end()) {
            let_go += remember_id(*did, state);
            changed[*did] = state;
        } else if (known->second != state) {
            known->second = state;
            changed[*did] = state;
        }
    }
    if (let_go != 0)
        log_line(spdlog::level::warn, "[{}] <dispatch_msg>, subscription_ids_over_limit, let_go:{}", log_tag(),
                 let_go);
    std::string summary;
    // Reports start after the array has been worked through, so a listener that subscribes or
    // unsubscribes cannot disturb the updates to online_.
    for (const auto& [did, state] : changed) {
        summary += fmt::format("[{}, {}] ", did, state == vq_p2p_success ? "1" : "0");
        report(did, state);
    }
    if (!summary.empty())
        log_line(spdlog::level::info, "[{}] dids:{}", log_tag(), summary);
    return vq_p2p_success;
}

// Gives 1 for an id that is not stored, and vq_p2p_uninitialized for one still waiting for its
// first state.
int iot_info::online_state(const std::string& did) const
{
    const auto it = online_.find(did);
    return it == online_.end() ? 1 : it->second;
}

} // namespace vq_p2p_v1
