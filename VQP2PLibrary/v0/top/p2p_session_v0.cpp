/*
 * Offers blocking connect and port-mapping calls on top of managers that work asynchronously on an
 * io thread. A starting call publishes a condition variable from its own stack under
 * status_mutex_, hops to the io thread to begin the work, then sleeps until a notify, a timer or a
 * stop stores a result. start_connect comes first, since a mapping uses the id and any LAN find it
 * leaves behind. start_port_mapping then races turn against stun, lets the winner stop the other,
 * and starts the local server on the chosen path. Call counters tie each stop to the call it was
 * asked for.
 */
#include "v0/top/p2p_session_v0.h"

#include <utility>

#include <json/json.h>

#include "v0/common/io_service_pool.h"
#include "v0/common/traced_post.h"
#include "v0/lan/client_manager_multicast.h"
#include "v0/punch/client_manager_stun.h"
#include "v0/server/client_manager_iot.h"
#include "v0/session/caller_code.h"
#include "v0/session/ip_addr_info.h"
#include "v0/session/protocol_bits.h"
#include "v0/top/local_tcp_server.h"
#include "v0/turn/client_manager_turn.h"
#include "vq_p2p_status.h"

namespace vq_p2p {

namespace {

// Marks a result not yet given; the waits test for it, so no real result may have this value.
constexpr int kPending = -2;
// "timeout" values below this many milliseconds are raised to it.
constexpr int kShortestTimeout = 2000;
// How long a caller waits past its own bound for the io thread to deliver the result
// (only an io thread that no longer runs needs it).
constexpr std::chrono::milliseconds kCallerGrace{5000};
// A local server reports at listen time; its caller waits no longer than this.
constexpr std::chrono::milliseconds kLocalServerWait{20000};

// The caller's JSON: -6 null, -3 not JSON, -6 not an object; else 0.
int parse_caller_json(const char* json, Json::Value& root)
{
    if (!json)
        return vq_p2p_param_err;
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const std::string text(json);
    std::string errors;
    // JsonCpp reports bad syntax by returning false but throws when nesting exceeds its stack
    // limit; both end as the same error.
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors))
            return vq_p2p_parse_json_err;
    } catch (const std::exception&) {
        return vq_p2p_parse_json_err;
    }
    return root.isObject() ? vq_p2p_success : vq_p2p_param_err;
}

// The remote port name of a matched protocol set, tried in this order, a later bit
// replacing an earlier one.
std::string protocol_name_of(std::uint32_t bits)
{
    // The order is not numeric: bits 8, 64 and 4 together (76) pass through https and media and
    // end as http_only, while 0 gives an empty string.
    static const std::pair<std::uint32_t, const char*> order[] = {
        {1, "auto"},     {2, "http"},        {8, "https"}, {32, "telnet"}, {64, "media"},
        {4, "http_only"}, {16, "https_only"}, {128, "ssh"}, {256, "65000"},
    };
    std::string name;
    for (const auto& [bit, text] : order)
        if (bits & bit)
            name = text;
    return name;
}

} // namespace

template <class Body>
void p2p_session::post(const char* name, int line, Body&& body)
{
    post_traced(io_service_, name, line, self(), std::forward<Body>(body));
}

std::shared_ptr<p2p_session> p2p_session::self()
{
    return std::static_pointer_cast<p2p_session>(shared_from_this());
}

// Each manager is held twice: iot_manager_ and multicast_manager_ stay for the session's whole
// life, while iot_ and multicast_ are the ones in use and can be dropped and taken up again.
p2p_session::p2p_session(const std::shared_ptr<client_manager_iot>& iot,
                         const std::shared_ptr<client_manager_multicast>& multicast)
    : io_service_(io_service_pool::instance().get_io_service()), iot_manager_(iot), multicast_manager_(multicast),
      iot_(iot), multicast_(multicast)
{
    net_log::instance().log(kV0Module, spdlog::level::info, "[this:{}] <p2p_session> create", static_cast<const void*>(this));
}

