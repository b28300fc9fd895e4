/*
 * Searches for device ids over multicast with one session per local endpoint. A search goes at
 * once to the sessions that can send; if some cannot yet, it is also kept in pending_searches_ and
 * replayed to a session when that session reports success. A session that reports failure is
 * replaced in its slot after a growing delay. This state is handled on one io thread, to which
 * calls from other threads are posted.
 */
#include "v0/lan/client_manager_multicast.h"

#include <thread>

#include "v0/common/io_service_pool.h"
#include "v0/common/traced_post.h"
#include "v0/session/caller_code.h"
#include "v0/session/p2p_session_base.h"

namespace vq_p2p {

client_manager_multicast::client_manager_multicast()
    : io_service_(io_service_pool::instance(std::thread::hardware_concurrency()).get_io_service())
{
    log(spdlog::level::info, "<client_manager_multicast> create");
}

client_manager_multicast::~client_manager_multicast()
{
    log(spdlog::level::info, "<client_manager_multicast> destroy");
}

// With running_ left false, a search is only stored in pending_searches_.
void client_manager_multicast::start()
{
    // The library does not search the LAN: nothing is made running here.
}

void client_manager_multicast::stop(unsigned int code)
{
    log(spdlog::level::info, "<client_manager_multicast> stop {}", caller_code_name(code));
    // Cleared before the post, so connection reports are refused and replacement timers do nothing
    // even before stop_in_loop runs.
    running_.exchange(false);
    post_traced(io_service_, "stop", __LINE__, shared_from_this(), [this, code] { stop_in_loop(code); });
}

void client_manager_multicast::stop_in_loop(unsigned int code)
{
    // A timer that has already expired cannot be called back by cancel; its handler then stops at
    // the running_ check or at the emptied slot.
    for (auto& timer : replace_timers_)
        if (timer)
            timer->cancel();
    for (auto& slot : sessions_) {
        if (slot)
            slot->stop(code);
        slot.reset();
    }
}

void client_manager_multicast::search_one_id(std::shared_ptr<p2p_session_base>&& session, std::string&& id,
                                             int timeout_ms)
{
    // Only a weak reference goes along, so a search waiting here does not keep its asker alive.
    std::weak_ptr<p2p_session_base> asker = session;
    // On the io thread the search runs at once instead of queueing behind other tasks. It then
    // needs its own trace_scope, which post_traced otherwise provides.
    if (io_service_.running_in_this_thread()) {
        trace_scope scope("search_one_id", __LINE__, this);
        search_one_id_in_loop(asker, id, timeout_ms);
        return;
    }
    post_traced(io_service_, "search_one_id", __LINE__, shared_from_this(),
                [this, asker, id = std::move(id), timeout_ms] { search_one_id_in_loop(asker, id, timeout_ms); });
}

void client_manager_multicast::search_one_id_in_loop(const std::weak_ptr<p2p_session_base>& session,
                                                     const std::string& id, int timeout_ms)
{
    _info_multicast_ info;
    info.session = session;
    if (auto asker = session.lock())
        info.session_number = asker->session_number();
    info.id = id;
    info.timeout_ms = timeout_ms;
    // Computed once per search, so the sessions asked now and those given the stored entry later
    // work with the same hash and salt.
    multicast_session::generate_hash_iot_and_salt(id, info.hash_iot, info.salt);
    if (running_) {
        // While running without any session the search is dropped, not stored.
        if (sessions_.empty())
            return;
        // With three slots of which two are ready, those two are asked now, and the stored entry
        // reaches the third when it reports success. If all are ready, nothing is stored.
        bool all_ready = true;
        for (const auto& slot : sessions_) {
            if (slot && slot->status() == net_send_ready)
                slot->search_one_id(info);
            else
                all_ready = false;
        }
        if (all_ready)
            return;
    }
    // emplace does not overwrite: a second search under the same session number leaves the stored
    // one in place.
    pending_searches_.emplace(info.session_number, std::move(info));
}

void client_manager_multicast::remove_session_base(std::uint32_t session_number, std::string&& id)
{
    (void)id;
    if (io_service_.running_in_this_thread()) {
        trace_scope scope("remove_session_base", __LINE__, this);
        remove_in_loop(session_number);
        return;
    }
    post_traced(io_service_, "remove_session_base", __LINE__, shared_from_this(),
                [this, session_number] { remove_in_loop(session_number); });
}

void client_manager_multicast::remove_in_loop(std::uint32_t session_number)
{
    // A search can be both stored and already handed to sessions, so it is removed in both places.
    // Otherwise send_other would hand it to the next session that becomes ready.
    pending_searches_.erase(session_number);
    for (const auto& slot : sessions_)
        if (slot)
            slot->remove_session_base(session_number);
}

int client_manager_multicast::connect_notify(bool ok, std::shared_ptr<multicast_session>&& session)
{
    if (!running_)
        return vq_p2p_app_stopped;
    if (ok) {
        const std::uint32_t slot = session->index;
        // The delay goes back to its first value only if this session still occupies its slot, so
        // a late report from a replaced session does not reset its successor's delay.
        if (slot < replace_delays_.size() && slot < sessions_.size() && sessions_[slot] == session)
            replace_delays_[slot] = backoff_first_;
        send_other(session);
        return vq_p2p_success;
    }
    // The failed session is looked up by pointer. One that no longer holds a slot matches nothing
    // and causes no replacement.
    for (std::uint32_t slot = 0; slot < sessions_.size(); ++slot) {
        if (sessions_[slot] == session) {
            replace_later(slot, session);
            break;
        }
    }
    return vq_p2p_success;
}

void client_manager_multicast::replace_later(std::uint32_t slot, const std::shared_ptr<multicast_session>& failed)
{
    if (slot >= replace_timers_.size())
        return;
    // The current delay is used first and then doubled for the next failure, up to backoff_max_.
    // With a first delay of 1 s and a maximum of 5 s, for example, the waits would be 1, 2, 4, 5
    // and 5 s.
    const std::chrono::milliseconds delay = replace_delays_[slot];
    replace_delays_[slot] = std::min(delay * 2, backoff_max_);
    log(spdlog::level::warn, "<connect_notify> index:{} failed, replaced in {} ms", slot, delay.count());
    auto& timer = *replace_timers_[slot];
    // Setting a new expiry cancels a wait still pending on this timer; its handler gets an error
    // code and returns, so a slot has one live replacement at a time.
    timer.expires_after(delay);
    // Weak references keep a long wait from holding the manager or the failed session alive.
    std::weak_ptr<client_manager_multicast> weak = shared_from_this();
    std::weak_ptr<multicast_session> old = failed;
    timer.async_wait(io_service_.in_run([weak, old, slot](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self || !self->running_)
            return;
        trace_scope scope("replace_session", __LINE__, self.get());
        // Only the failed session's slot is refilled; a stop has emptied it meanwhile.
        if (slot >= self->sessions_.size() || !self->sessions_[slot] || self->sessions_[slot] != old.lock())
            return;
        ++self->replacements_;
        // The new session is stored before it starts, because connect_notify recognises sessions
        // by their slot.
        self->sessions_[slot] = self->make_session(slot);
        self->sessions_[slot]->start();
    }));
}

