// The session's public operations, the waits of its callers, the online answers, the
// local server and connection reports, the port-mapping result, the status record and
// the event to the caller. The path lists live in session_p2p_tasks.cpp, the managers'
// reports in session_p2p_report.cpp.
#include "v1/session/session_p2p.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "v1/common/json_util.h"
#include "v1/common/p2p_protocol.h"
#include "v1/iot/session_iot_mng.h"
#include "v1/session/local_tcp_server.h"
#include "v1/session/session_stun_mng.h"
#include "v1/session/session_turn_mng.h"
#include "vq_p2p_error_code.h"

namespace vq_p2p_v1 {

namespace {

// Marks the status record as undecided; fill_status_once replaces it with 1 for relay or 0 for
// punch.
constexpr std::uint8_t kNoPath = 0xFF;
constexpr std::size_t kRegionsSize = sizeof(_VQ_P2P_STATUS_::regions);
constexpr std::size_t kCurrentRegionSize = sizeof(_VQ_P2P_STATUS_::current_region);

// Forwards to the one session_iot_mng instance and keeps no state. The session itself talks only
// to the session_rendezvous interface, so another implementation can take this one's place.
class iot_mng_rendezvous : public session_rendezvous {
public:
    int subscribe_did(const std::string& did, std::uint32_t session_id,
                      std::weak_ptr<online_listener> session) override
    {
        return session_iot_mng::instance().subscribe_did(did, session_id, std::move(session));
    }
    int unsubscribe_did(const std::string& did, std::uint32_t session_id) override
    {
        return session_iot_mng::instance().unsubscribe_did(did, session_id);
    }
    void add_complex_stun(std::uint32_t session_id, std::shared_ptr<complex_punch_listener> session) override
    {
        session_iot_mng::instance().add_complex_stun(session_id, std::move(session));
    }
    void get_regions_list_and_current_region(const std::string& did, std::string& regions,
                                             std::string& current) override
    {
        session_iot_mng::instance().get_regions_list_and_current_region(did, regions, current);
    }
};

const char* code_text(int code)
{
    return vq_p2p_agent_error_code_message(code);
}

// Looks at the third character only: "ab9x" passes, "ab8x" does not. The length test comes first,
// so a shorter id fails instead of being read past its end.
bool zero_id(const std::string& did)
{
    return did.size() >= 3 && did[2] == '9';
}

} // namespace

std::shared_ptr<session_rendezvous> default_session_rendezvous()
{
    return std::make_shared<iot_mng_rendezvous>();
}

// A null param gives a session without callback, user data or caller connection id, and
// handle_p2p_mode then sends no event. The three results start as uninitialized, which
// check_need_notify_promise_port_map reads as "no answer yet".
session_p2p::session_p2p(io_context& ctx, std::string did, const p2p_session_param* param)
    : client_base(ctx, std::move(did), "session_p2p", {}, 0, true),
      timer_(ctx.context()),
      caller_conn_id_(param ? param->conn_id : 0),
      callback_(param ? param->callback : nullptr),
      user_data_(param ? param->user_data : nullptr),
      local_result_(vq_p2p_uninitialized),
      turn_result_(vq_p2p_uninitialized),
      stun_result_(vq_p2p_uninitialized)
{
    status_.size = kStatusSize;
    status_.proxy = kNoPath;
}

session_p2p::~session_p2p() = default;

// ---- waiting ---------------------------------------------------------------------------

void session_p2p::set_promise(promise_ptr& slot, int value, const char* by)
{
    if (!slot)
        return;
    const bool conn = &slot == &promise_conn_;
    write_log(spdlog::level::info, "[{}] {}, set_value, {}, ret:{}", conn ? "promise_conn" : "promise_port_map", by,
              value);
    settle_promise(slot, value);
}

// Empties the slot before setting the value, so a promise is answered at most once: a second
// result finds no slot and returns. Setting a std::promise twice would throw. The slot is also
// free by the time the caller wakes.
void session_p2p::settle_promise(promise_ptr& slot, int value)
{
    if (!slot)
        return;
    promise_ptr taken = std::move(slot);
    slot.reset();
    taken->set_value(value);
}

// Runs `task` on the io thread and blocks the calling thread until the promise is answered or the
// deadline passes. The task parks the promise in `slot`, where a later event on the io thread
// settles it; this function reads the slot only inside sync_post.
int session_p2p::post_and_wait(promise_ptr& slot, const std::function<void(const promise_ptr&)>& task,
                               std::chrono::milliseconds deadline, const char* name)
{
    // The io thread would block the very task that has to answer the promise, so it is turned away
    // at once.
    if (context().running_in_this_thread())
        return vq_p2p_ctx_err;
    if (!context().running())
        return vq_p2p_app_stopped;
    auto promise = std::make_shared<std::promise<int>>();
    std::future<int> future = promise->get_future();
    auto self = shared_as<session_p2p>();
    write_log(spdlog::level::info, "[{}] {}, begin_wait", name);
    context().post([self, promise, task] { task(promise); });
    int ret = vq_p2p_timeout;
    if (future.wait_for(deadline) == std::future_status::ready) {
        ret = future.get();
    } else {
        // Take the promise back on the io thread: a result arriving later finds no waiter.
        // The deadline ends the work the wait was for, before the caller returns: a mapping's
        // port is closed by then.
        bool taken = false;
        const bool conn = &slot == &promise_conn_;
        context().sync_post(
            [&] {
                // A different value here means that the answer came just after the deadline, or
                // that the slot belongs to another call. Neither may be ended by this one.
                if (slot != promise)
                    return;
                // Emptied before the stop below, whose set_promise would otherwise answer this
                // wait with vq_p2p_app_stopped.
                slot.reset();
                taken = true;
                if (conn)
                    stop_connect_inloop();
                else
                    end_mapping_inloop();
            },
            "post_and_wait", __LINE__);
        // When the promise was not taken back, a result may have arrived between the deadline and
        // the sync_post. Reading it here keeps a mapping that has just succeeded from being
        // reported as timed out while it goes on running.
        if (!taken && future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready)
            ret = future.get();
    }
    write_log(spdlog::level::info, "[{}] {}, end_wait, ret:{}", name, ret);
    return ret;
}

// ---- life cycle ------------------------------------------------------------------------

int session_p2p::start_outside(const Json::Value& json)
{
    (void)json;
    if (did().size() < 4)
        return vq_p2p_wrong_id;
    if (context().running_in_this_thread())
        return vq_p2p_ctx_err;
    // Remains the answer if sync_post cannot run the body.
    int ret = vq_p2p_app_stopped;
    auto self = shared_as<session_p2p>();
    context().sync_post(
        [&] {
            // Tested before running_, so a session that was stopped is refused a restart. Starting
            // a running session again succeeds without arming a second timer wait.
            if (stopped_) {
                ret = vq_p2p_app_stopped;
            } else if (running_) {
                ret = vq_p2p_success;
            } else {
                running_ = true;
                ret = vq_p2p_success;
                arm_timer();
            }
        },
        "start_outside", __LINE__);
    return ret;
}

// Ends the whole session, not one of its calls: stopped_ keeps end_stopping from lowering
// is_stopping_ again. It may be called repeatedly and from either side of the io thread.
int session_p2p::stop_outside()
{
    auto self = shared_as<session_p2p>();
    auto body = [self] {
        self->stopped_ = true;
        self->is_stopping_ = true;
        // The exchange lets one stop do the teardown; a repeated stop, or one of a session never
        // started, leaves with just the flags set.
        if (!self->running_.exchange(false))
            return;
        if (self->timer_armed_) {
            self->timer_armed_ = false;
            boost::system::error_code ignored;
            self->timer_.cancel(ignored);
        }
        // These two answer the parked promises with vq_p2p_app_stopped, so threads blocked in
        // start_connect or start_port_mapping wake now instead of at their deadlines.
        self->stop_connect_inloop();
        self->stop_port_mapping_inloop();
    };
    if (context().running_in_this_thread()) {
        // Made from the event callback: the session's work that called out may be walking
        // its connections, so the stop runs right after that work; nothing of the session
        // starts meanwhile.
        stopped_ = true;
        is_stopping_ = true;
        context().post(body);
        return vq_p2p_success;
    }
    if (context().sync_post(body, "stop_outside", __LINE__) != 0) {
        // No io thread runs: nothing of the session can run again either.
        stopped_ = true;
        is_stopping_ = true;
        running_ = false;
    }
    return vq_p2p_success;
}

// Covers a single tick, since async_wait fires once. The handler holds a shared reference, so the
// session outlives the wait.
void session_p2p::arm_timer()
{
    timer_armed_ = true;
    timer_.expires_after(tick_period);
    auto self = shared_as<session_p2p>();
    timer_.async_wait(context().in_run([self](const boost::system::error_code& ec) { self->handle_timer(ec); }));
}

// ---- connecting ------------------------------------------------------------------------

int session_p2p::start_connect(const char* text)
{
    (void)text;
    // A stop of an earlier call still on its way runs before this one: only the session's
    // own end refuses it.
    if (!running_ || stopped_)
        return vq_p2p_app_stopped;
    // Capturing the bare `this` is enough: the closure that post_and_wait posts holds a shared
    // reference beside the task.
    return post_and_wait(
        promise_conn_, [this](const promise_ptr& p) { start_connect_inloop(p); }, connect_deadline,
        "promise_conn");
}

// Parks the promise and subscribes the device id; online_answer settles the promise later. One
// connect can wait at a time.
void session_p2p::start_connect_inloop(const promise_ptr& promise)
{
    if (!running_ || is_stopping_) {
        promise_ptr slot = promise;
        set_promise(slot, vq_p2p_app_stopped, "by_start_connnect");
        return;
    }
    if (promise_conn_) {
        // The refusal goes through a local copy, because promise_conn_ belongs to the earlier
        // caller, who is still waiting.
        promise_ptr slot = promise;
        set_promise(slot, vq_p2p_session_err, "by_start_connnect_while_waiting");
        return;
    }
    promise_conn_ = promise;
    // Offline answers counted for an earlier connect must not add to this one's total.
    offline_answers_.clear();
    const int ret = rendezvous->subscribe_did(did(), unique_id(), shared_as<session_p2p>());
    // A failed subscription ends the wait here, not at connect_deadline.
    if (ret != 0)
        set_promise(promise_conn_, ret, "by_start_connnect");
}

int session_p2p::stop_connect(const char* text)
{
    (void)text;
    return run_stop(&session_p2p::stop_connect_inloop, stop_wait::posted, "stop_connect");
}

// The frame around both single-call stops: raise is_stopping_, run `body` on the io thread, lower
// the flag again. A session that does not run has nothing to stop, which counts as success.
int session_p2p::run_stop(void (session_p2p::*body)(), stop_wait wait, const char* name)
{
    if (!running_)
        return vq_p2p_success;
    // Raised before the task is queued, so online answers and connection reports that arrive in
    // between are dropped.
    is_stopping_ = true;
    auto self = shared_as<session_p2p>();
    auto task = [self, body] {
        // Set once more, because another stop queued ahead of this one may have lowered the flag
        // in its end_stopping.
        self->is_stopping_ = true;
        if (self->running_)
            ((*self).*body)();
        self->end_stopping();
    };
    // On the io thread (the event callback) the stop cannot wait for itself, and its body
    // must not run under the session work that called out: it runs right after that work.
    if (wait == stop_wait::posted || context().running_in_this_thread())
        context().post(task);
    else
        context().sync_post(task, name, __LINE__);
    return vq_p2p_success;
}

void session_p2p::end_stopping()
{
    // The stop is done: later calls of a session that still runs start afresh.
    if (running_ && !stopped_)
        is_stopping_ = false;
}

// Ends a mapping without a caller's stop: at its deadline, after its failure, or when a new one
// replaces it. The flag is up during the teardown, so listener and connection reports made
// meanwhile are refused.
void session_p2p::end_mapping_inloop()
{
    is_stopping_ = true;
    stop_port_mapping_inloop();
    end_stopping();
}

// Works with no connect waiting too: set_promise passes over an empty slot and the subscription is
// still withdrawn.
void session_p2p::stop_connect_inloop()
{
    set_promise(promise_conn_, vq_p2p_app_stopped, "by_stop_connect_inloop");
    rendezvous->unsubscribe_did(did(), unique_id());
}

// The plain form of the answer: a single code settles the connect. It is posted because
// promise_conn_ is handled on the io thread.
void session_p2p::handle_id_online_status(int code)
{
    if (is_stopping_)
        return;
    auto self = shared_as<session_p2p>();
    context().post([self, code] { self->online_answer(code, false, 0, 0); });
}

// The counted form: `wait_count` is the number of offline answers needed before the connect ends
// as offline, and `request_id` names the request that answered.
void session_p2p::handle_id_online_status(int code, std::uint32_t wait_count, std::uint32_t request_id)
{
    if (is_stopping_)
        return;
    auto self = shared_as<session_p2p>();
    context().post(
        [self, code, wait_count, request_id] { self->online_answer(code, true, wait_count, request_id); });
}

void session_p2p::online_answer(int code, bool counted, std::uint32_t wait_count, std::uint32_t request_id)
{
    // Checked a second time, since a stop may have begun after the answer was posted.
    if (is_stopping_)
        return;
    if (!counted) {
        write_log(spdlog::level::info, "[{}] handle_id_online_status, did_status:{}, unique_id:{}", code_text(code),
                  unique_id());
        set_promise(promise_conn_, code, "by_handle_id_online_status");
        return;
    }
    write_log(spdlog::level::info, "[{}] handle_id_online_status, did_status:{}, unique_id:{}, wait_count:{}-{}, unique_id:{}",
              code_text(code), unique_id(), wait_count, offline_answers_.size(), request_id);
    // A late answer to a connect already settled stops here and leaves nothing in
    // offline_answers_.
    if (!promise_conn_)
        return;
    if (code == vq_p2p_id_offline) {
        // With wait_count 3, the offline answers of requests 11 and 12 are only noted; that of
        // request 13 makes the size 3 and settles the connect as offline. A wait_count of 0 or 1
        // settles on the first.
        offline_answers_.insert(request_id);
        if (offline_answers_.size() >= wait_count)
            set_promise(promise_conn_, code, "by_handle_id_online_status");
        return;
    }
    // Any code but offline, success or error, settles at once, whatever number of offline answers
    // came before.
    set_promise(promise_conn_, code, "by_handle_id_online_status");
}

// ---- port mapping ----------------------------------------------------------------------

int session_p2p::start_port_mapping(const char* json)
{
    if (json == nullptr)
        return vq_p2p_param_err;
    Json::Value root;
    if (!parse_json(json, root))
        return vq_p2p_parse_json_err;
    if (!root.isObject())
        return vq_p2p_parse_json_err;
    std::string protocol;
    if (root.isMember("protocol")) {
        if (!root["protocol"].isString())
            return vq_p2p_param_err;
        protocol = root["protocol"].asString();
    }
    // Zero stands for a missing key and fails the range check below, which makes local_port
    // required while protocol and remote_port are optional.
    std::int64_t local_port = 0;
    if (root.isMember("local_port")) {
        const auto v = json_int64(root, "local_port");
        if (!v)
            return vq_p2p_param_err;
        local_port = *v;
    }
    if (local_port < 1 || local_port > 65535)
        return vq_p2p_param_err;
    // Zero is allowed here, unlike for the local port. Without the key, remote_port_ keeps its
    // present value.
    if (root.isMember("remote_port")) {
        const auto v = json_int64(root, "remote_port");
        if (!v || *v < 0 || *v > 65535)
            return vq_p2p_param_err;
        remote_port_ = static_cast<std::uint32_t>(*v);
    }
    if (!running_ || stopped_)
        return vq_p2p_app_stopped;
    const auto port = static_cast<std::uint32_t>(local_port);
    return post_and_wait(
        promise_port_map_,
        [this, protocol, port](const promise_ptr& p) {
            // The same test was made on the caller's thread, but a stop may have run or begun
            // before this task got its turn.
            if (!running_ || is_stopping_) {
                promise_ptr slot = p;
                set_promise(slot, vq_p2p_app_stopped, "by_start_port_mapping");
                return;
            }
            if (promise_port_map_) {
                // One waiting mapping per session.
                promise_ptr slot = p;
                set_promise(slot, vq_p2p_session_err, "by_start_port_mapping_again");
                return;
            }
            protocol_ = protocol;
            if (local_server_) {
                // A second mapping replaces the one that runs: that one ends first, and the
                // new one starts once the old listener's stop, posted now, has run.
                write_log(spdlog::level::info, "[{}] <start_port_mapping>, replaces_the_running_mapping, port:{}",
                          local_port_);
                // Lowers is_stopping_ again before it returns, so the new mapping's reports are
                // not refused.
                end_mapping_inloop();
                local_port_ = port;
                // Parked after the old mapping's end, which would have answered it with
                // vq_p2p_app_stopped, and before the post, so that a further start_port_mapping
                // finds the slot taken.
                promise_port_map_ = p;
                auto self = shared_as<session_p2p>();
                context().post([self, p] {
                    // The promises differ when a stop or the deadline has ended this wait in the
                    // meantime; starting then would open a mapping that nobody waits for.
                    if (self->promise_port_map_ == p)
                        self->start_port_mapping_inloop(p);
                });
                return;
            }
            local_port_ = port;
            start_port_mapping_inloop(p);
        },
        port_map_deadline, "promise_port_map");
}

// Sets the relay and punch work going and opens the listener, then returns. Their outcomes arrive
// as reports, and check_need_notify_promise_port_map turns them into the caller's answer.
void session_p2p::start_port_mapping_inloop(const promise_ptr& promise)
{
    promise_port_map_ = promise;
    // Tells this mapping from a failed one whose posted teardown is still in the queue.
    ++mapping_number_;
    // Leftover results could settle the new wait wrongly: an old local 0 and turn 0 would read as
    // success before the new listener has opened.
    local_result_ = vq_p2p_uninitialized;
    turn_result_ = vq_p2p_uninitialized;
    stun_result_ = vq_p2p_uninitialized;
    try {
        local_server_ = std::make_shared<local_tcp_server>(context(), did(), shared_as<session_p2p>());
    } catch (const std::bad_alloc&) {
        local_server_.reset();
    }
    // Covers the failed allocation caught above; the caller gets its answer before any path work
    // is begun.
    if (!local_server_) {
        set_promise(promise_port_map_, vq_p2p_alloc_error, "by_start_port_mapping_inloop");
        return;
    }
    relay_calls_.set(relay_calls_per_second, relay_call_burst);
    add_entry(turn_waiting_list_);
    add_entry(stun_waiting_list_);
    before_start_turn("start_port_mapping_inloop");
    before_start_stun("start_port_mapping_inloop");
    // Bound to loopback, so only programs on this machine reach the port. The cast loses nothing,
    // because start_port_mapping lets through just 1 to 65535.
    local_server_->set_listen("127.0.0.1", static_cast<std::uint16_t>(local_port_));
    local_server_->start("start_port_mapping_inloop", 0);
}

int session_p2p::stop_port_mapping(const char* text)
{
    (void)text;
    // The caller's next step (a bind of the port, a new mapping) finds the port closed.
    return run_stop(&session_p2p::stop_port_mapping_inloop, stop_wait::until_done, "stop_port_mapping");
}

// Goes from the waiting caller to the listener, then the connections with their paths, then the
// path lists. With no mapping running it finds empty slots and containers, so it can be called
// again without effect on them.
void session_p2p::stop_port_mapping_inloop()
{
    set_promise(promise_port_map_, vq_p2p_app_stopped, "by_stop_port_mapping_inloop");
    write_log(spdlog::level::info, "[{}] <stop_port_mapping_inloop>, stop_local_server");
    if (local_server_) {
        // On the io thread the listener's stop runs now: the port is closed when this returns.
        local_server_->stop("stop_port_mapping_inloop", {}, 0, true);
        local_server_.reset();
    }
    write_log(spdlog::level::info, "[{}] <stop_port_mapping_inloop>, stop_all_tasks");
    for (auto& [id, task] : all_tasks_) {
        (void)id;
        if (task.client) {
            // stop_post belongs to net_base, which local_connection is cast to here; a client of
            // another kind is just released.
            if (auto net = std::dynamic_pointer_cast<net_base>(task.client))
                net->stop_post("stop_port_mapping_inloop", true);
            task.client.reset();
        }
        if (task.turn) {
            task.turn->stop_path("stop_port_mapping_inloop");
            task.turn.reset();
        }
        if (task.stun) {
            task.stun->stop_path("stop_port_mapping_inloop");
            task.stun.reset();
        }
    }
    write_log(spdlog::level::info, "[{}] <stop_port_mapping_inloop>, stop_all_turn_and_stun");
    for (path_list* list : {&turn_waiting_list_, &turn_punching_list_, &turn_successed_list_, &turn_black_list_,
                            &stun_waiting_list_, &stun_punching_list_, &stun_successed_list_, &stun_black_list_}) {
        for (auto& [id, entry] : *list) {
            (void)id;
            if (entry.turn) {
                entry.turn->stop_path("stop_port_mapping_inloop");
                entry.turn.reset();
            }
            if (entry.stun) {
                entry.stun->stop_path("stop_port_mapping_inloop");
                entry.stun.reset();
            }
        }
        list->clear();
    }
    // Nothing of this mapping is left for a later one to find.
    all_tasks_.clear();
    // Clearing the tasks in bulk bypasses the decrement in client_status_changed, so the count is
    // reset by hand.
    stream_count_ = 0;
}

// Settles the mapping as soon as its outcome is certain. The listener has to answer first, and its
// failure decides alone. After that one working path is enough, while failure needs both. With
// local 0, turn failed and stun uninitialized it keeps waiting; stun 0 then gives success, a stun
// error gives vq_p2p_fail.
void session_p2p::check_need_notify_promise_port_map()
{
    if (!promise_port_map_ || local_result_ == vq_p2p_uninitialized)
        return;
    int value;
    if (local_result_ != 0) {
        value = local_result_;
    } else if (turn_result_ != 0 && stun_result_ != 0) {
        if (turn_result_ == vq_p2p_uninitialized || stun_result_ == vq_p2p_uninitialized)
            return;
        value = vq_p2p_fail;
    } else {
        value = vq_p2p_success;
    }
    write_log(spdlog::level::info,
              "[{}] promise_port_map, set_value, by_check_need_notify_promise_port_map, ret:{}, local:{}, turn:{}, stun:{}",
              value, local_result_, turn_result_, stun_result_);
    if (value != vq_p2p_success) {
        // A failed mapping closes its port before its caller wakes (the listener's stop runs
        // now, on the io thread); the rest of its end, which touches the path lists this
        // report may be walking, is posted before the caller wakes, so that the caller's
        // next call finds the session free.
        if (local_server_)
            local_server_->stop("port_map_failed", {}, 0, true);
        auto self = shared_as<session_p2p>();
        const std::uint32_t number = mapping_number_;
        context().post([self, number] {
            // If a newer mapping has started by now, its number differs and this teardown must not
            // touch it.
            if (self->mapping_number_ == number && self->running_)
                self->end_mapping_inloop();
        });
    }
    // On success just the wait ends; the listener and the paths stay up for the connections to
    // come.
    settle_promise(promise_port_map_, value);
}

// ---- local server and connections ------------------------------------------------------

int session_p2p::handle_local_tcp_server_net_status(std::uint32_t id, client_status status)
{
    assert(context().running_in_this_thread() && "ctx_.running_in_this_thread()");
    if (is_stopping_)
        return vq_p2p_app_stopped;
    auto self = shared_as<session_p2p>();
    // Posted, not handled in place: the listener is reporting from inside its own code, and
    // handling the report may stop it.
    context().post([self, id, status] { self->server_status(id, status); });
    return vq_p2p_success;
}

void session_p2p::server_status(std::uint32_t id, client_status status)
{
    write_log(spdlog::level::info, "[{}] handle_local_tcp_server_net_status, err:{}, unique_id:{}",
              client_status_name(status), id);
    // A listener an ended mapping left reports nothing of the mapping that runs now.
    if (is_stopping_ || !local_server_ || local_server_->unique_id() != id)
        return;
    // Only these two statuses decide the local result. A close that follows a success overwrites
    // it with a failure, which matters only while the caller still waits.
    if (status == client_status::send_ready)
        local_result_ = vq_p2p_success;
    else if (status == client_status::close)
        local_result_ = vq_p2p_fail;
    else
        return;
    check_need_notify_promise_port_map();
}

int session_p2p::handle_local_tcp_client_net_status(std::uint32_t id, client_status status,
                                                     std::shared_ptr<local_connection> client, void* net,
                                                     bool is_conn, bool is_stream, const std::string& msg)
{
    assert(context().running_in_this_thread() && "ctx_.running_in_this_thread()");
    if (is_stopping_)
        return vq_p2p_app_stopped;
    auto self = shared_as<session_p2p>();
    // The closure holds a reference to the client, so the connection lives until its report is
    // handled. `net` is a bare pointer that is merely carried along.
    context().post([self, id, status, client = std::move(client), net, is_conn, is_stream, msg] {
        self->client_status_changed(id, status, client, net, is_conn, is_stream, msg);
    });
    return vq_p2p_success;
}

// Keeps all_tasks_ and stream_count_ in step with the local connections: send_ready adds a task,
// close removes it, other statuses are logged and nothing more.
void session_p2p::client_status_changed(std::uint32_t id, client_status status,
                                        const std::shared_ptr<local_connection>& client, void* net, bool is_conn,
                                        bool is_stream, const std::string& msg)
{
    write_log(spdlog::level::info,
              "[{}] handle_local_tcp_client_net_status, err:{}, unique_id:{}, _is_conn:{}, _is_stream:{}",
              client_status_name(status), id, is_conn, is_stream);
    if (is_stopping_)
        return;
    if (status == client_status::send_ready) {
        // A repeated send_ready must not count the stream twice or ask for a second path.
        if (all_tasks_.count(id))
            return;
        task_info task;
        task.did = did();
        task.client = client;
        task.net = net;
        task.conn_id = id;
        task.is_conn = is_conn;
        task.is_stream = is_stream;
        task.msg = msg;
        // The map stores its own copy. A lasting change to the task has to be made to this entry,
        // not to the local `task` handed on below.
        all_tasks_.emplace(id, task);
        if (is_stream)
            ++stream_count_;
        process_task_add(task);
    } else if (status == client_status::close) {
        auto it = all_tasks_.find(id);
        // A close without a task is normal, for instance after stop_port_mapping_inloop has
        // cleared the map.
        if (it == all_tasks_.end())
            return;
        // Moved out before the erase, so process_task_removed still has the task's clients and
        // paths while the map no longer lists the connection.
        task_info task = std::move(it->second);
        all_tasks_.erase(it);
        if (task.is_stream && stream_count_ > 0)
            --stream_count_;
        process_task_removed(task);
    }
}

// ---- status record and event -----------------------------------------------------------

int session_p2p::agent_status(_VQ_P2P_STATUS_* out)
{
    // A stop of one of its calls leaves the record readable; only the session's end does not.
    if (!running_ || out == nullptr || stopped_)
        return vq_p2p_app_stopped;
    int ret = vq_p2p_app_stopped;
    auto self = shared_as<session_p2p>();
    // Copied on the io thread, so that an update made there cannot be caught half written.
    context().sync_post(
        [&] {
            if (stopped_)
                return;
            std::int32_t size;
            // The caller states the size of its own record in the first four bytes. Zero or less
            // copies nothing and still returns success.
            std::memcpy(&size, out, sizeof(size));
            if (size > 0) {
                // The smaller size wins: a caller with a shorter record gets its leading part, and
                // a longer one keeps its tail untouched.
                std::memcpy(out, &status_, std::min<std::size_t>(static_cast<std::size_t>(size), kStatusSize));
                // The copy has just replaced the caller's size with the session's, so the caller's
                // value is put back.
                std::memcpy(out, &size, sizeof(size));
            }
            ret = vq_p2p_success;
        },
        "agent_status", __LINE__);
    return ret;
}

// Fills `list` and `area` and mirrors them in the status record. For an id that fails zero_id both
// strings stay as passed in, which is empty for the callers below.
void session_p2p::update_regions(const std::string& id, std::string& list, std::string& area)
{
    if (!zero_id(id))
        return;
    rendezvous->get_regions_list_and_current_region(id, list, area);
    // An empty answer leaves the text already in the record alone.
    if (!list.empty())
        std::memcpy(status_.regions, list.data(), std::min(list.size(), kRegionsSize));
    if (!area.empty())
        std::memcpy(status_.current_region, area.data(), std::min(area.size(), kCurrentRegionSize));
}

// Calls the caller's callback directly, on the current thread; a port of 0 or a missing callback
// means no event. The callback may call stop_outside, which then posts its work.
void session_p2p::handle_p2p_mode(std::uint16_t app_port, std::uint8_t mode, const std::string& id)
{
    if (app_port == 0 || callback_ == nullptr)
        return;
    p2p_session_callback event;
    std::memset(&event, 0, sizeof(event));
    event.conn_id = caller_conn_id_;
    event.user_data = user_data_;
    event.is_relay = mode;
    event.app_port = app_port;
    // These strings own the text the event points to, so its pointers are good only during the
    // callback; a caller that wants the regions later has to copy them.
    std::string list, area;
    update_regions(id, list, area);
    // Each text's pointer only when that text has something to say.
    if (!list.empty())
        event.regions = list.c_str();
    if (!list.empty() && !area.empty())
        event.current_region = area.c_str();
    callback_(&event);
}

// Records the kind and protocols of the first path reported. A report with a non-zero ptcp changes
// nothing, nor does any report once proxy is decided, so a later relay does not replace an earlier
// punch.
void session_p2p::fill_status_once(const notify_status_info& info)
{
    if (info.ptcp != 0 || status_.proxy != kNoPath)
        return;
    status_.proxy = info.is_turn ? 1 : 0;
    status_.support = convert_dev_protocol_to_vq_protocol(info.dev_protocol);
    status_.find = convert_dev_protocol_to_vq_protocol(info.matched_protocol);
    status_.app = convert_string_to_vq_protocol(protocol_);
    // Needed only as buffers: what counts here is that update_regions writes the regions into
    // status_.
    std::string list, area;
    update_regions(did(), list, area);
}

} // namespace vq_p2p_v1