p2p_session::~p2p_session()
{
    net_log::instance().log(kV0Module, spdlog::level::info, "[this:{}] <p2p_session> destroy", static_cast<const void*>(this));
}

// Runs a step on the io thread and returns its result: directly when already there, since waiting
// for itself would never end, otherwise through sync_post, which holds this caller while the
// lambda uses its locals by reference. A step that could not be posted gives vq_p2p_app_stopped.
int p2p_session::hop(const char* name, const std::function<int()>& step)
{
    trace_scope scope(name, __LINE__, this);
    if (io_service_.running_in_this_thread())
        return step();
    int result = vq_p2p_fail;
    auto keep = self();
    const int posted = io_service_.sync_post([&result, &step, keep, name] {
        trace_scope inner(name, __LINE__, keep.get());
        result = step();
    });
    return posted == 0 ? result : vq_p2p_app_stopped;
}

// Ignores its argument; the empty step only shows whether the io thread still takes work.
int p2p_session::init(const char*)
{
    return hop("init", [] { return 0; });
}

int p2p_session::uninit(const char*)
{
    std::uint64_t map_call = 0;
    std::uint64_t conn_call = 0;
    {
        // ended_ is set before the stops are queued, so a start that comes later, or whose io step
        // has not yet run, is refused. The counters are read under the same lock and so name the
        // last calls let in.
        std::lock_guard<std::mutex> lock(status_mutex_);
        ended_ = true;
        map_call = map_call_;
        conn_call = conn_call_;
    }
    run_stop("uninit", [this, map_call, conn_call] {
        stop_port_mapping_task(map_call);
        stop_connect_task(conn_call);
    });
    return 0;
}

void p2p_session::run_stop(const char* name, const std::function<void()>& stop)
{
    // On the io thread the stop cannot wait for itself: it runs right after the work that
    // called it. Elsewhere the caller waits until it has run, so that its next step (a
    // bind of the port, a new mapping) finds the port closed.
    if (io_service_.running_in_this_thread()) {
        post(name, __LINE__, stop);
        return;
    }
    hop(name, [&stop] {
        stop();
        return 0;
    });
}

// Takes status_mutex_, which is not recursive: code that already holds it must read mode_
// directly.
int p2p_session::mode() const
{
    std::lock_guard<std::mutex> lock(status_mutex_);
    return mode_;
}

// ---- connecting ----

int p2p_session::start_connect(const char* json)
{
    // Blocks its caller until the connect is answered, so it must run off the io thread, which
    // delivers the answer. The variable lives on this stack: conn_var_ has to be cleared under the
    // lock before the return, or a late notify would touch a dead object.
    std::condition_variable var;
    {
        std::lock_guard<std::mutex> lock(status_mutex_);
        if (connecting_)
            return vq_p2p_session_err;
        if (ended_)
            return vq_p2p_app_stopped;
        connecting_ = true;
        ++conn_call_;
        conn_result_ = kPending;
        conn_var_ = &var;
    }
    const std::string text = json ? json : "";
    const int ret = hop("start_connect", [this, json, &text] { return start_connect_private(json ? text.c_str() : nullptr); });
    std::unique_lock<std::mutex> lock(status_mutex_);
    if (ret != 0) {
        conn_var_ = nullptr;
        connecting_ = false;
        return ret;
    }
    log(spdlog::level::info, "conn_var begin wait");
    // The answer may have come before this wait begins; the predicate is tested first, so it is
    // not missed. With a timeout of 2000 ms the bound is 7000 ms, and normally the connect timer
    // answers well before it.
    if (!var.wait_for(lock, conn_timeout_ + kCallerGrace, [this] { return conn_result_ != kPending; })) {
        log(spdlog::level::err, "conn_var not answered by the io thread");
        conn_result_ = vq_p2p_timeout;
    }
    conn_var_ = nullptr;
    connecting_ = false;
    log(spdlog::level::info, "conn_var end wait");
    return conn_result_;
}

