// The managers' reports to the session: success, failure, the change and end
// acknowledgements of a stream moving from its relay to a punched path. They move
// attempts between the lists, give paths to waiting connections, hold failed attempts
// back, decide the mapping's result and fill the status record once.
#include <algorithm>
#include <cassert>

#include <fmt/format.h>

#include "v1/session/path_report.h"
#include "v1/session/session_p2p.h"
#include "vq_p2p_error_code.h"

namespace vq_p2p_v1 {

namespace {
// Both texts go to the managers' stop and stream-count calls. The first is used when the end of a
// relay takes a task's punched path with it, the second for the reverse.
constexpr const char* kTurnFailedReason = "turn_switch_to_stun_failed_because_turn_is_failed";
constexpr const char* kStunFailedReason = "turn_switch_to_stun_failed_because_stun_is_failed";
} // namespace

// Looks the entry up by manager id, then accepts it only if that entry's own manager is the one
// that made the report. An entry whose manager of the asked kind is null never matches. "Not
// found" is the end of the list passed in, so callers must compare with that same list.
path_list::iterator session_p2p::find_entry(path_list& list, const notify_status_info& info, bool turn)
{
    auto it = list.find(info.mng_id);
    if (it == list.end())
        return list.end();
    const client_base* who = turn ? (it->second.turn ? it->second.turn->reporter() : nullptr)
                                  : (it->second.stun ? it->second.stun->reporter() : nullptr);
    return who != nullptr && who == info.mng ? it : list.end();
}

// Searches every attempt list and then the tasks by reporter. It has to run before the report is
// handled, because turn_end and stun_end erase the very entries it looks for.
bool session_p2p::reported_by_this_mapping(const notify_status_info& info)
{
    for (path_list* list : {&turn_waiting_list_, &turn_punching_list_, &turn_successed_list_, &turn_black_list_,
                            &stun_waiting_list_, &stun_punching_list_, &stun_successed_list_, &stun_black_list_}) {
        if (find_entry(*list, info, info.is_turn) != list->end())
            return true;
    }
    // A relay given to a task by turn_success is in none of the lists any more, so the tasks have
    // to be searched as well.
    for (const auto& [id, task] : all_tasks_) {
        (void)id;
        const client_base* who = info.is_turn ? (task.turn ? task.turn->reporter() : nullptr)
                                              : (task.stun ? task.stun->reporter() : nullptr);
        if (who != nullptr && who == info.mng)
            return true;
    }
    return false;
}

task_info* session_p2p::find_task(const notify_status_info& info)
{
    // The task map has 32-bit keys. Without this check the cast would cut a larger id down to
    // another task's key, for example 0x100000005 to 5.
    if (info.conn_id > 0xFFFFFFFFull)
        return nullptr;
    auto it = all_tasks_.find(static_cast<std::uint32_t>(info.conn_id));
    if (it == all_tasks_.end())
        return nullptr;
    task_info& task = it->second;
    // The connection id alone is not enough: the task must still hold the reporting manager. A
    // task whose relay was released or replaced therefore ignores late reports from the old one.
    if (info.is_turn)
        return task.turn && task.turn->reporter() == info.mng ? &task : nullptr;
    return task.stun && task.stun->reporter() == info.mng && task.conn_id == info.conn_id ? &task : nullptr;
}

task_info* session_p2p::find_reported_task(const notify_status_info& info, const char* what)
{
    task_info* task = find_task(info);
    if (!task) {
        write_log(spdlog::level::warn, "[{}] <notify_status>, but_not_found_in_all_tasks, conn_id:{}, ptcp_{}",
                  info.conn_id, info.ptcp);
        return nullptr;
    }
    write_log(spdlog::level::info,
              "[{}] <notify_status>, {}, net:{}, did:{}, conn_id:{}, ptcp_{}, stun:{}, is_switching:{}", what,
              fmt::ptr(info.net), info.did, info.conn_id, info.ptcp, fmt::ptr(info.mng), task->is_switching);
    return task;
}

// Entry point for the managers' reports. It first settles the mapping's result for the reporting
// kind of path, then passes the report to the handler that moves entries and tasks.
int session_p2p::handle_port_map_status(notify_status_info info)
{
    assert(context().running_in_this_thread() && "ctx_.running_in_this_thread()");
    if (is_stopping_)
        return vq_p2p_app_stopped;
    write_log(spdlog::level::info, "[{}] <notify_status>, begin, is_turn:{}, net:{}, did:{}, conn_id:{}, ptcp_{}, status:{}, msg:{}",
              info.is_turn, fmt::ptr(info.net), info.did, info.conn_id, info.ptcp, notify_status_name(info.status),
              info.msg ? info.msg : "");
    int& result = info.is_turn ? turn_result_ : stun_result_;
    // Only the first report of each kind counts. A relay that succeeded and fails later leaves
    // turn_result_ at success, and the waiting caller is not notified again from here.
    if (result == vq_p2p_uninitialized && reported_by_this_mapping(info)) {
        result = info.status == notify_success ? vq_p2p_success : vq_p2p_fail;
        check_need_notify_promise_port_map();
    }
    switch (info.status) {
    case notify_success:
        fill_status_once(info);
        if (info.is_turn)
            return turn_success(info);
        // A punch success with a connection id concerns one connection on an already punched
        // manager, so it only confirms that the task exists. Id 0 means the manager itself got
        // through, and that is what stun_success distributes.
        if (info.conn_id != 0)
            return find_reported_task(info, "find_ptcp_success") ? vq_p2p_success : vq_p2p_fail;
        return stun_success(info);
    case notify_change_ack:
        return change_ack(info);
    // A failure and an end acknowledgement both finish a path. For relays turn_end still reads the
    // status, since only the acknowledgement can complete a switch.
    case notify_fail:
    case notify_end_ack:
        return info.is_turn ? turn_end(info) : stun_end(info);
    default:
        return vq_p2p_success;
    }
}

// A relay serves a single task. The finished attempt leaves the punching list and goes to the
// first task in key order that has no path at all, or is kept in the succeeded list when there is
// none.
int session_p2p::turn_success(const notify_status_info& info)
{
    int ret = vq_p2p_success;
    auto it = find_entry(turn_punching_list_, info, true);
    if (it == turn_punching_list_.end()) {
        write_log(spdlog::level::warn, "[{}] <notify_status>, but_not_find_in_turn_punching_list");
        ret = vq_p2p_fail;
    } else {
        // One success ends the run of failures, so the next relay failure is again held back for
        // one tick only.
        turn_failures_ = 0;
        const std::uint32_t id = it->first;
        // The entry is copied before the erase, which invalidates the iterator and drops the
        // list's reference to the manager.
        path_entry entry = it->second;
        turn_punching_list_.erase(it);
        auto t = std::find_if(all_tasks_.begin(), all_tasks_.end(),
                              [](const auto& kv) { return !kv.second.turn && !kv.second.stun; });
        if (t != all_tasks_.end()) {
            task_info& task = t->second;
            task.turn = entry.turn;
            const std::string text =
                fmt::format("<notify_status>, find_turn_success, net:{}, did:{}, conn_id:{}, ptcp_{}, turn:{}",
                            fmt::ptr(info.net), info.did, info.conn_id, info.ptcp, fmt::ptr(info.mng));
            write_log(spdlog::level::info, "[{}] {}", text);
            start_business(text.c_str(), task, true, p2p_bind_type::by_wait_one_success);
            // The relay has just been used up by this task, so a new attempt is queued unless the
            // check finds that one is already there.
            if (!check_in_turn_task_list()) {
                add_entry(turn_waiting_list_);
                write_log(spdlog::level::info, "[{}] <notify_status>, add_turn_waiting_list, because_consume_one, did:{}",
                          info.did);
            } else {
                write_log(spdlog::level::info,
                          "[{}] <notify_status>, no_need_to_add_turn_waiting_list_because_exist_one, did:{}", info.did);
            }
        } else {
            turn_successed_list_[id] = entry;
            write_log(spdlog::level::info, "[{}] <notify_status>, add_turn_successed_list, because_no_task, did:{}",
                      info.did);
        }
    }
    // Runs for an unmatched report too, so entries already waiting get their chance to start
    // either way.
    if (!turn_waiting_list_.empty())
        before_start_turn("<notify_status>, turn_success, turn_waiting_list_is_not_empty");
    return ret;
}

// Unlike a relay, a punched manager is shared. It stays in the succeeded list and is offered to
// each task that has no punched path yet, whether that task is on a relay or still without a path.
int session_p2p::stun_success(const notify_status_info& info)
{
    auto it = find_entry(stun_punching_list_, info, false);
    if (it == stun_punching_list_.end()) {
        write_log(spdlog::level::warn, "[{}] <notify_status>, but_not_find_in_stun_punching_list");
        if (!stun_waiting_list_.empty())
            before_start_stun("<notify_status>, stun_success, stun_waiting_list_is_not_empty");
        return vq_p2p_fail;
    }
    const std::uint32_t id = it->first;
    stun_successed_list_[id] = it->second;
    stun_punching_list_.erase(it);
    write_log(spdlog::level::info, "[{}] <notify_status>, add_stun_successed_list, did:{}", info.did);
    const std::shared_ptr<stun_path> m = stun_successed_list_[id].stun;
    for (auto& [conn, task] : all_tasks_) {
        (void)conn;
        if (task.stun)
            continue;
        // Moving off a relay needs the relay's uuid. While that is empty the task is passed over
        // and stays on its relay.
        const std::string uuid = task.turn ? task.turn->get_uuid() : std::string();
        if (task.turn && uuid.empty()) {
            write_log(spdlog::level::warn,
                      "[{}] <turn_switch_to_stun>, start_stun_failed_because_uuid_is_empty, net:{}, did:{}, conn_id:{}",
                      fmt::ptr(task.net), task.did, task.conn_id);
            continue;
        }
        // Streams take up room on the manager. Each one is counted before the next task is looked
        // at, so can_add_stream sees the current load, and a refused stream keeps what it had. The
        // count is given back through del_stream_count when the path is dropped.
        if (task.is_stream) {
            if (!m->can_add_stream())
                continue;
            m->add_stream_count(static_cast<std::uint32_t>(task.conn_id), "stun_success");
        }
        // The task now holds both paths, and its client is not rebound yet. The switch goes on in
        // change_ack, which sends the end over the relay and binds the client to the punched path,
        // and finishes in turn_end with the end acknowledgement.
        if (!uuid.empty()) {
            task.stun = m;
            task.is_switching = true;
            m->start_business("<turn_switch_to_stun>", task, uuid.c_str());
        } else {
            task.stun = m;
            const std::string text =
                fmt::format("<notify_status>, find_stun_success, net:{}, did:{}, conn_id:{}, ptcp_{}, stun:{}",
                            fmt::ptr(info.net), info.did, info.conn_id, info.ptcp, fmt::ptr(info.mng));
            write_log(spdlog::level::info, "[{}] {}", text);
            start_business(text.c_str(), task, false, p2p_bind_type::by_wait_one_success);
        }
    }
    // If the manager took two of three streams, the third still has no punched path and one more
    // attempt is wanted. It is requested only while no punch entry is waiting, running or held
    // back, so repeated reports do not pile up attempts.
    const bool stream_left = std::any_of(all_tasks_.begin(), all_tasks_.end(),
                                         [](const auto& kv) { return kv.second.is_stream && !kv.second.stun; });
    if (stream_left && stun_waiting_list_.empty() && stun_punching_list_.empty() && stun_black_list_.empty()) {
        // Once an easy punch has been reported as failed, stun_end clears this flag and further
        // punches have to be asked for through the rendezvous manager.
        if (is_easy_stun_) {
            add_entry(stun_waiting_list_);
            const std::string text = fmt::format(
                "<notify_status>, still_have_stream, did:{}, [stream] add_new_stun_because_stream_too_much", info.did);
            write_log(spdlog::level::info, "[{}] {}", text);
            before_start_stun(text.c_str());
        } else {
            ask_complex_stun("<notify_status>, still_have_stream", "<add_complex_stun>");
        }
    }
    if (!stun_waiting_list_.empty())
        before_start_stun("<notify_status>, stun_success, stun_waiting_list_is_not_empty");
    return vq_p2p_success;
}

// Middle step of a switch from relay to punched path. It acts only on a task that is switching and
// still has both its client and its relay.
int session_p2p::change_ack(const notify_status_info& info)
{
    task_info* task = find_reported_task(info, "recv_change_ack");
    if (!task)
        return vq_p2p_fail;
    if (!task->is_switching)
        return vq_p2p_success;
    // turn_end releases the relay when the switch completes, so an acknowledgement that gets here
    // afterwards fails instead of binding the client a second time.
    if (!task->client || !task->turn) {
        write_log(spdlog::level::warn, "[{}] <notify_status>, is_switching_but_turn_or_net_ptr_is_null, conn_id:{}, ptcp_{}",
                  info.conn_id, info.ptcp);
        return vq_p2p_fail;
    }
    // The end goes out over the relay before the client is bound to the other path. The relay
    // itself is kept until its end acknowledgement arrives in turn_end.
    task->turn->send_end(info.ptcp, info.uuid);
    handle_p2p_mode(task->client->app_port(), 0, task->did);
    task->client->bind_p2p(task->stun, p2p_bind_type::turn_switch_to_stun);
    return vq_p2p_success;
}

void session_p2p::add_turn_black_entry()
{
    // Relay failures in a row wait 1, 2, 4 ... 60 ticks; the first as soon as the next tick.
    const std::uint32_t shift = std::min<std::uint32_t>(turn_failures_ > 0 ? turn_failures_ - 1 : 0, 6);
    // One failure gives 1 tick, four give 8, six give 32, and seven give 64, which is cut to 60.
    // The limit on the shift also keeps it valid however long the run of failures gets.
    const std::uint32_t wait = std::min<std::uint32_t>(1u << shift, kTurnBackoffMaxSeconds);
    // The entry stores an absolute tick: after three failures at tick 100 it is 104.
    add_entry(turn_black_list_, tick_count_ + wait);
}

// Finishes a relay for a failure as well as for an end acknowledgement. The relay is taken out of
// the lists and its task, and the task either completes its switch or loses its punched path too.
// Afterwards a replacement is scheduled through the black list if none exists.
int session_p2p::turn_end(const notify_status_info& info)
{
    if (info.status == notify_fail)
        ++turn_failures_;
    auto it = find_entry(turn_punching_list_, info, true);
    if (it != turn_punching_list_.end()) {
        turn_punching_list_.erase(it);
        write_log(spdlog::level::info, "[{}] <notify_status>, remove_from_turn_punching_list, did:{}", info.did);
    }
    it = find_entry(turn_successed_list_, info, true);
    if (it != turn_successed_list_.end()) {
        turn_successed_list_.erase(it);
        write_log(spdlog::level::info, "[{}] <notify_status>, remove_from_turn_successed_list, did:{}", info.did);
    }
    // The lookup matches on the task's relay, so it must come before the reset. A task that has
    // finished switching holds no relay, so later relay reports cannot disturb its punched path.
    if (task_info* task = find_task(info)) {
        task->turn.reset();
        // Last step of the switch: the relay has confirmed its end, so the client is told to
        // change over and then the punched path to stop caching for this connection.
        if (task->is_switching && info.status == notify_end_ack) {
            if (task->client)
                task->client->turn_switch_to_stun();
            if (task->stun)
                task->stun->stop_cache_msg(task->conn_id);
            else
                write_log(spdlog::level::err, "[{}] <notify_status>, recv_end_ack_but_stun_is_null, did:{}", info.did);
        } else {
            task->is_switching = false;
            if (task->stun) {
                // Other tasks may share this manager, so only this connection's channel is
                // stopped. The whole path is stopped only when the task has no connection id.
                if (task->conn_id != 0)
                    task->stun->stop_channel(kTurnFailedReason, task->conn_id);
                else
                    task->stun->stop_path(kTurnFailedReason);
                if (task->is_stream)
                    task->stun->del_stream_count(static_cast<std::uint32_t>(task->conn_id), kTurnFailedReason);
                task->stun.reset();
            }
            const std::string text = fmt::format("<notify_status>, reset_all_tasks_to_nullptr, dids:{}, conn_id:{}, ptcp_{}",
                                                 info.did, info.conn_id, info.ptcp);
            write_log(spdlog::level::info, "[{}] {}", text);
            stop_business(text.c_str(), *task);
        }
    }
    // An orderly end comes through here as well. With no failures counted its replacement waits
    // one tick.
    if (!check_in_turn_task_list()) {
        add_turn_black_entry();
        write_log(spdlog::level::info, "[{}] <notify_status>, add_turn_black_list, did:{}", info.did);
    } else {
        write_log(spdlog::level::info, "[{}] <notify_status>, no_need_to_add_turn_waiting_list_because_exist_one, did:{}",
                  info.did);
    }
    if (!turn_waiting_list_.empty())
        before_start_turn("<notify_status>, turn_failed, turn_waiting_list_is_not_empty");
    return vq_p2p_success;
}

// Takes both paths from a task whose punched path ended. The stream count is returned while the
// task still holds the manager, and the relay is stopped whole because it serves no other task.
// stop_business comes last and sees a task without paths.
void session_p2p::reset_task_paths(task_info& task, const char* why)
{
    if (task.is_stream && task.stun)
        task.stun->del_stream_count(static_cast<std::uint32_t>(task.conn_id), kStunFailedReason);
    task.stun.reset();
    task.is_switching = false;
    if (task.turn) {
        task.turn->stop_path(kStunFailedReason);
        task.turn.reset();
    }
    write_log(spdlog::level::info, "[{}] {}", why);
    stop_business(why, task);
}

// With a connection id only that connection's task is reset, and the manager stays in its list for
// the others. With id 0 the manager itself is finished: it leaves the lists, every task on it is
// reset, and the next punch is held back.
int session_p2p::stun_end(const notify_status_info& info)
{
    if (info.conn_id != 0) {
        if (task_info* task = find_task(info)) {
            const std::string text = fmt::format("<notify_status>, reset_all_tasks_to_nullptr, dids:{}, conn_id:{}, ptcp_{}",
                                                 info.did, info.conn_id, info.ptcp);
            reset_task_paths(*task, text.c_str());
        }
        return vq_p2p_success;
    }
    auto it = find_entry(stun_punching_list_, info, false);
    if (it != stun_punching_list_.end()) {
        stun_punching_list_.erase(it);
        write_log(spdlog::level::info, "[{}] <notify_status>, remove_from_stun_punching_list, did:{}", info.did);
    }
    it = find_entry(stun_successed_list_, info, false);
    if (it != stun_successed_list_.end()) {
        stun_successed_list_.erase(it);
        write_log(spdlog::level::info, "[{}] <notify_status>, remove_from_stun_successed_list, did:{}", info.did);
    }
    if (info.is_easy_stun_failed) {
        is_easy_stun_ = false;
        write_log(spdlog::level::info, "[{}] <notify_status>, did:{}, is_easy_stun_failed, now_complex_stun", info.did);
    }
    // Collects copies taken before each reset, so the log text can still name the tasks so far.
    // The copies also keep the managers referenced until the function returns.
    std::list<task_info> reset;
    for (auto& [conn, task] : all_tasks_) {
        (void)conn;
        if (!task.stun || task.stun->reporter() != info.mng)
            continue;
        reset.push_back(task);
        const std::string text = fmt::format("<notify_status>, reset_all_tasks_to_nullptr, dids:{}, conn_id:{}, ptcp_{}",
                                             string_task_list(reset), info.conn_id, info.ptcp);
        reset_task_paths(task, text.c_str());
    }
    // Punches not yet started are dropped too, so the next attempt has to come through the black
    // list.
    stun_waiting_list_.clear();
    if (stun_black_list_.empty()) {
        if (info.black_time != 0) {
            // Milliseconds become ticks of the default one-second period: 30000 at tick 100 gives
            // 130. The division rounds down, so anything under 1000 gives the current tick.
            add_entry(stun_black_list_, info.black_time / 1000 + tick_count_);
            write_log(spdlog::level::info, "[{}] <notify_status>, add_stun_black_list, did:{}, after_time:{}", info.did,
                      info.black_time);
        } else {
            // Without a black time no timed retry is set. The rendezvous manager is asked for a
            // complex punch, and the entry waits under the special time until that punch's turn
            // comes. While it is there, stun_success asks for no further punch.
            rendezvous->add_complex_stun(unique_id(), shared_as<session_p2p>());
            write_log(spdlog::level::info, "[{}] <add_complex_stun>");
            add_entry(stun_black_list_, kUntilComplexStun);
            write_log(spdlog::level::info, "[{}] <notify_status>, add_stun_black_list, did:{}, after_time:uint32_max_1",
                      info.did);
        }
    }
    return vq_p2p_success;
}

} // namespace vq_p2p_v1
