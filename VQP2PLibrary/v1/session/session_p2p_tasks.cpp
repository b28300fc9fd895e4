// The session's path attempts and local connections: the eight lists, how attempts start
// within their parallel limits, how a new connection gets a path, how a closed one lets
// its paths go, the 1-second tick that retries held-back attempts, and the complex punch's
// turn.
#include <cassert>
#include <sstream>

#include <fmt/format.h>

#include "v1/session/session_p2p.h"
#include "v1/session/session_stun_mng.h"
#include "v1/session/session_turn_mng.h"
#include "vq_p2p_error_code.h"

namespace vq_p2p_v1 {

// Gives the log name of a bind type. The switch has no default case, so a compiler can warn when a
// new enumerator is added without a name here; a value outside the enum falls through to
// "unknown".
const char* p2p_bind_type_name(p2p_bind_type type)
{
    switch (type) {
    case p2p_bind_type::by_find_one_success:
        return "by_find_one_success";
    case p2p_bind_type::by_wait_one_success:
        return "by_wait_one_success";
    case p2p_bind_type::turn_switch_to_stun:
        return "turn_switch_to_stun";
    }
    return "unknown";
}

// Builds log text only, one bracketed group per task. A task with did abc, a null net and conn_id
// 7 reads "[abc null 7]".
std::string session_p2p::string_task_list(const std::list<task_info>& tasks)
{
    if (tasks.empty())
        return "empty";
    std::string out;
    for (const task_info& t : tasks) {
        out += "[" + t.did;
        out += t.net ? " " + fmt::format("{}", fmt::ptr(t.net)) + " " : std::string(" null ");
        out += std::to_string(t.conn_id) + "]";
    }
    return out;
}

// Puts an entry without a path into the list under a fresh id. start_p2p later looks for such
// empty entries, and their id becomes the id of the path created for them. The after_time is
// compared with the tick count while the entry sits on a black list.
std::uint32_t session_p2p::add_entry(path_list& list, std::uint32_t after_time)
{
    const std::uint32_t id = global_unique_id();
    path_entry entry;
    entry.after_time = after_time;
    list[id] = entry;
    return id;
}

// Counts held-back entries as well as running and ready ones. process_task_add therefore tests the
// black list separately when it decides whether a spare relay path is already being prepared.
bool session_p2p::check_in_turn_task_list() const
{
    return !turn_waiting_list_.empty() || !turn_punching_list_.empty() || !turn_successed_list_.empty() ||
           !turn_black_list_.empty();
}

bool session_p2p::check_in_stun_task_list() const
{
    return !stun_waiting_list_.empty() || !stun_punching_list_.empty() || !stun_successed_list_.empty() ||
           !stun_black_list_.empty();
}

std::shared_ptr<turn_path> session_p2p::new_turn(std::uint32_t id)
{
    // A factory set on the session takes the place of the real path, which also gets the session
    // itself and the remote port as read at this moment.
    if (make_turn)
        return make_turn(id);
    return std::make_shared<session_turn_mng>(context(), did(), shared_as<session_p2p>(), id, protocol_,
                                              remote_port_.load());
}

std::shared_ptr<stun_path> session_p2p::new_stun(std::uint32_t id, std::uint32_t creation, bool is_easy)
{
    if (make_stun)
        return make_stun(id, creation, is_easy);
    return std::make_shared<session_stun_mng>(context(), did(), shared_as<session_p2p>(), id, protocol_, creation,
                                              is_easy, remote_port_.load());
}

// Moves waiting relay entries to the punching list, as far as the parallel limit and the relay
// call budget allow, and then starts a path for each one moved. With a limit of 3, one attempt
// punching and five waiting, at most two move and the others stay. Entries left behind are tried
// again from handle_timer.
void session_p2p::before_start_turn(const char* msg)
{
    if (turn_punching_list_.size() >= turn_parallel_count_) {
        write_log(spdlog::level::warn, "[{}] <before_start_turn>, turn_punching_list_size:{} > turn_parallel_count:{}, msg:{}",
                  turn_punching_list_.size(), turn_parallel_count_, msg);
        return;
    }
    // The check above has to come first: with more attempts punching than the limit allows, this
    // unsigned subtraction would wrap to a huge number.
    const std::size_t n = turn_parallel_count_ - turn_punching_list_.size();
    const auto now = std::chrono::steady_clock::now();
    std::list<task_info> batch;
    for (auto it = turn_waiting_list_.begin(); it != turn_waiting_list_.end() && batch.size() < n;) {
        // Each start is one relay call: the rest waits for a tick that allows it.
        if (!relay_calls_.take(now)) {
            write_log(spdlog::level::info, "[{}] <before_start_turn>, relay_call_rate, {} waiting, msg:{}",
                      turn_waiting_list_.size(), msg);
            break;
        }
        // The task carries only the did, because the attempt is made for the session and not for a
        // certain connection. A connection is matched with the path once that is ready.
        task_info t;
        t.did = did();
        batch.push_back(t);
        // The new entry has no path yet. It takes up a parallel slot from here on, and start_p2p
        // fills it in below.
        add_entry(turn_punching_list_);
        it = turn_waiting_list_.erase(it);
    }
    if (batch.empty())
        return;
    write_log(spdlog::level::info, "[{}] <before_start_turn>, need_start_turn, dids:{}", string_task_list(batch));
    start_p2p(msg, batch, true);
}

// Works like before_start_turn, but no call budget applies to punches, so only the parallel limit
// decides how many waiting entries move.
void session_p2p::before_start_stun(const char* msg)
{
    if (stun_punching_list_.size() >= stun_parallel_count_) {
        write_log(spdlog::level::warn, "[{}] <before_start_stun>, stun_punching_list_size:{} > stun_parallel_count:{}, msg:{}",
                  stun_punching_list_.size(), stun_parallel_count_, msg);
        return;
    }
    const std::size_t n = stun_parallel_count_ - stun_punching_list_.size();
    std::list<task_info> batch;
    for (auto it = stun_waiting_list_.begin(); it != stun_waiting_list_.end() && batch.size() < n;) {
        task_info t;
        t.did = did();
        batch.push_back(t);
        add_entry(stun_punching_list_);
        it = stun_waiting_list_.erase(it);
    }
    if (batch.empty())
        return;
    write_log(spdlog::level::info, "[{}] <before_start_stun>, need_start_stun, dids:{}", string_task_list(batch));
    start_p2p(msg, batch, false);
}

// Gives each task one punching entry that has no path yet, creates the path under that entry's id
// and starts it. The callers must have added one such entry per task beforehand; a task that finds
// none is logged and skipped.
void session_p2p::start_p2p(const char* msg, const std::list<task_info>& tasks, bool is_turn)
{
    if (is_stopping_)
        return;
    for (const task_info& task : tasks) {
        path_list& list = is_turn ? turn_punching_list_ : stun_punching_list_;
        auto it = list.begin();
        // Entries that already hold a path belong to earlier attempts or to earlier tasks of this
        // batch. With one entry running and two empty, the first task fills one of the empty ones
        // and the second task the other.
        while (it != list.end() && (is_turn ? it->second.turn != nullptr : it->second.stun != nullptr))
            ++it;
        if (it == list.end()) {
            if (is_turn)
                write_log(spdlog::level::warn, "[{}] <start_turn>, did:{}, but_not_found_in_turn_punching_list", task.did);
            else
                write_log(spdlog::level::warn, "[{}] <start_stun>, did:{}, but_not_found_in_stun_punching_list", task.did);
            continue;
        }
        if (is_turn) {
            // The path is stored in its entry before it is started, so the list already owns it
            // while start_path runs.
            it->second.turn = new_turn(it->first);
            it->second.turn->start_path(msg);
        } else {
            // The creation number is the count before this path is added: with the count at 4 this
            // path gets 4 and the next one 5.
            it->second.stun = new_stun(it->first, stun_mng_count_, is_easy_stun_);
            ++stun_mng_count_;
            it->second.stun->start_path(msg);
        }
    }
}

// Registers the session for a complex punch and parks an entry on the punch black list under a
// special after_time. notify_complex_stun finds the entry by that mark. While it is parked the
// black list is not empty, which keeps process_task_add from asking a second time.
void session_p2p::ask_complex_stun(const char* where, const char* asked)
{
    rendezvous->add_complex_stun(unique_id(), shared_as<session_p2p>());
    write_log(spdlog::level::info, "[{}] {}, {}", where, asked);
    add_entry(stun_black_list_, kUntilComplexStun);
    write_log(spdlog::level::info, "[{}] {}, add_stun_black_list, did:{}, after_time:uint32_max_1", where, did());
}

// Tries the paths in order: a ready punched path, which stays in its list and can be shared, then
// a ready relay path, which is taken off its list for this one connection. If neither is ready,
// the connection stays unbound while a path is prepared. A connection served by a punched path
// returns early and starts no new attempt.
void session_p2p::process_task_add(const task_info& added)
{
    // A punched path first.
    path_list::iterator s = stun_successed_list_.end();
    // A stream needs a punched path that still has room for one, so full paths are passed over.
    // Other connections take the first entry without that test.
    if (added.is_stream) {
        for (auto it = stun_successed_list_.begin(); it != stun_successed_list_.end(); ++it) {
            if (it->second.stun && it->second.stun->can_add_stream()) {
                s = it;
                break;
            }
        }
    } else {
        s = stun_successed_list_.begin();
    }
    if (s != stun_successed_list_.end() && s->second.stun) {
        // The chosen path has to be written to the record in all_tasks_, since `added` is const. A
        // connection that is no longer recorded there gets no path.
        auto t = all_tasks_.find(static_cast<std::uint32_t>(added.conn_id));
        if (t == all_tasks_.end()) {
            write_log(spdlog::level::warn, "[{}] <process_task_add>, find_stun_success_but_not_find_task, net:{}, did:{}, conn_id:{}",
                      fmt::ptr(added.net), added.did, added.conn_id);
            return;
        }
        task_info& task = t->second;
        // This count is given back by del_stream_count in stop_p2p, so the two must stay paired
        // for can_add_stream to be right.
        if (task.is_stream)
            s->second.stun->add_stream_count(static_cast<std::uint32_t>(task.conn_id), "<process_task_add>, find_stun_success");
        task.stun = s->second.stun;
        const std::string text = fmt::format("<process_task_add>, find_stun_success, net:{}, did:{}, conn_id:{}, stun:{}",
                                             fmt::ptr(task.net), task.did, task.conn_id,
                                             fmt::ptr(task.stun->reporter()));
        write_log(spdlog::level::info, "[{}] {}", text);
        start_business(text.c_str(), task, false, p2p_bind_type::by_find_one_success);
        return;
    }
    // No usable punched path: prepare one for later connections.
    if ((added.is_conn || added.is_stream) && stun_waiting_list_.empty() && stun_punching_list_.empty() &&
        stun_black_list_.empty()) {
        // The success list is not part of the test above, so a stream can get here while punched
        // paths exist but none has room for it. An easy punch starts at once; the other kind has
        // to wait for its turn from the rendezvous.
        if (is_easy_stun_) {
            add_entry(stun_waiting_list_);
            const std::string text = fmt::format("<process_task_add>, did:{}, [{}] add_new_stun_because_stream_too_much",
                                                 added.did, added.is_conn ? "conn" : "stream");
            write_log(spdlog::level::info, "[{}] {}", text);
            before_start_stun(text.c_str());
        } else {
            ask_complex_stun("<process_task_add>", "add_stun_black_list, <add_complex_stun>");
        }
    }
    // A relay path now: while a relay session is on its way, the connection waits for it
    // (a session that becomes ready takes the connection waiting longest) instead of
    // asking for one more.
    if (turn_successed_list_.empty() && !(turn_waiting_list_.empty() && turn_punching_list_.empty())) {
        write_log(spdlog::level::info, "[{}] <process_task_add>, did:{}, wait_for_turn_in_flight", added.did);
        return;
    }
    if (turn_successed_list_.empty()) {
        add_entry(turn_waiting_list_);
        std::string text;
        // A held-back entry is used up in exchange for the new waiting one. The attempt thus
        // starts without sitting out its delay, and the number of relay entries does not grow.
        if (!turn_black_list_.empty()) {
            turn_black_list_.erase(turn_black_list_.begin());
            text = fmt::format("<process_task_add>, did:{}, remove_turn_black_list", added.did);
        } else {
            text = fmt::format("<process_task_add>, did:{}, turn_not_enough", added.did);
        }
        write_log(spdlog::level::info, "[{}] {}", text);
        before_start_turn(text.c_str());
        return;
    }
    auto first = turn_successed_list_.begin();
    auto t = all_tasks_.find(static_cast<std::uint32_t>(added.conn_id));
    if (t == all_tasks_.end()) {
        write_log(spdlog::level::warn, "[{}] <process_task_add>, find_turn_success_but_not_find_task, did:{}, net:{}",
                  added.did, fmt::ptr(added.net));
        return;
    }
    task_info& task = t->second;
    // The record takes its share of the path before the entry is erased, which keeps the path
    // alive. If the lookup above fails, the ready path stays listed for another connection.
    task.turn = first->second.turn;
    turn_successed_list_.erase(first);
    const std::string text = fmt::format("<process_task_add>, find_turn_success, net:{}, did:{}, conn_id:{}, turn:{}",
                                         fmt::ptr(task.net), task.did, task.conn_id,
                                         fmt::ptr(task.turn ? task.turn->reporter() : nullptr));
    write_log(spdlog::level::info, "[{}] {}", text);
    start_business(text.c_str(), task, true, p2p_bind_type::by_find_one_success);
    // One spare relay path is kept in preparation. If another entry is ready or on its way and
    // none is held back, that is enough. If the list is now empty everywhere, a new entry is
    // added; if one is held back, it is swapped for a waiting entry that can start now.
    if (check_in_turn_task_list() && turn_black_list_.empty()) {
        write_log(spdlog::level::info, "[{}] <process_task_add>, no_need_to_add_turn_waiting_list_because_exist_one, did:{}",
                  task.did);
        return;
    }
    add_entry(turn_waiting_list_);
    if (turn_black_list_.empty()) {
        write_log(spdlog::level::info, "[{}] <process_task_add>, add_turn_waiting_list, because_consume_one, did:{}", task.did);
    } else {
        turn_black_list_.erase(turn_black_list_.begin());
        write_log(spdlog::level::info, "[{}] <process_task_add>, add_turn_waiting_list, remove_turn_black_list, did:{}",
                  task.did);
    }
    before_start_turn("<process_task_add>, success_turn_is_poped, just_start_new_one");
}

void session_p2p::process_task_removed(const task_info& task)
{
    const std::string reason = fmt::format("<process_task_removed>, net:{}, did:{}, conn_id:{}", fmt::ptr(task.net),
                                           task.did, task.conn_id);
    // The connection is unbound from its path before the path is stopped. During a session stop
    // the unbinding is skipped, but stop_p2p still runs.
    stop_business(reason.c_str(), task);
    stop_p2p(reason.c_str(), task, false);
}

// Lets go of the paths of one connection. A relay path serves a single connection and is stopped
// whole, while a punched path may carry others, so normally only this connection's channel on it
// is closed.
void session_p2p::stop_p2p(const char* msg, const task_info& task, bool stop_whole_stun)
{
    if (task.turn)
        task.turn->stop_path(msg);
    if (task.stun) {
        if (task.is_stream)
            task.stun->del_stream_count(static_cast<std::uint32_t>(task.conn_id), "stop_p2p");
        // A conn_id of 0 names no channel, so the whole punched path is stopped then, just as when
        // the caller asks for it.
        if (!stop_whole_stun && task.conn_id != 0)
            task.stun->stop_channel(msg, task.conn_id);
        else
            task.stun->stop_path(msg);
    }
}

// Joins a connection and its path. The caller must have set task.turn or task.stun to match
// is_turn; if the path or the client is null, this only logs and returns, and the caller is not
// told.
void session_p2p::start_business(const char* msg, const task_info& task, bool is_turn, p2p_bind_type bind_type)
{
    if (is_stopping_)
        return;
    if (is_turn) {
        if (!task.turn || !task.client) {
            write_log(spdlog::level::warn, "[{}] <start_business>, but_turn_or_net_is_null, turn:{}, net:{}, msg:{}",
                      fmt::ptr(task.turn.get()), fmt::ptr(task.client.get()), msg);
            return;
        }
        // The mode passed on is 1 for a relay path and 0 for a punched one. The client is bound
        // before the path starts its business, so it already points at the path by then.
        handle_p2p_mode(task.client->app_port(), 1, task.did);
        task.client->bind_p2p(task.turn, bind_type);
        task.turn->start_business(msg, task);
        return;
    }
    if (!task.stun || !task.client) {
        write_log(spdlog::level::warn, "[{}] <start_business>, but_stun_or_net_is_null, stun:{}, net:{}, msg:{}",
                  fmt::ptr(task.stun.get()), fmt::ptr(task.client.get()), msg);
        return;
    }
    handle_p2p_mode(task.client->app_port(), 0, task.did);
    task.client->bind_p2p(task.stun, bind_type);
    task.stun->start_business(msg, task, nullptr);
}

void session_p2p::stop_business(const char* msg, const task_info& task)
{
    if (is_stopping_)
        return;
    if (!task.client) {
        write_log(spdlog::level::warn, "[{}] <stop_business>, but_net_is_null, net:{}, msg:{}", fmt::ptr(task.net), msg);
        return;
    }
    task.client->unbind_p2p();
}

void session_p2p::handle_timer(const boost::system::error_code& ec)
{
    // A wait ends aborted only when the stop cancelled it (and cleared the flag itself) or
    // when a newer wait replaced it: the flag then belongs to the newer wait, which the
    // stop must still find armed and cancel.
    if (ec == boost::asio::error::operation_aborted)
        return;
    timer_armed_ = false;
    if (is_stopping_ || ec)
        return;
    // The black lists are timed in ticks. An entry with after_time 12 stays at tick 11 and moves
    // to the waiting list at tick 12.
    ++tick_count_;
    bool removed = false;
    for (auto it = turn_black_list_.begin(); it != turn_black_list_.end();) {
        if (it->second.after_time <= tick_count_) {
            write_log(spdlog::level::info, "[{}] <p2p_util_timer>, remove_turn_black_list, did:{}", it->first);
            // Only the waiting list grows here, so the iterator into the black list stays valid
            // until the erase replaces it.
            add_entry(turn_waiting_list_);
            it = turn_black_list_.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    // The second branch picks up entries that an earlier call left waiting because the budget or
    // the parallel limit was used up; without it they would sit there until some other event.
    if (removed)
        before_start_turn("remove_turn_black_list");
    else if (!turn_waiting_list_.empty())
        before_start_turn("relay_call_rate");
    removed = false;
    for (auto it = stun_black_list_.begin(); it != stun_black_list_.end();) {
        if (it->second.after_time <= tick_count_) {
            write_log(spdlog::level::info, "[{}] <p2p_util_timer>, remove_stun_black_list, did:{}", it->first);
            add_entry(stun_waiting_list_);
            it = stun_black_list_.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    if (removed)
        before_start_stun("remove_stun_black_list");
    if (running_)
        arm_timer();
}

// Releases the entry parked by ask_complex_stun. It succeeds once at most: a later call, a session
// that is not running or the lack of a parked entry gives vq_p2p_fail.
int session_p2p::notify_complex_stun()
{
    int ret = vq_p2p_fail;
    auto self = shared_as<session_p2p>();
    // The lists belong to the session's loop, so the work is posted there. The lambda captures
    // locals by reference and thus relies on sync_post returning only after it has run; `self`
    // keeps the session alive meanwhile.
    context().sync_post(
        [&] {
            if (!running_ || complex_stun_notified_)
                return;
            for (auto& [id, entry] : stun_black_list_) {
                (void)id;
                if (entry.after_time == kUntilComplexStun) {
                    complex_stun_notified_ = true;
                    // The present tick count makes the entry due at the next tick: set to 20 at
                    // tick 20, it passes the test when the timer counts 21.
                    entry.after_time = tick_count_;
                    ret = vq_p2p_success;
                    return;
                }
            }
        },
        "notify_complex_stun", __LINE__);
    write_log(spdlog::level::info, "[{}] <notify_complex_stun>, ret:{}", ret);
    return ret;
}

} // namespace vq_p2p_v1