int p2p_session::start_connect_private(const char* json)
{
    {
        // A stop of this call posted before this step has already run.
        std::lock_guard<std::mutex> lock(status_mutex_);
        if (ended_ || conn_stopped_call_ == conn_call_)
            return vq_p2p_app_stopped;
    }
    // A stopped connect or a chosen path let the managers go; this connect takes them up.
    if (!iot_)
        iot_ = iot_manager_;
    if (!multicast_)
        multicast_ = multicast_manager_;
    Json::Value root;
    const int parsed = parse_caller_json(json, root);
    if (parsed != 0)
        return parsed;
    // A missing member reads as null: without an id the check below fails, without a timeout the
    // default is used.
    const Json::Value& id = root["id"];
    const Json::Value& timeout = root["timeout"];
    if (!id.isString() || (!timeout.isNull() && !timeout.isInt()))
        return vq_p2p_param_err;
    id_ = id.asString();
    const int t = timeout.isNull() ? 0 : timeout.asInt();
    if (id_.empty() || !iot_ || !multicast_)
        return vq_p2p_param_err;
    // A timeout of 500 becomes 2000 and 3000 stays; zero, a negative or a missing value takes
    // default_connect_timeout.
    int effective = t;
    if (t >= 1 && t < kShortestTimeout)
        effective = kShortestTimeout;
    if (effective <= 0)
        effective = static_cast<int>(default_connect_timeout.count());
    {
        std::lock_guard<std::mutex> lock(status_mutex_);
        conn_timeout_ = std::chrono::milliseconds(effective);
    }
    if (conn_timer_)
        conn_timer_->cancel();
    conn_timer_ = std::make_shared<boost::asio::steady_timer>(io_service_.context());
    conn_timer_->expires_after(std::chrono::milliseconds(effective));
    auto timer = conn_timer_;
    auto keep = self();
    // The handler owns the session and the timer, so both outlive a pending wait; comparing the
    // timer later tells this connect's timer from a newer one.
    conn_timer_->async_wait(io_service_.in_run([this, keep, timer](const boost::system::error_code& ec) {
        if (ec)
            return;
        trace_scope scope("p2p_session::start_connect_private", __LINE__, this);
        on_connect_timer(timer);
    }));
    // Both searches run side by side, but only the iot request's return value decides whether the
    // caller starts to wait.
    multicast_->search_one_id(self(), std::string(id_), effective);
    return iot_->get_id_online(self(), std::string(id_), effective);
}

// A cancel does not recall a handler already queued without an error, so the timer must still be
// the current one and really expired before the connect is answered as timed out.
void p2p_session::on_connect_timer(const std::shared_ptr<boost::asio::steady_timer>& timer)
{
    if (!conn_timer_ || conn_timer_ != timer || std::chrono::steady_clock::now() < timer->expiry())
        return;
    conn_timer_.reset();
    connect_notify_private(vq_p2p_timeout, CALL_BY_TIMEOUT, map_info{});
}

// Only posts the stop and returns, unlike stop_port_mapping, so the connecting caller may still be
// waiting when this comes back. The number taken now lets the task skip a connect begun meanwhile.
int p2p_session::stop_connect(const char*)
{
    std::uint64_t call = 0;
    {
        std::lock_guard<std::mutex> lock(status_mutex_);
        call = conn_call_;
    }
    post("stop_connect", __LINE__, [this, call] { stop_connect_task(call); });
    return 0;
}

void p2p_session::stop_connect_task(std::uint64_t call)
{
    {
        std::lock_guard<std::mutex> lock(status_mutex_);
        // A connect begun after the stop was asked for is not the one it stops.
        if (call != conn_call_)
            return;
        // Remembered for the case where the stop runs before start_connect_private, which then
        // refuses to start this call.
        conn_stopped_call_ = call;
    }
    // Answered here, not posted: a posted answer could reach a connect begun meanwhile.
    connect_notify_private(vq_p2p_app_stopped, CALL_BY_STOP, map_info{});
    forget_iot();
    forget_multicast();
}

