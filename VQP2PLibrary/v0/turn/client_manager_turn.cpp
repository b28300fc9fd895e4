/*
 * Drives one relay attempt as a chain of steps on the io thread: ask for servers, resolve them,
 * start sessions at intervals, and keep the first that connects. next_index_ is the cursor of both
 * the resolving and the starting phase, so the two must not overlap. stop clears is_running_ on
 * the caller's thread, and the steps that would begin new work check it first, which lets
 * cancelled or already queued handlers run without effect. Apart from that flag, the winner is the
 * one thing other threads read, through data_session_ under data_mutex_.
 */
#include "v0/turn/client_manager_turn.h"

#include <algorithm>

#include "v0/common/io_service_pool.h"
#include "v0/common/traced_post.h"
#include "v0/server/client_manager_iot.h"
#include "v0/session/caller_code.h"
#include "v0/session/p2p_session_base.h"
#include "v0/turn/local_tcp_session_turn.h"
#include "v0/turn/session_turn.h"
#include "vq_p2p_agent.h"

namespace vq_p2p {

namespace {

// Server values are bounded where used.
constexpr std::size_t kMaxServers = 32;
constexpr std::uint32_t kMaxServerTimeS = 120;

// fetch_add returns the value before the increment, so the first manager in the process is number
// 1. That number identifies the manager to the IoT side and in its report to the top-level
// session.
std::atomic<std::uint32_t>& manager_counter()
{
    static std::atomic<std::uint32_t> counter{1};
    return counter;
}

} // namespace

template <class... Args>
void client_manager_turn::log(spdlog::level::level_enum level, fmt::format_string<Args...> format,
                              Args&&... args) const
{
    log_object(level, this, device_id_, type_, format, std::forward<Args>(args)...);
}

// Needs shared_from_this(), so it works only once a shared_ptr owns the manager, not from the
// constructor or destructor.
template <class Body>
void client_manager_turn::post(const char* name, int line, Body&& body)
{
    post_traced(io_service_, name, line, shared_from_this(), std::forward<Body>(body));
}

// Members are built in the order the header declares them, so io_service_ must stay ahead of
// resolver_ and timer_, which are built on its context.
client_manager_turn::client_manager_turn(const std::string& device_id, std::shared_ptr<client_manager_iot> iot_manager,
                                         const std::string& protocol, bool by_p2p_session)
    : manager_number_(manager_counter().fetch_add(1)),
      iot_manager_(std::move(iot_manager)),
      by_p2p_session_(by_p2p_session),
      io_service_(io_service_pool::instance().get_io_service()),
      resolver_(io_service_.context()),
      timer_(io_service_.context()),
      device_id_(device_id),
      protocol_(protocol),
      reference_time_(std::chrono::steady_clock::now())
{
    log(spdlog::level::info, "<client_manager_turn> create");
}

client_manager_turn::client_manager_turn(const std::string& device_id, std::shared_ptr<client_manager_iot> iot_manager,
                                         const std::string& protocol,
                                         const std::shared_ptr<local_tcp_session_turn>& owner)
    : client_manager_turn(device_id, std::move(iot_manager), protocol, false)
{
    // The owner is held weakly here and in the constructor below, so the manager does not keep it
    // alive. Just one of the two owner pointers is set, matching by_p2p_session_.
    local_session_ = owner;
}

client_manager_turn::client_manager_turn(const std::string& device_id, std::shared_ptr<client_manager_iot> iot_manager,
                                         const std::string& protocol, const std::shared_ptr<p2p_session_base>& owner)
    : client_manager_turn(device_id, std::move(iot_manager), protocol, true)
{
    p2p_session_ = owner;
}

client_manager_turn::~client_manager_turn()
{
    log(spdlog::level::info, "<client_manager_turn> destroy");
}

std::string client_manager_turn::address_text() const
{
    return fmt::format("{}", static_cast<const void*>(this));
}

// Counts from construction until the server list comes, and from that moment afterwards, because
// on_iot_response resets reference_time_.
std::uint32_t client_manager_turn::elapsed_ms() const
{
    const auto d = std::chrono::steady_clock::now() - reference_time_;
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Slots are null until their endpoint's turn comes, and stop_in_loop empties them all, so the
// count falls back to 0 after a stop.
std::size_t client_manager_turn::started_sessions() const
{
    return static_cast<std::size_t>(
        std::count_if(sessions_.begin(), sessions_.end(), [](const auto& s) { return s != nullptr; }));
}

// ---- control, any thread ----

void client_manager_turn::start()
{
    // Set before the work is posted, since start_get_turn_server_addr returns at once when the
    // flag is false.
    is_running_.exchange(true);
    post("start", __LINE__, [this] {
        if (!by_p2p_session_) {
            start_get_turn_server_addr();
            return;
        }
        const std::uint32_t wait = iot_manager_ ? iot_manager_->turn_after_punch_timer(device_id_) : 2000;
        log(spdlog::level::info, "<client_manager_turn> start_punch_time_from_iot:{}", wait);
        timer_armed_ = true;
        timer_.expires_after(std::chrono::milliseconds(wait));
        // The captured pointer keeps the manager alive until the handler has run. The error code
        // goes unused: a cancelled wait also calls the handler, and the running check in
        // start_get_turn_server_addr ends it there.
        auto self = shared_from_this();
        timer_.async_wait(io_service_.in_run([this, self](const boost::system::error_code&) {
            trace_scope scope("client_manager_turn::start", __LINE__, this);
            start_get_turn_server_addr();
        }));
    });
}

void client_manager_turn::stop(unsigned int reason)
{
    log(spdlog::level::info, "<client_manager_turn> stop {}", caller_code_name(reason));
    // Cleared before the teardown is posted, so steps queued ahead of it already see the stop.
    is_running_.exchange(false);
    post("stop", __LINE__, [this, reason] { stop_in_loop(reason); });
}

int client_manager_turn::send_from_outside(std::deque<buffer>& queue)
{
    if (!is_running_.load())
        return vq_p2p_fail;
    // The pointer is copied under the lock and used outside it, so a stop on the io thread can
    // drop data_session_ while this send goes on with its own share.
    std::shared_ptr<session_turn> session;
    {
        std::lock_guard<std::mutex> lock(data_mutex_);
        session = data_session_;
    }
    if (!session)
        return vq_p2p_fail;
    // An entry is popped only after the session took it, and empty ones are dropped unsent. If the
    // second of three is refused, two entries remain in the queue and the session's code is
    // returned.
    while (!queue.empty()) {
        if (!queue.front().empty()) {
            const int ret = session->send_from_outside(std::move(queue.front()));
            if (ret != vq_p2p_success)
                return ret;
        }
        queue.pop_front();
    }
    return vq_p2p_success;
}

bool client_manager_turn::wait_relay_drained(std::uint64_t mark, std::function<void()> wake)
{
    std::shared_ptr<session_turn> session;
    {
        std::lock_guard<std::mutex> lock(data_mutex_);
        session = data_session_;
    }
    // Without a winner this gives false and wake is discarded unrun, so a caller may wait for wake
    // only after true.
    return session && session->wait_send_drained(mark, std::move(wake));
}

void client_manager_turn::handle_iot_response(iot_turn::TurnInfo&& info)
{
    auto held = std::make_shared<iot_turn::TurnInfo>(std::move(info));
    post("handle_iot_response", __LINE__, [this, held] { on_iot_response(*held); });
}

// ---- io thread ----

void client_manager_turn::start_get_turn_server_addr()
{
    timer_armed_ = false;
    if (!is_running_.load())
        return;
    int ret = vq_p2p_fail;
    if (iot_manager_)
        ret = iot_manager_->get_turn_server_addr(shared_from_this(), std::string(device_id_));
    if (ret != vq_p2p_success) {
        log(spdlog::level::err, "<get_turn_server_addr> call failed:{}", vq_p2p_agent_error_code_message(ret));
        // give_up does not look at is_running_, so the owner is still told after this stop.
        stop(CALL_BY_GET_TURN_ADDR_FAIL);
        give_up("the relay servers cannot be asked for");
    }
}

void client_manager_turn::on_iot_response(iot_turn::TurnInfo& info)
{
    if (!is_running_.load()) {
        log(spdlog::level::err, "<dispatch_msg> is_running_:false");
        return;
    }
    // One list per attempt: a repeated one would resolve into the endpoints being started
    // (both walk next_index_) and start sessions past the table made for the first.
    if (had_server_list_) {
        log(spdlog::level::warn, "recv ServerList again, ignore");
        return;
    }
    // Set before the list is looked at, so an empty list uses up the attempt too.
    had_server_list_ = true;
    if (info.server_list_size() == 0) {
        log(spdlog::level::err, "turn_server_info empty");
        stop(CALL_BY_TURN_SERVER_LIST_EMPTY);
        give_up("the relay server list is empty");
        return;
    }
    std::vector<server_entry> list;
    for (const auto& s : info.server_list()) {
        if (list.size() == kMaxServers)
            break;
        // Entries with an unusable port are skipped without counting toward kMaxServers: with 3
        // bad ports among the first 35 entries, those 35 fill the list of 32.
        if (s.port() == 0 || s.port() > 65535)
            continue;
        // The wait is capped here, so a server time of 600 is stored as 120.
        list.push_back({s.ip(), s.port(), std::min(s.time(), kMaxServerTimeS)});
    }
    report_log_ = info.report_log();
    // Times in the log count from the arrival of the list, which leaves out the punch wait and the
    // request.
    reference_time_ = std::chrono::steady_clock::now();
    server_list_ = std::move(list);
    uuid_ = info.uuid();
    log(spdlog::level::info, "<handle_iot_response>");
    add_event(elapsed_ms(), "recv <ServerList>");
    start_resolve();
}

// Resolves one server per call and is called again by on_resolve until the list is used up. Only
// then does it turn to starting sessions, or give up when no address was found; a list whose
// entries were all skipped ends there as well.
void client_manager_turn::start_resolve()
{
    if (!is_running_.load())
        return;
    if (next_index_ < server_list_.size()) {
        const server_entry& server = server_list_[next_index_++];
        resolving_ = true;
        auto self = shared_from_this();
        resolver_.async_resolve(
            server.ip, std::to_string(server.port), tcp::resolver::flags(),
            io_service_.in_run([this, self](const boost::system::error_code& ec,
                                            const tcp::resolver::results_type& results) { on_resolve(ec, results); }));
        return;
    }
    if (endpoints_.empty()) {
        give_up("no relay server address resolved");
        return;
    }
    // The cursor now walks endpoints_ instead of server_list_. Two servers resolving to 2 and 1
    // addresses give 3 endpoints, and so 3 session slots.
    next_index_ = 0;
    sessions_.assign(endpoints_.size(), nullptr);
    start_one_by_one();
}

void client_manager_turn::on_resolve(const boost::system::error_code& ec, const tcp::resolver::results_type& results)
{
    resolving_ = false;
    if (!is_running_.load())
        return;
    // A name that fails to resolve is passed over, and the next server is tried.
    if (!ec) {
        // start_resolve moved the cursor on before the lookup began, so the server just resolved
        // is one behind it.
        const server_entry& server = server_list_[next_index_ - 1];
        for (const auto& entry : results) {
            endpoint_record record;
            record.endpoint = entry.endpoint();
            // Overwritten when the endpoint's session starts; an endpoint that is not started
            // keeps its resolve time in the log.
            record.start_time = elapsed_ms();
            record.time = server.time;
            endpoints_.push_back(record);
        }
    }
    start_resolve();
}

void client_manager_turn::start_one_by_one()
{
    timer_armed_ = false;
    // The cursor is at the end after the last start and also after a win, so a timer still pending
    // at that point starts nothing.
    if (!is_running_.load() || next_index_ >= endpoints_.size())
        return;
    const std::uint32_t i = next_index_;
    const std::uint32_t t = elapsed_ms();
    const std::uint32_t wait = endpoints_[i].time;
    auto self = shared_from_this();
    std::shared_ptr<session_turn> session;
    if (by_p2p_session_)
        session = std::make_shared<session_turn>(device_id_, io_service_, self, p2p_session_, uuid_, protocol_);
    else
        session = std::make_shared<session_turn>(device_id_, io_service_, self, local_session_, uuid_, protocol_);
    endpoints_[i].start_time = t;
    sessions_[i] = session;
    // The session's index is its position in endpoints_, which notify_pair and notify_syn_ack use
    // to find the record.
    session->index = i;
    session->set_ip_and_port(endpoints_[i].endpoint);
    session->start();
    next_index_ = i + 1;
    // The wait belongs to the endpoint just started. With times 5, 5 and 10 the sessions start at
    // about 0, 5 and 10 seconds, and the last time is not used. A session that fails early does
    // not shorten the wait.
    if (next_index_ < endpoints_.size()) {
        timer_armed_ = true;
        timer_.expires_after(second * wait);
        timer_.async_wait(io_service_.in_run([this, self](const boost::system::error_code&) {
            trace_scope scope("client_manager_turn::start_one_by_one", __LINE__, this);
            start_one_by_one();
        }));
    }
    log(spdlog::level::info, "<start_one_by_one>");
    add_event(t, "start_one_by_one");
}

int client_manager_turn::connect_notify(bool success, std::shared_ptr<session_turn>&& session)
{
    if (!is_running_.load())
        return vq_p2p_app_stopped;
    // After a win, later reports of either kind get this code, so failures are no longer counted
    // and the manager cannot give up.
    if (current_session_)
        return vq_p2p_already_success;
    if (!success) {
        // Every endpoint started and every session failed: nothing more can come.
        if (++failed_sessions_ >= endpoints_.size() && next_index_ >= endpoints_.size())
            give_up("every relay session failed");
        return vq_p2p_fail;
    }
    // Logged before the move below, which leaves session empty.
    log(spdlog::level::info, "<connect_notify> index:{} is success", session->index);
    current_session_ = std::move(session);
    {
        std::lock_guard<std::mutex> lock(data_mutex_);
        // current_session_ is read on the io thread without a lock; this second pointer serves
        // send_from_outside and wait_relay_drained on other threads.
        data_session_ = current_session_;
    }
    // Ends the staggered starts. Sessions already started are left alone here and stopped in
    // stop_in_loop.
    next_index_ = static_cast<std::uint32_t>(endpoints_.size());
    return vq_p2p_success;
}

void client_manager_turn::notify_pair(unsigned int index)
{
    if (index >= endpoints_.size())
        return;
    endpoints_[index].state = wait_syn_ack;
    endpoints_[index].end_time = elapsed_ms();
    log(spdlog::level::info, "<notify_pair> {}", endpoints_[index].endpoint.address().to_string());
}

void client_manager_turn::notify_syn_ack(unsigned int index)
{
    // Only the first SynAck of the whole attempt is recorded; once one endpoint has this state,
    // later ones change nothing.
    for (const endpoint_record& e : endpoints_)
        if (e.state == recv_syn_ack)
            return;
    if (index >= endpoints_.size())
        return;
    endpoints_[index].state = recv_syn_ack;
    endpoints_[index].end_time = elapsed_ms();
    log(spdlog::level::info, "<notify_syn_ack> {}", endpoints_[index].endpoint.address().to_string());
    if (log_sent_)
        return;
    // The log is closed as a success here, so a later stop does not write it again as a failure.
    log_sent_ = true;
    add_event(elapsed_ms(), "recv <SynAck>");
    finish_log(true);
}

// Teardown on the io thread. Running it twice does no more work on the sessions or the log: the
// slots are empty and log_sent_ is set by then.
void client_manager_turn::stop_in_loop(unsigned int reason)
{
    if (iot_manager_)
        iot_manager_->remove_session_turn(manager_number_, std::string(device_id_));
    // A cancelled lookup or wait still calls its handler, which finds is_running_ false and
    // returns.
    if (resolving_)
        resolver_.cancel();
    if (timer_armed_)
        timer_.cancel();
    if (current_session_)
        current_session_->stop();
    // Reached with the log still open only when no SynAck came, hence the result false and an
    // entry naming who called stop.
    if (!log_sent_) {
        log_sent_ = true;
        Json::Value entry(Json::objectValue);
        entry["start_time"] = 0;
        entry["end_time"] = elapsed_ms();
        entry["state"] = fmt::format("call <stop>:{}", caller_code_name(reason));
        entry["this"] = address_text();
        log_.append(entry);
        finish_log(false);
    }
    for (auto& s : sessions_) {
        // The winner was stopped above, so it is skipped here and only the table's share in it is
        // dropped.
        if (s && s != current_session_)
            s->stop();
        s.reset();
    }
    current_session_.reset();
    // From here on other threads find no winner: sends return vq_p2p_fail, and a send already
    // under way keeps the session alive until it ends.
    std::lock_guard<std::mutex> lock(data_mutex_);
    data_session_.reset();
}

void client_manager_turn::add_event(std::uint32_t start_time, const std::string& state)
{
    Json::Value entry(Json::objectValue);
    entry["start_time"] = start_time;
    entry["state"] = state;
    entry["this"] = address_text();
    log_.append(entry);
}

void client_manager_turn::serialize_log(Json::Value& log) const
{
    for (const endpoint_record& e : endpoints_) {
        Json::Value entry(Json::objectValue);
        // Zero stands for not set, so such a time is left out of the entry.
        if (e.start_time != 0)
            entry["start_time"] = e.start_time;
        if (e.end_time != 0)
            entry["end_time"] = e.end_time;
        entry["turn_ip"] = e.endpoint.address().to_string();
        entry["state"] = state_name(e.state);
        log.append(entry);
    }
}

// Appends the endpoint entries to log_ itself, so a second call would list them twice; both
// callers check and set log_sent_ first. The text is kept for either kind of owner, while the
// report goes out only for a top-level session whose server reply asked for it.
void client_manager_turn::finish_log(bool result)
{
    serialize_log(log_);
    Json::StreamWriterBuilder writer;
    log_text_ = Json::writeString(writer, log_);
    if (!by_p2p_session_ || !report_log_ || !iot_manager_)
        return;
    iot_turn::ReportLog report;
    report.set_uuid(uuid_);
    report.set_result(result);
    report.set_log(log_text_);
    report.set_iotid(device_id_);
    iot_manager_->report_turn_log(std::move(report), std::string(device_id_));
}

void client_manager_turn::give_up(const char* why)
{
    // Keeps the report to a single one, and silent once a relay session has won.
    if (gave_up_ || current_session_)
        return;
    gave_up_ = true;
    log(spdlog::level::err, "<client_manager_turn> gives up: {}", why);
    if (by_p2p_session_) {
        // An owner that is already gone is not told, and the manager does nothing more here.
        if (auto p2p = p2p_session_.lock()) {
            map_info info;
            info.reporter = manager_number_;
            p2p->map_notify(vq_p2p_fail, CALL_BY_TURN, std::move(info));
        }
        return;
    }
    if (auto local = local_session_.lock())
        local->stop(CALL_BY_TURN_ERROR);
}

} // namespace vq_p2p
