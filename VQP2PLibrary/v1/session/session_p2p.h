// The second-generation session of one device id for one caller of the agent interface.
//
// Connecting: it asks the rendezvous manager whether the device is online and blocks the
// caller until the answer. Port mapping: it opens a local listening server on 127.0.0.1,
// starts relay (TURN) and punch (STUN) attempts to the device, and blocks the caller until
// the server listens and one path succeeded, or both failed, or the server failed. Every
// local connection the server accepts becomes a task that gets a path; a connection on a
// relay moves to a punched path once one succeeds.
//
// All state lives on the session's io thread; the public operations post there and the
// blocking ones wait on a promise. The session is the parent of its managers, server and
// connections, which report back through the handlers below.
//
// Beyond the plain behaviour:
// - "local_port" must be a number 1-65535 and "remote_port" 0-65535 (else -6), the root an
//   object (else -3);
// - start_connect and start_port_mapping give up after their deadlines (-29; a late
//   result is dropped); a second call while one waits gets -7; a wait begun after a stop
//   gets -23; the offline answers are forgotten when a wait begins;
// - consecutive relay failures are retried after 1, 2, 4 ... 60 s, reset by a success;
// - a blocking call from the session's own io thread gets -49 instead of a deadlock;
// - stop_port_mapping, stop_outside and a mapping that fails or runs out of time return
//   only once the mapped port is closed; made on the io thread (the event callback), a stop
//   cannot wait for itself and runs right after the work that called it, never under it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <json/json.h>

#include "core/common/call_rate.h"
#include "v1/iot/rendezvous_port.h"
#include "v1/net/client_base.h"
#include "v1/net/client_status.h"
#include "v1/session/local_connection.h"
#include "v1/session/path_ports.h"
#include "v1/session/port_map_status.h"
#include "vq_p2p_agent.h"