// Withdraws this session from the manager and drops the pointer; iot_manager_ keeps the manager
// for the next connect. A second call does nothing.
void p2p_session::forget_iot()
{
    if (iot_)
        iot_->remove_session_base(session_number_, std::string(id_));
    iot_.reset();
}

void p2p_session::forget_multicast()
{
    if (multicast_)
        multicast_->remove_session_base(session_number_, std::string(id_));
    multicast_.reset();
}

void p2p_session::connect_notify(vq_p2p_error_code code, unsigned int origin, map_info&& info)
{
    post("connect_notify", __LINE__, [this, code, origin, info = std::move(info)]() mutable {
        connect_notify_private(code, origin, std::move(info));
    });
}

// Takes status_mutex_ itself, so no caller may hold it. While start_connect waits, a report either
// answers it or is dropped; with nobody waiting, a LAN find goes on to the mapping logic, so a
// device found late on the LAN can still win.
void p2p_session::connect_notify_private(int code, unsigned int origin, map_info&& info)
{
    const bool ends_timer = code == 0 || origin == CALL_BY_TIMEOUT || origin == CALL_BY_STOP;
    if (ends_timer && conn_timer_) {
        conn_timer_->cancel();
        conn_timer_.reset();
    }
    std::lock_guard<std::mutex> lock(status_mutex_);
    if (conn_var_) {
        log(spdlog::level::info, "notify conn_var, is_success:{}, {}", code == 0, caller_code_name(origin));
        if (origin != CALL_BY_TIMEOUT && origin != CALL_BY_STOP) {
            // Of the failures only vq_p2p_id_offline ends the wait; others leave it to the other
            // search or the timer.
            if (code != 0 && code != vq_p2p_id_offline)
                return;
            if (code == vq_p2p_id_offline) {
                conn_result_ = vq_p2p_id_offline;
            } else if (origin == CALL_BY_LAN) {
                // The LAN path needs no iot manager. The find is kept twice: lan_info_ survives
                // into later mappings, while map_info_ is rewritten by each of them.
                forget_iot();
                mode_ = CALL_BY_LAN;
                lan_info_ = info;
                map_info_ = std::move(info);
                map_result_ = 0;
                conn_result_ = 0;
            } else {
                conn_result_ = 0;
            }
        } else if (conn_result_ == kPending) {
            conn_result_ = code;
        }
        // Notified under the lock, so the waiter cannot return and destroy its variable before
        // this call is done.
        conn_var_->notify_one();
        conn_var_ = nullptr;
        return;
    }
    if (origin == CALL_BY_LAN)
        map_notify_private(code, CALL_BY_LAN, std::move(info));
}

// ---- port mapping ----

