/*
 * Races LAN connections to one device. The addresses are looked up one after another, then one
 * session is started for each endpoint found, and the first to report success through
 * connect_notify carries the outgoing bytes. The endpoints, sessions and winner belong to the io
 * thread, so stop and send_from_outside post their work there. The atomic running_ flag lets them
 * and later callbacks refuse at once.
 */
#include "v0/lan/client_manager_lan.h"

#include <thread>

#include "v0/common/io_service_pool.h"
#include "v0/common/traced_post.h"
#include "v0/session/caller_code.h"
#include "v0/session/local_session_link.h"

namespace vq_p2p {

// io_service_ is declared before resolver_ and so is initialised first, which the resolver needs
// because it is built on that service's context. The local session is held only weakly.
client_manager_lan::client_manager_lan(const std::string& id, const std::shared_ptr<local_session_link>& local)
    : local_(local),
      io_service_(io_service_pool::instance(std::thread::hardware_concurrency()).get_io_service()),
      resolver_(io_service_.context()),
      id_(id)
{
    log(spdlog::level::info, "<client_manager_lan> create");
}

client_manager_lan::~client_manager_lan()
{
    log(spdlog::level::info, "<client_manager_lan> destroy");
}

// No lock is taken, so the addresses must be set before resolution starts reading them on the io
// thread.
void client_manager_lan::set_ip_and_port(const std::vector<_ip_addr_info_>& addresses)
{
    if (&addresses != &addresses_)
        addresses_ = addresses;
}

void client_manager_lan::start()
{
    // The library makes no LAN connection: nothing is made running here.
}

void client_manager_lan::stop(unsigned int code)
{
    log(spdlog::level::info, "<client_manager_lan> stop {}", caller_code_name(code));
    // Cleared before the post, so sends and connection reports are refused even while stop_in_loop
    // is still queued. shared_from_this requires the manager to be owned by a shared_ptr.
    running_.exchange(false);
    post_traced(io_service_, "stop", __LINE__, shared_from_this(), [this, code] { stop_in_loop(code); });
}

void client_manager_lan::stop_in_loop(unsigned int)
{
    // The cancelled lookup still calls its handler, which goes on to start_resolve and ends there
    // because running_ is false.
    if (resolving_)
        resolver_.cancel();
    if (winner_)
        winner_->stop();
    for (auto& slot : sessions_) {
        // The winner also sits in its slot and was stopped above, so it is skipped to avoid a
        // second stop.
        if (slot && slot != winner_)
            slot->stop();
        slot.reset();
    }
    winner_.reset();
}

int client_manager_lan::send_from_outside(std::deque<buffer>& data)
{
    if (!running_)
        return vq_p2p_fail;
    // The shared pointer lets the task be copied without copying the buffers. A moved-from deque
    // has unspecified content, hence the explicit clear. Success means the bytes were handed to
    // the io thread, not that they were sent.
    auto moved = std::make_shared<std::deque<buffer>>(std::move(data));
    data.clear();
    post_traced(io_service_, "send_from_outside", __LINE__, shared_from_this(), [this, moved] {
        // Without a winner the bytes have nowhere to go and are dropped.
        if (winner_)
            winner_->send_in_loop_queue(std::move(*moved));
    });
    return vq_p2p_success;
}

int client_manager_lan::connect_notify(bool ok, std::shared_ptr<session_lan>&& session)
{
    if (!running_)
        return vq_p2p_app_stopped;
    // Tested before ok, so once there is a winner even a failed session gets
    // vq_p2p_already_success. The caller's pointer is moved from only when its session wins.
    if (winner_)
        return vq_p2p_already_success;
    if (!ok)
        return vq_p2p_fail;
    log_object(spdlog::level::info, session.get(), id_, session->type_, "<connect_notify> index:{} is success",
               session->index);
    winner_ = std::move(session);
    return vq_p2p_success;
}

// Each completed lookup calls this again. With two addresses it runs three times: for index 0, for
// index 1, and then with index 2 equal to the size, which leads on to the sessions.
void client_manager_lan::start_resolve()
{
    if (!running_)
        return;
    if (resolve_index_ < addresses_.size()) {
        const _ip_addr_info_ entry = addresses_[resolve_index_++];
        resolving_ = true;
        // The captured pointer keeps the manager alive until the lookup completes. A failed lookup
        // adds no endpoints and the next address is still tried.
        auto self = shared_from_this();
        resolver_.async_resolve(
            entry.ip, std::to_string(entry.port),
            io_service_.in_run([this, self](const boost::system::error_code& ec, tcp::resolver::results_type results) {
                trace_scope scope("client_manager_lan::on_resolve", __LINE__, this);
                resolving_ = false;
                if (!ec)
                    for (const auto& r : results)
                        endpoints_.push_back(r.endpoint());
                start_resolve();
            }));
        return;
    }
    if (endpoints_.empty())
        return;
    resolve_index_ = 0;
    sessions_.clear();
    sessions_.resize(endpoints_.size());
    start_all();
}

void client_manager_lan::start_all()
{
    if (!running_ || endpoints_.empty())
        return;
    auto self = shared_from_this();
    for (std::uint32_t i = 0; i < endpoints_.size() && i < sessions_.size(); ++i) {
        auto session = std::make_shared<session_lan>(id_, io_service_, self, local_);
        session->set_tick(session_tick_);
        // The slot and index are filled in before start, so a session that reports back is already
        // in its place.
        sessions_[i] = session;
        session->index = i;
        session->set_ip_and_port(endpoints_[i]);
        session->start();
    }
}

// ---- for tests ----

void client_manager_lan::run_for_test()
{
    // Set before the post, since start_resolve does nothing while running_ is false.
    running_ = true;
    post_traced(io_service_, "start_resolve", __LINE__, shared_from_this(), [this] { start_resolve(); });
}

client_manager_lan::snapshot client_manager_lan::snapshot_for_test()
{
    snapshot out;
    // The task writes to a local by reference, so this relies on sync_post returning only after
    // the task has run.
    io_service_.sync_post([this, &out] {
        out.running = running_;
        out.resolving = resolving_;
        out.resolve_index = resolve_index_;
        out.endpoints = endpoints_.size();
        out.sessions = sessions_;
        out.winner = winner_;
    });
    return out;
}

} // namespace vq_p2p