namespace vq_p2p_v1 {

class local_tcp_server;

// What the session asks of the rendezvous manager; the default forwards to the process-wide
// manager, tests put a recorder in its place.
class session_rendezvous {
public:
    virtual ~session_rendezvous() = default;
    virtual int subscribe_did(const std::string& did, std::uint32_t session_id,
                              std::weak_ptr<online_listener> session) = 0;
    virtual int unsubscribe_did(const std::string& did, std::uint32_t session_id) = 0;
    virtual void add_complex_stun(std::uint32_t session_id, std::shared_ptr<complex_punch_listener> session) = 0;
    virtual void get_regions_list_and_current_region(const std::string& did, std::string& regions,
                                                     std::string& current) = 0;
};
std::shared_ptr<session_rendezvous> default_session_rendezvous();

// One attempt in a list: the tick after which a black entry may be retried, and its manager.
struct path_entry {
    std::uint32_t after_time = 0;
    std::shared_ptr<turn_path> turn;
    std::shared_ptr<stun_path> stun;
};
using path_list = std::map<std::uint32_t, path_entry>;

// The black-list time that only the complex punch's turn releases.
inline constexpr std::uint32_t kUntilComplexStun = 0xFFFFFFFEu;

class session_p2p : public client_base,
                    public port_map_listener,
                    public online_listener,
                    public complex_punch_listener {
public:
    static constexpr std::uint32_t kStatusSize = 564;
    static constexpr std::uint32_t kTurnBackoffMaxSeconds = 60;

    // `param` (may be null) gives the caller's connection id, callback and user data.
    session_p2p(io_context& ctx, std::string did, const p2p_session_param* param);
    ~session_p2p() override;

    // Caller threads.
    int start_outside(const Json::Value& json);
    int stop_outside();
    int start_connect(const char* text);
    int stop_connect(const char* text);
    int start_port_mapping(const char* json);
    int stop_port_mapping(const char* text);
    int agent_status(_VQ_P2P_STATUS_* out);

    // Rendezvous manager (any thread; the work is posted).
    void handle_id_online_status(int code) override;
    void handle_id_online_status(int code, std::uint32_t wait_count, std::uint32_t request_id) override;
    std::uint32_t complex_punch_id() const override { return unique_id(); }
    // Any thread; 0 when a black-listed punch attempt was released.
    int notify_complex_stun() override;

    // Local server and connections (io thread, asserted; the work is posted).
    int handle_local_tcp_server_net_status(std::uint32_t unique_id, client_status status);
    int handle_local_tcp_client_net_status(std::uint32_t unique_id, client_status status,
                                           std::shared_ptr<local_connection> client, void* net, bool is_conn,
                                           bool is_stream, const std::string& msg);
    // Managers (io thread, asserted).
    int handle_port_map_status(notify_status_info info) override;

    // Members tests change before the start: the waits' deadlines, the tick, the
    // rendezvous manager, the manager makers (the entry's id becomes the manager's id).
    std::chrono::milliseconds connect_deadline{30000};
    std::chrono::milliseconds port_map_deadline{60000};
    std::chrono::milliseconds tick_period{1000};
    // A mapping starts at most this many relay calls a second on average, in bursts of at
    // most relay_call_burst; held-back calls start at the next tick that allows them.
    double relay_calls_per_second{vq_p2p::kRelayCallsPerSecond};
    double relay_call_burst{vq_p2p::kRelayCallBurst};
    std::shared_ptr<session_rendezvous> rendezvous = default_session_rendezvous();
    std::function<std::shared_ptr<turn_path>(std::uint32_t id)> make_turn;
    std::function<std::shared_ptr<stun_path>(std::uint32_t id, std::uint32_t creation, bool is_easy)> make_stun;

    // Io thread, for tests.
    const path_list& turn_waiting_list() const { return turn_waiting_list_; }
    const path_list& turn_punching_list() const { return turn_punching_list_; }
    const path_list& turn_successed_list() const { return turn_successed_list_; }
    const path_list& turn_black_list() const { return turn_black_list_; }
    const path_list& stun_waiting_list() const { return stun_waiting_list_; }
    const path_list& stun_punching_list() const { return stun_punching_list_; }
    const path_list& stun_successed_list() const { return stun_successed_list_; }
    const path_list& stun_black_list() const { return stun_black_list_; }
    const std::map<std::uint32_t, task_info>& all_tasks() const { return all_tasks_; }
    std::uint32_t tick_count() const { return tick_count_; }
    void set_tick_count(std::uint32_t ticks) { tick_count_ = ticks; }
    bool is_easy_stun() const { return is_easy_stun_; }
    bool is_stopping() const { return is_stopping_.load(); }
    std::uint32_t stream_count() const { return stream_count_; }
    std::uint32_t stun_mng_count() const { return stun_mng_count_; }
    int local_result() const { return local_result_; }
    int turn_result() const { return turn_result_; }
    int stun_result() const { return stun_result_; }
    const _VQ_P2P_STATUS_& status_record() const { return status_; }
    const std::string& protocol() const { return protocol_; }
    std::uint32_t remote_port() const { return remote_port_.load(); }
    std::uint32_t local_port() const { return local_port_; }
    const std::shared_ptr<local_tcp_server>& local_server() const { return local_server_; }
    std::uint32_t turn_failures() const { return turn_failures_; }

    // The text of a task list for log lines ("empty" for none).
    static std::string string_task_list(const std::list<task_info>& tasks);

    // Io thread; Part of the scheduling, public for the tests that drive it directly.
    void handle_timer(const boost::system::error_code& ec);
    void before_start_turn(const char* msg);
    void before_start_stun(const char* msg);

private:
    using promise_ptr = std::shared_ptr<std::promise<int>>;

    // Waiting.
    int post_and_wait(promise_ptr& slot, const std::function<void(const promise_ptr&)>& task,
                      std::chrono::milliseconds deadline, const char* name);
    void set_promise(promise_ptr& slot, int value, const char* by);
    // Sets and clears a waiting promise without a line of its own.
    static void settle_promise(promise_ptr& slot, int value);

    // Front end bodies (io thread).
    void start_connect_inloop(const promise_ptr& promise);
    void stop_connect_inloop();
    void start_port_mapping_inloop(const promise_ptr& promise);
    void stop_port_mapping_inloop();
    // A mapping that failed or ran out of time ends as a stop would (io thread).
    void end_mapping_inloop();
    // After a stop's body: a session that still runs takes calls again.
    void end_stopping();
    // A stop from any thread: marks the session stopping and runs `body` on the io thread
    // while the session still runs; until_done waits until it has run, except on the io
    // thread itself, where the body is posted as with `posted`.
    enum class stop_wait { posted, until_done };
    int run_stop(void (session_p2p::*body)(), stop_wait wait, const char* name);
    void check_need_notify_promise_port_map();
    void handle_p2p_mode(std::uint16_t app_port, std::uint8_t mode, const std::string& did);
    // The region texts of a zero id into the status record (and out).
    void update_regions(const std::string& did, std::string& list, std::string& area);
    void online_answer(int code, bool counted, std::uint32_t wait_count, std::uint32_t request_id);
    void server_status(std::uint32_t unique_id, client_status status);
    void client_status_changed(std::uint32_t unique_id, client_status status,
                               const std::shared_ptr<local_connection>& client, void* net, bool is_conn,
                               bool is_stream, const std::string& msg);
    void arm_timer();

    // Scheduling (io thread).
    std::uint32_t add_entry(path_list& list, std::uint32_t after_time = 0);
    void start_p2p(const char* msg, const std::list<task_info>& tasks, bool is_turn);
    void process_task_add(const task_info& task);
    void process_task_removed(const task_info& task);
    void start_business(const char* msg, const task_info& task, bool is_turn, p2p_bind_type bind_type);
    void stop_business(const char* msg, const task_info& task);
    void stop_p2p(const char* msg, const task_info& task, bool stop_whole_stun);
    bool check_in_turn_task_list() const;
    bool check_in_stun_task_list() const;
    // `asked` is the text of the request's line after `where`.
    void ask_complex_stun(const char* where, const char* asked);
    void add_turn_black_entry();
    std::shared_ptr<turn_path> new_turn(std::uint32_t id);
    std::shared_ptr<stun_path> new_stun(std::uint32_t id, std::uint32_t creation, bool is_easy);

    // Report handling (io thread).
    int turn_success(const notify_status_info& info);
    int stun_success(const notify_status_info& info);
    int change_ack(const notify_status_info& info);
    int turn_end(const notify_status_info& info);
    int stun_end(const notify_status_info& info);
    void reset_task_paths(task_info& task, const char* why);
    void fill_status_once(const notify_status_info& info);
    path_list::iterator find_entry(path_list& list, const notify_status_info& info, bool turn);
    task_info* find_task(const notify_status_info& info);
    // A manager of the mapping now running made the report (not one a stop has ended).
    bool reported_by_this_mapping(const notify_status_info& info);
    // The report's task with a line saying `what` was found for it, or null with a warning.
    task_info* find_reported_task(const notify_status_info& info, const char* what);

    std::atomic<bool> is_stopping_{false};
    std::string protocol_;
    std::uint32_t local_port_ = 0;
    boost::asio::steady_timer timer_;
    bool timer_armed_ = false;
    std::uint32_t tick_count_ = 0;
    _VQ_P2P_STATUS_ status_{};
    const std::uint64_t caller_conn_id_;
    const p2p_session_callback_fn callback_;
    void* const user_data_;
    promise_ptr promise_conn_;
    promise_ptr promise_port_map_;
    std::set<std::uint32_t> offline_answers_;
    std::shared_ptr<local_tcp_server> local_server_;
    int local_result_;
    int turn_result_;
    int stun_result_;
    path_list turn_waiting_list_, turn_punching_list_, turn_successed_list_, turn_black_list_;
    path_list stun_waiting_list_, stun_punching_list_, stun_successed_list_, stun_black_list_;
    std::map<std::uint32_t, task_info> all_tasks_;
    std::uint32_t stream_count_ = 0;
    // Counts the mappings started: a failure's posted end touches only its own.
    std::uint32_t mapping_number_ = 0;
    std::uint32_t stun_mng_count_ = 0;
    const std::uint32_t turn_parallel_count_ = 65536;
    vq_p2p::call_rate relay_calls_;
    const std::uint32_t stun_parallel_count_ = 1;
    bool is_easy_stun_ = true;
    bool complex_stun_notified_ = false;
    std::atomic<std::uint32_t> remote_port_{0};
    // Relay failures in a row, for the retry's back-off.
    std::uint32_t turn_failures_ = 0;
};

} // namespace vq_p2p_v1