int p2p_session::start_port_mapping(const char* json)
{
    // Waits twice, first for a path and then for the local server to listen, with a separate stack
    // variable for each wait. Like start_connect it must not run on the io thread. mapping_ stays
    // true until the end, so a second call meanwhile gets vq_p2p_session_err.
    std::condition_variable var;
    std::uint64_t call = 0;
    {
        std::lock_guard<std::mutex> lock(status_mutex_);
        if (mapping_)
            return vq_p2p_session_err;
        if (ended_)
            return vq_p2p_app_stopped;
        mapping_ = true;
        call = ++map_call_;
        local_server_var_ = nullptr;
        local_server_result_ = kPending;
        turn_failed_ = false;
        stun_failed_ = false;
        // A mapping starts afresh; only a LAN find made while connecting carries over.
        if (mode_ == CALL_BY_LAN) {
            map_info_ = lan_info_;
            map_result_ = 0;
        } else {
            mode_ = 0;
            map_info_ = map_info{};
            map_result_ = kPending;
        }
        map_var_ = &var;
    }
    // Under status_mutex_ (held by `lock`): a failed mapping lets go of what it started
    // before its caller hears of it, so that the caller's next mapping finds the session free.
    auto finish = [this, call](std::unique_lock<std::mutex>& lock, int result) {
        if (result != 0) {
            // end_failed_mapping takes status_mutex_ on the io thread, so holding it across the
            // hop would deadlock.
            lock.unlock();
            hop("start_port_mapping", [this, call] {
                end_failed_mapping(call);
                return 0;
            });
            lock.lock();
        }
        mapping_ = false;
        return result;
    };
    const std::string text = json ? json : "";
    int r = hop("start_port_mapping", [this, json, &text] { return start_port_mapping_private(json ? text.c_str() : nullptr); });
    std::unique_lock<std::mutex> lock(status_mutex_);
    if (r != 0) {
        // Refused before it started anything (an earlier mapping runs on), or stopped.
        map_var_ = nullptr;
        mapping_ = false;
        return r;
    }
    log(spdlog::level::info, "map_var begin wait");
    if (!var.wait_for(lock, map_wait_limit + kCallerGrace, [this] { return map_result_ != kPending; })) {
        log(spdlog::level::err, "map_var not answered by the io thread");
        map_result_ = vq_p2p_timeout;
    }
    log(spdlog::level::info, "map_var end wait");
    r = map_result_;
    map_var_ = nullptr;
    if (r != 0)
        return finish(lock, r);

    std::condition_variable server_var;
    // Published before the server starts, because local_server_notify_private drops a report that
    // finds no variable.
    local_server_var_ = &server_var;
    lock.unlock();
    r = hop("start_port_mapping", [this] {
        const int found = find_lan_protocol();
        return found != 0 ? found : start_local_server();
    });
    lock.lock();
    if (r != 0) {
        local_server_var_ = nullptr;
        return finish(lock, r);
    }
    log(spdlog::level::info, "local_server_var begin wait");
    if (!server_var.wait_for(lock, kLocalServerWait, [this] { return local_server_result_ != kPending; })) {
        log(spdlog::level::err, "local_server_var not answered in time");
        local_server_result_ = vq_p2p_timeout;
    }
    local_server_var_ = nullptr;
    log(spdlog::level::info, "local_server_var end wait");
    return finish(lock, local_server_result_);
}

// Checks the arguments before it stops the earlier mapping, so a bad one leaves that mapping
// running. Returning 0 means that a path search is under way or a LAN result is already there.
int p2p_session::start_port_mapping_private(const char* json)
{
    {
        std::lock_guard<std::mutex> lock(status_mutex_);
        if (ended_ || map_stopped_call_ == map_call_)
            return vq_p2p_app_stopped;
    }
    Json::Value root;
    const int parsed = parse_caller_json(json, root);
    if (parsed != 0)
        return parsed;
    const Json::Value& protocol = root["protocol"];
    const Json::Value& port = root["local_port"];
    if (!protocol.isString() || !port.isInt())
        return vq_p2p_param_err;
    remote_port_ = protocol.asString();
    local_port_ = port.asInt();
    if (remote_port_.empty() || local_port_ <= 0 || local_port_ > 65535)
        return vq_p2p_param_err;
    // What an earlier mapping left running is stopped before this one starts.
    stop_path_managers(CALL_BY_STOP);
    if (local_server_) {
        local_server_->stop(CALL_BY_STOP);
        local_server_.reset();
    }
    const int ret = start_all_session();
    if (ret == 0 && mode() != CALL_BY_LAN) {
        map_timer_ = std::make_shared<boost::asio::steady_timer>(io_service_.context());
        map_timer_->expires_after(map_wait_limit);
        auto timer = map_timer_;
        auto keep = self();
        map_timer_->async_wait(io_service_.in_run([this, keep, timer](const boost::system::error_code& ec) {
            if (ec)
                return;
            trace_scope scope("p2p_session::map_timer", __LINE__, this);
            on_map_timer(timer);
        }));
    }
    return ret;
}