// The slot must be below local_endpoints_.size(). A replacement gets the same local endpoint and
// group as the session it follows.
std::shared_ptr<multicast_session> client_manager_multicast::make_session(std::uint32_t slot)
{
    auto session = std::make_shared<multicast_session>(io_service_, shared_from_this());
    session->index = slot;
    session->set_tick(session_tick_);
    session->set_ip_and_port(group_);
    session->set_local_ip_and_port(local_endpoints_[slot]);
    return session;
}

void client_manager_multicast::send_other(const std::shared_ptr<multicast_session>& session)
{
    // The entries stay stored after the replay, since other sessions may still be waiting for
    // them; remove_in_loop takes them out.
    for (const auto& entry : pending_searches_)
        session->search_one_id(entry.second);
}

// ---- for tests ----

void client_manager_multicast::run_for_test(const std::vector<udp::endpoint>& local_endpoints,
                                            const udp::endpoint& group)
{
    io_service_.sync_post([this, local_endpoints, group] {
        running_ = true;
        group_ = group;
        local_endpoints_ = local_endpoints;
        // Slots, delays and timers are all sized to the endpoints before any session starts,
        // because a report from a session uses its slot number in all of them.
        sessions_.assign(local_endpoints_.size(), nullptr);
        replace_delays_.assign(local_endpoints_.size(), backoff_first_);
        replace_timers_.clear();
        for (std::size_t i = 0; i < local_endpoints_.size(); ++i)
            replace_timers_.push_back(std::make_unique<boost::asio::steady_timer>(io_service_.context()));
        for (std::uint32_t slot = 0; slot < sessions_.size(); ++slot) {
            sessions_[slot] = make_session(slot);
            sessions_[slot]->start();
        }
    });
}

std::vector<std::shared_ptr<multicast_session>> client_manager_multicast::sessions_for_test()
{
    std::vector<std::shared_ptr<multicast_session>> out;
    // The copy is made on the io thread, so it cannot catch a slot halfway through a replacement.
    io_service_.sync_post([this, &out] { out = sessions_; });
    return out;
}

std::map<std::uint32_t, _info_multicast_> client_manager_multicast::pending_for_test()
{
    std::map<std::uint32_t, _info_multicast_> out;
    io_service_.sync_post([this, &out] { out = pending_searches_; });
    return out;
}

std::uint32_t client_manager_multicast::replacements_for_test()
{
    std::uint32_t out = 0;
    io_service_.sync_post([this, &out] { out = replacements_; });
    return out;
}

} // namespace vq_p2p
