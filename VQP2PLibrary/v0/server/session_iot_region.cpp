/*
 * Matches requests with server links by OEM: a request goes straight to its OEM's ready session or
 * waits in one of three queues keyed by requester number. A list, given at the start or fetched,
 * replaces the entries and stops the old sessions; after a fetch, sessions start for OEMs with
 * waiting requests, and connect_notify drains the queues once a link is ready. The timer tick
 * abandons and retries fetches, so start must have run for retries to happen. sid_ is the list
 * version that replies and link reports are measured against. The object must be owned by a
 * shared_ptr, because the timer and the sessions take pointers to it.
 */
#include "v0/server/session_iot_region.h"

#include <iterator>

#include "v0/common/io_service.h"
#include "v0/common/ssl_context_manager.h"
#include "v0/net/client_log.h"
#include "v0/server/region_host.h"
#include "v0/server/region_reply.h"
#include "v0/server/session_https.h"
#include "v0/session/caller_code.h"
#include "v0/session/p2p_session_base.h"
#include "vq_p2p_error_code.h"

namespace vq_p2p {

namespace {

// The same 2000 ms that session_iot holds before its server's CONFIG, so the punch wait is equal
// whether the link is absent or merely not ready.
constexpr std::uint32_t kNoReadyPunchTimeMs = 2000;

template <class Queue>
bool queue_has_oem(const Queue& queue, const std::string& oem)
{
    // The queues are keyed by requester, not by OEM, so finding an OEM takes a scan of the values.
    for (const auto& [index, request] : queue) {
        if (session_iot_region::get_oem(request.id) == oem)
            return true;
    }
    return false;
}

// Erases one queued request of `requester_id` for `device_id`.
template <class Queue>
void erase_one(Queue& queue, std::uint32_t requester_id, const std::string& device_id)
{
    // A requester can have several requests queued under its number, so the device id picks the
    // one to drop. If the same pair was queued twice, the second stays.
    auto [it, end] = queue.equal_range(requester_id);
    for (; it != end; ++it) {
        if (it->second.id == device_id) {
            queue.erase(it);
            return;
        }
    }
}

} // namespace

session_iot_region::session_iot_region(io_service& io, char region, std::shared_ptr<iot_link_factory> factory)
    : list_host(region_host(region)), list_port(kRegionPort), io_(io), region_(region), factory_(std::move(factory)),
      timer_(io.context())
{
    id_ = std::string("region_") + region + std::string(10, ' ');
    log_object(spdlog::level::info, this, id_, type_, "<session_iot_region> create");
}

session_iot_region::~session_iot_region()
{
    log_object(spdlog::level::info, this, id_, type_, "<session_iot_region> destroy");
}

void session_iot_region::start()
{
    // Set before the tick is armed, since a tick that finds it false does not arm the next one.
    running_ = true;
    arm_tick();
    start_get_iot_server_list(true);
}

void session_iot_region::stop(unsigned int reason)
{
    log_object(spdlog::level::info, this, id_, type_, "<session_iot_region> stop {}", caller_code_name(reason));
    // Cancelling cannot recall a tick whose handler is already queued with a success code; that
    // tick sees this flag and ends the chain.
    running_ = false;
    stop_get_iot_server_list();
    timer_.cancel();
    timer_armed_ = false;
    stop_all_sessions(reason);
}

void session_iot_region::set_init_server_list(const std::string& text)
{
    if (text.empty())
        return;
    const std::string mine = initial_region_text(text, region_);
    if (mine.empty())
        return;
    region_reply reply;
    // The initial list passes the same acceptance test as a fetched one, and a refused text leaves
    // the present entries and sid_ untouched.
    if (!parse_region_reply(mine, reply) || !region_reply_acceptable(reply, sid_))
        return;
    std::map<std::string, _server_list_info_> servers;
    for (const auto& [oem, address] : reply.servers)
        servers[oem] = _server_list_info_{address, reply.id, nullptr};
    // No session is started here; route starts one when the first request for an OEM arrives.
    replace_servers(reply.id, std::move(servers));
}

void session_iot_region::start_get_iot_server_list(bool check_interval)
{
    // One fetch at a time. A refused reply leaves https_ set, so this also holds back new fetches
    // until the tick abandons the old one.
    if (https_)
        return;
    const auto now = std::chrono::steady_clock::now();
    // A start that comes too early only arms the watch, and the tick tries again. With the
    // defaults, a silent server is abandoned after 10 ticks; at about 10 s the 11 s interval has
    // not passed, so ten more ticks are counted and the next fetch starts at about 20 s. Without
    // requested_once_, the zero last_request_ could pass for a recent start on a clock that has
    // just begun.
    if (check_interval && requested_once_ && now - last_request_ < request_interval) {
        if (!request_watch_) {
            request_watch_ = true;
            request_seconds_ = 0;
        } else {
            log_object(spdlog::level::info, this, id_, type_, "already start https timer:{}", request_seconds_);
        }
        return;
    }
    requested_once_ = true;
    ++requests_started_;
    last_request_ = now;
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    ssl_context_manager::init_ssl_context(*ctx, list_host);
    request_seconds_ = 0;
    request_watch_ = true;
    // The session gets only a weak pointer, so a running fetch does not keep the region alive
    // through it.
    https_ = std::make_shared<session_https>(io_, std::move(ctx), weak_from_this(), id_);
    // Must precede start, which begins the exchange. At its default of 15 s it is longer than the
    // 10 ticks of the watch, which therefore ends a stuck request first.
    https_->step_timeout = https_step_timeout;
    https_->start(list_host, list_port, kRegionTarget, std::string());
}

void session_iot_region::stop_get_iot_server_list()
{
    if (https_) {
        https_->stop();
        // Once the pointer is gone, a late report from this session no longer matches https_ and
        // is dropped.
        https_.reset();
    }
    request_seconds_ = 0;
    request_watch_ = false;
}

void session_iot_region::arm_tick()
{
    // A second wait would make request_seconds_ count twice as fast.
    if (timer_armed_)
        return;
    timer_armed_ = true;
    timer_.expires_after(tick_period);
    // The handler owns the region, and each tick arms the next, so a started region lives until
    // stop breaks the chain.
    timer_.async_wait(
        io_.in_run([self = shared_from_this()](const boost::system::error_code& ec) { self->on_tick(ec); }));
}

void session_iot_region::on_tick(const boost::system::error_code& ec)
{
    // Leaves timer_armed_ alone: stop has cleared it already, and a later start may have set it
    // for a new wait.
    if (ec == boost::asio::error::operation_aborted)
        return;
    timer_armed_ = false;
    if (!running_)
        return;
    // The count advances only while the watch is on. The stop clears both, so the start that
    // follows sets up either a new fetch or a new waiting period.
    if (request_watch_ && ++request_seconds_ >= request_ticks) {
        stop_get_iot_server_list();
        start_get_iot_server_list(true);
    }
    arm_tick();
}

void session_iot_region::handle_region_server_response(const std::shared_ptr<session_https>& session, int status,
                                                       const std::string& text)
{
    if (!session || session != https_)
        return;
    ++replies_handled_;
    region_reply reply;
    bool parsed = false;
    if (status == 200 && !text.empty())
        parsed = parse_region_reply(text, reply);
    const bool accepted = parsed && region_reply_acceptable(reply, sid_);
    // A refused reply is only logged. The watch keeps running, and the tick later ends this
    // session and retries.
    if (!accepted) {
        log_object(spdlog::level::warn, this, id_, type_, "new sid({}) is less than expect sid({}) or list empty:{}",
                   reply.id, sid_, reply.servers.size());
    }
    // Kept for the log line, because replace_servers overwrites both.
    const std::uint32_t old_sid = sid_;
    const std::size_t old_count = servers_.size();
    if (accepted) {
        stop_get_iot_server_list();
        std::map<std::string, _server_list_info_> servers;
        for (const auto& [oem, address] : reply.servers)
            servers[oem] = _server_list_info_{address, reply.id, nullptr};
        replace_servers(reply.id, std::move(servers));
        // The new entries have no sessions yet. Without this step, requests queued during the
        // fetch would wait until another request for their OEM came in.
        check_for_todo_list();
    }
    log_object(spdlog::level::info, this, id_, type_, "http_code:{} err:{}, parse:{}, [{}-{}]-[{}-{}]", status,
               status == 200 ? std::string("success") : (text.empty() ? std::string("empty") : text.substr(0, 128)),
               accepted, old_sid, old_count, sid_, servers_.size());
}

void session_iot_region::replace_servers(std::uint32_t id, std::map<std::string, _server_list_info_>&& servers)
{
    // Runs before the lock is taken, since it locks the same non-recursive mutex itself.
    stop_all_sessions(kStopForNewServerList);
    sid_ = id;
    std::lock_guard<std::mutex> lock(servers_mutex_);
    servers_ = std::move(servers);
}

void session_iot_region::stop_all_sessions(unsigned int reason)
{
    // Taken out first: a session's stop may report back into the region.
    std::map<std::string, _server_list_info_> old;
    {
        // The lock ends with this block, before any stop is called: a session that reports back
        // may reach code that takes it again, which would deadlock.
        std::lock_guard<std::mutex> lock(servers_mutex_);
        old.swap(servers_);
    }
    for (auto& [oem, entry] : old) {
        if (entry.session)
            entry.session->stop(reason);
    }
}

session_iot_region::_server_list_info_* session_iot_region::entry_of(const std::string& device_id)
{
    // The key is the first two characters, so "AB3xyz" looks up "AB"; a shorter id is used whole.
    // The returned pointer is good only until the entry is erased or the list replaced.
    const auto it = servers_.find(get_oem(device_id));
    return it == servers_.end() ? nullptr : &it->second;
}

std::shared_ptr<iot_link> session_iot_region::find_iot_by_id(const std::string& device_id) const
{
    const auto it = servers_.find(get_oem(device_id));
    // Null covers both a missing entry and an entry without a session, so callers need one test.
    return it == servers_.end() ? nullptr : it->second.session;
}

void session_iot_region::start_iot(const std::string& oem, _server_list_info_& entry)
{
    if (!factory_)
        return;
    std::string log_id = oem + region_ + std::string(15, ' ');
    // The entry receives the session only after the factory returns, so connect_notify can match
    // the link's reports only from then on.
    auto session = factory_->start_iot(io_, shared_from_this(), std::move(log_id), entry.address, oem,
                                       static_cast<std::uint32_t>(entry.version));
    std::lock_guard<std::mutex> lock(servers_mutex_);
    entry.session = std::move(session);
}

template <class Request>
int session_iot_region::route(Request request, std::multimap<std::uint32_t, Request>& queue,
                              int (iot_link::*deliver)(Request&&))
{
    // Read first, because the request is moved away below.
    const std::uint32_t key = request.index;
    _server_list_info_* entry = entry_of(request.id);
    // Example with a list in place: the first request for "AB" starts the session and is queued, a
    // second one that comes while it connects is just queued, and hand_over later delivers both.
    // An OEM that is not in the list triggers a fetch instead. The result is 0 on every path, and
    // what the session returns is not passed on.
    if (!entry) {
        start_get_iot_server_list(true);
    } else if (!entry->session) {
        start_iot(get_oem(request.id), *entry);
    } else if (entry->session->is_ready()) {
        ((*entry->session).*deliver)(std::move(request));
        return 0;
    }
    queue.emplace(key, std::move(request));
    return 0;
}

int session_iot_region::get_id_online(const std::shared_ptr<p2p_session_base>& session, std::string device_id,
                                      int option)
{
    // A null session is accepted and files the request under number 0.
    _info_base_ request{session, session ? session->session_number() : 0u, std::move(device_id), option};
    return route(std::move(request), online_queue_, &iot_link::get_id_online);
}

int session_iot_region::get_turn_server_addr(_info_turn_ request)
{
    return route(std::move(request), turn_queue_, &iot_link::get_turn_server_addr);
}

int session_iot_region::get_stun_server_addr(_info_stun_ request)
{
    return route(std::move(request), stun_queue_, &iot_link::get_stun_server_addr);
}

void session_iot_region::remove_session_base(std::uint32_t requester_id, const std::string& device_id)
{
    // The region does not record whether a request is still queued or already handed over, so both
    // places are told. The turn and stun variants do the same.
    erase_one(online_queue_, requester_id, device_id);
    if (const auto session = find_iot_by_id(device_id))
        session->remove_session_base(requester_id);
}

void session_iot_region::remove_session_turn(std::uint32_t requester_id, const std::string& device_id)
{
    erase_one(turn_queue_, requester_id, device_id);
    if (const auto session = find_iot_by_id(device_id))
        session->remove_session_turn(requester_id);
}

void session_iot_region::remove_session_stun(std::uint32_t requester_id, const std::string& device_id)
{
    erase_one(stun_queue_, requester_id, device_id);
    if (const auto session = find_iot_by_id(device_id))
        session->remove_session_stun(requester_id);
}

void session_iot_region::report_stun_log(iot_punch::PunchState&& state, const std::string& device_id)
{
    const auto session = find_iot_by_id(device_id);
    // Unlike requests, reports are not queued: without a ready session they are dropped.
    if (session && session->is_ready())
        session->report_stun_log(std::move(state));
}

void session_iot_region::report_turn_log(iot_turn::ReportLog&& log, const std::string& device_id)
{
    const auto session = find_iot_by_id(device_id);
    if (session && session->is_ready())
        session->report_turn_log(std::move(log));
}

std::uint32_t session_iot_region::turn_after_punch_timer(const std::string& device_id) const
{
    // Any thread: the entry is read under the lock; readiness and punch time are the
    // session's own atomic values.
    std::shared_ptr<iot_link> session;
    {
        // Held only for the lookup. The copied shared_ptr keeps the session alive afterwards, even
        // if the io thread drops the entry meanwhile.
        std::lock_guard<std::mutex> lock(servers_mutex_);
        const auto it = servers_.find(get_oem(device_id));
        if (it != servers_.end())
            session = it->second.session;
    }
    return session && session->is_ready() ? session->punch_time_ms() : kNoReadyPunchTimeMs;
}

bool session_iot_region::any_queued_for(const std::string& oem) const
{
    return queue_has_oem(online_queue_, oem) || queue_has_oem(turn_queue_, oem) || queue_has_oem(stun_queue_, oem);
}

void session_iot_region::check_for_todo_list()
{
    for (auto& [oem, entry] : servers_) {
        // Only OEMs with waiting requests get a connection; the other entries stay idle until
        // route needs them.
        if (!entry.session && any_queued_for(oem))
            start_iot(oem, entry);
    }
}

void session_iot_region::hand_over(const std::string& oem, iot_link& session)
{
    // Requests of other OEMs are stepped over and keep waiting. Delivery follows ascending
    // requester number, and requests of one requester keep their order of arrival.
    for (auto it = online_queue_.begin(); it != online_queue_.end();) {
        if (get_oem(it->second.id) == oem) {
            session.get_id_online(std::move(it->second));
            it = online_queue_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = turn_queue_.begin(); it != turn_queue_.end();) {
        if (get_oem(it->second.id) == oem) {
            session.get_turn_server_addr(std::move(it->second));
            it = turn_queue_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = stun_queue_.begin(); it != stun_queue_.end();) {
        if (get_oem(it->second.id) == oem) {
            session.get_stun_server_addr(std::move(it->second));
            it = stun_queue_.erase(it);
        } else {
            ++it;
        }
    }
}

void session_iot_region::forget_session(const std::shared_ptr<iot_link>& session)
{
    // The refused link stops; its entry must not keep requests waiting for it.
    for (auto it = servers_.begin(); it != servers_.end(); ++it) {
        // The null test matters: entries not yet started hold a null session and would otherwise
        // match.
        if (session && it->second.session == session) {
            std::lock_guard<std::mutex> lock(servers_mutex_);
            // The next request for this OEM finds no entry, so route fetches the list again.
            servers_.erase(it);
            return;
        }
    }
}

int session_iot_region::connect_notify(std::uint32_t expect_sid, bool connected,
                                       const std::shared_ptr<iot_link>& session)
{
    if (expect_sid == 0) {
        // Only a session the region still holds is served or forgotten.
        for (auto it = servers_.begin(); it != servers_.end(); ++it) {
            // Links of a replaced list match nothing here, because stop_all_sessions empties the
            // map before stopping them; their reports change no entry.
            if (!session || it->second.session != session)
                continue;
            if (connected) {
                hand_over(it->first, *session);
                return 0;
            }
            std::lock_guard<std::mutex> lock(servers_mutex_);
            servers_.erase(it);
            return -1;
        }
        return connected ? 0 : -1;
    }
    const std::uint32_t old_sid = sid_;
    // Example: with sid_ 7, a link reporting 9 is newer and makes sid_ 9. A second link that also
    // reports 9 is then not newer and loses just its own entry, so one fetch serves both.
    const bool newer = sid_ < expect_sid;
    if (newer) {
        // A fetch already running would make the start return at once, so it is ended first; false
        // then skips the interval check.
        stop_get_iot_server_list();
        start_get_iot_server_list(false);
        sid_ = expect_sid;
        // Comes after sid_ is raised, so a session that reports the same version while stopping
        // does not start another fetch.
        stop_all_sessions(kStopForNewServerList);
    }
    log_object(spdlog::level::warn, this, id_, type_, "current_sid:{} < expect_sid:{}, start new https:{}",
               old_sid, expect_sid, newer);
    // In the newer case the map has just been emptied, so there is no entry left to forget.
    if (!newer)
        forget_session(session);
    return vq_p2p_sid_error;
}

} // namespace vq_p2p