// Chooses between the two ways to a path: with an iot manager and no LAN find it starts turn and
// stun together; with a LAN find there is nothing to start. Otherwise, for instance after a
// stopped connect dropped iot_, it fails.
int p2p_session::start_all_session()
{
    if (iot_ && mode() != CALL_BY_LAN) {
        auto me = std::static_pointer_cast<p2p_session_base>(self());
        turn_ = std::make_shared<client_manager_turn>(id_, iot_, remote_port_, me);
        stun_ = std::make_shared<client_manager_stun>(id_, iot_, remote_port_, me);
        if (!turn_ || !stun_) {
            log(spdlog::level::err, "make_shared<client_manager_turn|client_manager_stun> failed");
            return vq_p2p_fail;
        }
        if (configure_turn)
            configure_turn(*turn_);
        if (configure_stun)
            configure_stun(*stun_);
        turn_->start();
        stun_->start();
        return 0;
    }
    // The LAN won while connecting: the map wait finds its result already there.
    if (multicast_ && mode() == CALL_BY_LAN)
        return 0;
    return vq_p2p_fail;
}

// Tolerates managers and a timer that are already gone, so the stop, timeout and restart paths can
// all call it. origin is only passed on.
void p2p_session::stop_path_managers(unsigned int origin)
{
    if (map_timer_) {
        map_timer_->cancel();
        map_timer_.reset();
    }
    if (turn_)
        turn_->stop(origin);
    turn_.reset();
    if (stun_)
        stun_->stop(origin);
    stun_.reset();
}

// Answers the mapping wait as timed out if it is still open, then stops both managers after
// letting go of status_mutex_. If a result came first, the winning manager is left alone.
void p2p_session::on_map_timer(const std::shared_ptr<boost::asio::steady_timer>& timer)
{
    if (!map_timer_ || map_timer_ != timer || std::chrono::steady_clock::now() < timer->expiry())
        return;
    map_timer_.reset();
    {
        std::lock_guard<std::mutex> lock(status_mutex_);
        if (!map_var_ || map_result_ != kPending)
            return;
        log(spdlog::level::info, "notify map_var, is_success:false, {}", caller_code_name(CALL_BY_TIMEOUT));
        map_result_ = vq_p2p_timeout;
        map_var_->notify_one();
        map_var_ = nullptr;
    }
    stop_path_managers(CALL_BY_TIMEOUT);
}

void p2p_session::map_notify(vq_p2p_error_code code, unsigned int origin, map_info&& info)
{
    post("map_notify", __LINE__, [this, code, origin, info = std::move(info)]() mutable {
        std::lock_guard<std::mutex> lock(status_mutex_);
        map_notify_private(code, origin, std::move(info));
    });
}

// Must be called with status_mutex_ held and on the io thread. The first success ends the wait: it
// records the path, stops the losing managers and cancels the timer. Turn and stun failures are
// remembered, and with no wait open only a LAN find is recorded.
void p2p_session::map_notify_private(int code, unsigned int origin, map_info&& info)
{
    // A manager a later mapping replaced (or one already stopped) may still report as it
    // closes: that report is not about the paths this mapping waits for.
    if (info.reporter && (origin == CALL_BY_STUN || origin == CALL_BY_TURN)) {
        // Stays empty when the manager is gone, so a numbered report from a stopped one never
        // matches; a report numbered 7 is also dropped when the current manager has 9.
        std::optional<std::uint32_t> current;
        if (origin == CALL_BY_STUN && stun_)
            current = stun_->iot_index();
        else if (origin == CALL_BY_TURN && turn_)
            current = turn_->iot_index();
        if (info.reporter != current) {
            log(spdlog::level::warn, "map_notify from a replaced manager ignored, code:{}, {}", code,
                caller_code_name(origin));
            return;
        }
    }
    if (map_var_) {
        log(spdlog::level::info, "notify map_var, is_success:{}, {}", code == 0, caller_code_name(origin));
        if (origin == CALL_BY_TIMEOUT || origin == CALL_BY_STOP) {
            map_result_ = code;
            map_var_->notify_one();
            map_var_ = nullptr;
            return;
        }
        if (code != 0) {
            // A failure ends the wait only once both managers have given up.
            if (origin == CALL_BY_TURN)
                turn_failed_ = true;
            else if (origin == CALL_BY_STUN)
                stun_failed_ = true;
            // If turn fails while stun is still trying, the caller goes on waiting; a LAN failure
            // sets neither flag.
            if (turn_failed_ && stun_failed_) {
                map_result_ = vq_p2p_fail;
                map_var_->notify_one();
                map_var_ = nullptr;
                if (map_timer_) {
                    map_timer_->cancel();
                    map_timer_.reset();
                }
            }
            return;
        }
        if (origin == CALL_BY_LAN) {
            if (stun_)
                stun_->stop(CALL_BY_LAN);
            stun_.reset();
            if (turn_)
                turn_->stop(CALL_BY_LAN);
            turn_.reset();
            forget_iot();
            lan_info_ = info;
        } else if (origin == CALL_BY_STUN) {
            forget_multicast();
            if (turn_)
                turn_->stop(CALL_BY_STUN);
            turn_.reset();
        } else if (origin == CALL_BY_TURN) {
            forget_multicast();
            if (stun_)
                stun_->stop(CALL_BY_TURN);
            stun_.reset();
        }
        if (origin == CALL_BY_LAN || origin == CALL_BY_STUN || origin == CALL_BY_TURN)
            mode_ = static_cast<int>(origin);
        if (map_timer_) {
            map_timer_->cancel();
            map_timer_.reset();
        }
        map_info_ = std::move(info);
        map_result_ = 0;
        map_var_->notify_one();
        map_var_ = nullptr;
        if (local_server_)
            local_server_->set_remote_port(protocol_name_of(map_info_.matched_protocol));
        return;
    }
    // Only with no path chosen yet: a mapping already running over stun or turn must not have its
    // mode changed underneath it.
    if (origin == CALL_BY_LAN && mode_ == 0) {
        forget_iot();
        mode_ = CALL_BY_LAN;
        lan_info_ = info;
        map_info_ = std::move(info);
        map_result_ = code;
    }
}

// Fills in port and protocol bits for a LAN path from the device's own lists; for other paths it
// does nothing and returns 0. With protocols http and media on ports 80 and 8080 and auto wanted,
// https misses, http matches, port becomes 80, matched_protocol gains 2, device_protocols 66 and
// app_protocol 1.
int p2p_session::find_lan_protocol()
{
    std::lock_guard<std::mutex> lock(status_mutex_);
    if (mode_ != CALL_BY_LAN)
        return 0;
    if (map_info_.protocols.empty())
        return vq_p2p_protocol_empty;
    std::string name = "empty";
    int port = 0;
    auto search = [&](const std::string& wanted) {
        for (std::size_t i = 0; i < map_info_.protocols.size(); ++i) {
            if (map_info_.protocols[i] == wanted && i < map_info_.ports.size()) {
                name = wanted;
                port = map_info_.ports[i];
                return true;
            }
        }
        return false;
    };
    if (remote_port_ == "auto") {
        for (const char* wanted : {"https", "http", "media"})
            if (search(wanted))
                break;
    } else {
        search(remote_port_);
    }
    if (name == "empty" || port == 0)
        return vq_p2p_protocol_not_find;
    for (const auto& p : map_info_.protocols)
        map_info_.device_protocols |= protocol_bit(p);
    map_info_.matched_protocol |= protocol_bit(name);
    map_info_.app_protocol |= protocol_bit(remote_port_);
    map_info_.port = port;
    return 0;
}

// Returning 0 says only that the listener was started; whether it listens comes later through
// local_server_notify.
int p2p_session::start_local_server()
{
    std::vector<_ip_addr_info_> addresses;
    int mode = 0;
    {
        std::lock_guard<std::mutex> lock(status_mutex_);
        addresses.push_back(_ip_addr_info_{map_info_.ip, map_info_.port, 0});
        mode = mode_;
    }
    // The session owns the server and the server holds the session weakly, so the two form no
    // ownership cycle.
    local_server_ = std::make_shared<local_tcp_server>(id_, iot_, std::static_pointer_cast<p2p_session_base>(self()),
                                                       static_cast<unsigned int>(mode), stun_, std::move(addresses));
    if (!local_server_) {
        log(spdlog::level::err, "make_shared<local_tcp_server> failed");
        return vq_p2p_fail;
    }
    if (configure_server)
        configure_server(*local_server_);
    local_server_->set_ip_and_port("127.0.0.1", local_port_);
    local_server_->set_remote_port(remote_port_);
    local_server_->start();
    return 0;
}

void p2p_session::local_server_notify(vq_p2p_error_code code, unsigned int origin)
{
    post("local_server_notify", __LINE__, [this, code, origin] { local_server_notify_private(code, origin); });
}

// Only the first report counts: the variable is cleared with it, and a report that finds none is
// dropped.
void p2p_session::local_server_notify_private(int code, unsigned int origin)
{
    std::lock_guard<std::mutex> lock(status_mutex_);
    if (!local_server_var_)
        return;
    log(spdlog::level::info, "notify local_server_var, is_success:{}, {}", code == 0, caller_code_name(origin));
    local_server_result_ = code;
    local_server_var_->notify_one();
    local_server_var_ = nullptr;
}

int p2p_session::stop_port_mapping(const char*)
{
    std::uint64_t call = 0;
    {
        std::lock_guard<std::mutex> lock(status_mutex_);
        call = map_call_;
    }
    run_stop("stop_port_mapping", [this, call] { stop_port_mapping_task(call); });
    return 0;
}

void p2p_session::stop_port_mapping_task(std::uint64_t call)
{
    {
        // A mapping begun after the stop was asked for is not the one it stops. The waits
        // are answered here, not posted: a posted answer could reach a mapping begun meanwhile.
        std::lock_guard<std::mutex> lock(status_mutex_);
        if (call != map_call_)
            return;
        map_stopped_call_ = call;
        map_notify_private(vq_p2p_app_stopped, CALL_BY_STOP, map_info{});
    }
    stop_path_managers(CALL_BY_STOP);
    // Called after the lock is released, since it takes status_mutex_ itself; it frees a caller
    // waiting for the server.
    local_server_notify_private(vq_p2p_app_stopped, CALL_BY_STOP);
    if (local_server_)
        local_server_->stop(CALL_BY_STOP);
    local_server_.reset();
}

// Cleans up like the stop task but answers nobody, because start_port_mapping already holds its
// result; the number check spares a mapping begun since.
void p2p_session::end_failed_mapping(std::uint64_t call)
{
    {
        std::lock_guard<std::mutex> lock(status_mutex_);
        if (call != map_call_)
            return;
    }
    stop_path_managers(CALL_BY_STOP);
    if (local_server_)
        local_server_->stop(CALL_BY_STOP);
    local_server_.reset();
}

int p2p_session::status(_VQ_P2P_STATUS_* out)
{
    if (!out)
        return vq_p2p_fail;
    std::lock_guard<std::mutex> lock(status_mutex_);
    out->support = map_info_.device_protocols;
    out->find = map_info_.matched_protocol;
    out->app = map_info_.app_protocol;
    // With no path chosen, proxy keeps the value the caller put there.
    if (mode_ == CALL_BY_TURN)
        out->proxy = 1;
    else if (mode_ == CALL_BY_STUN)
        out->proxy = 0;
    else if (mode_ == CALL_BY_LAN)
        out->proxy = 2;
    return 0;
}

// Reads the pointers on the io thread, where the session's steps change them, and so sees them
// between steps.
p2p_session::snapshot p2p_session::snapshot_for_test()
{
    snapshot out;
    io_service_.sync_post([&] {
        out.iot = iot_ != nullptr;
        out.multicast = multicast_ != nullptr;
        out.turn = turn_ != nullptr;
        out.stun = stun_ != nullptr;
        out.server = local_server_ != nullptr;
    });
    return out;
}

} // namespace vq_p2p
