/*
 * Keeps the process's shared managers and its numbered sessions in step across threads. One mutex
 * guards the handle counter, the session map and the two manager pointers; each method copies or
 * moves what it needs under that lock and calls start, stop, init or uninit after letting it go. A
 * session gets the managers as they stand when it is created, so start has to come before
 * create_session.
 */
#include "v0/top/p2p_session_wrapper.h"

#include <vector>

#include "v0/common/net_log.h"
#include "v0/lan/client_manager_multicast.h"
#include "v0/server/client_manager_iot.h"
#include "v0/session/caller_code.h"
#include "v0/top/p2p_session_v0.h"
#include "vq_p2p_error_code.h"

namespace vq_p2p {

p2p_session_wrapper::p2p_session_wrapper()
{
    net_log::instance().log(kV0Module, spdlog::level::info, "[this:{}] <p2p_session_wrapper> create",
                            static_cast<const void*>(this));
}

p2p_session_wrapper::~p2p_session_wrapper()
{
    net_log::instance().log(kV0Module, spdlog::level::info, "[this:{}] <p2p_session_wrapper> destroy",
                            static_cast<const void*>(this));
}

p2p_session_wrapper& p2p_session_wrapper::instance()
{
    static p2p_session_wrapper wrapper;
    return wrapper;
}

int p2p_session_wrapper::start()
{
    return start(std::make_shared<client_manager_iot>(), std::make_shared<client_manager_multicast>());
}

int p2p_session_wrapper::start(std::shared_ptr<client_manager_iot> iot,
                               std::shared_ptr<client_manager_multicast> multicast)
{
    if (!iot || !multicast)
        return vq_p2p_alloc_error;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        iot_ = iot;
        multicast_ = multicast;
    }
    // The LAN search starts first and the IoT manager second; stop ends them in the opposite
    // order.
    multicast->start();
    iot->start();
    return 0;
}

int p2p_session_wrapper::stop()
{
    std::shared_ptr<client_manager_iot> iot;
    std::shared_ptr<client_manager_multicast> multicast;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Moving out leaves both members null, so a second stop finds nothing to end and iot() and
        // multicast() give null from here on. Sessions made earlier hold their own shared pointers
        // to the managers.
        iot = std::move(iot_);
        multicast = std::move(multicast_);
    }
    if (iot)
        iot->stop(CALL_BY_STOP);
    iot.reset();
    if (multicast)
        multicast->stop(CALL_BY_STOP);
    multicast.reset();
    return 0;
}

std::uint32_t p2p_session_wrapper::create_session(const char* json)
{
    std::shared_ptr<client_manager_iot> iot;
    std::shared_ptr<client_manager_multicast> multicast;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        iot = iot_;
        multicast = multicast_;
    }
    auto session = std::make_shared<p2p_session>(iot, multicast);
    if (session->init(json) != 0)
        return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    // Reached only after init returned 0, so a refused session uses up no number. The first one
    // stored gets 1, which leaves 0 free to mean failure.
    const std::uint32_t handle = ++last_handle_;
    sessions_[handle] = std::move(session);
    return handle;
}

int p2p_session_wrapper::remove_session(std::uint32_t handle)
{
    std::shared_ptr<p2p_session_base> session;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = sessions_.find(handle);
        if (it == sessions_.end())
            return vq_p2p_session_not_found;
        // Taken out of the map before uninit, so a second removal of the same handle gets
        // vq_p2p_session_not_found. The uninit runs unlocked because it waits for the mapped port
        // to close, and other lookups would wait with it.
        session = std::move(it->second);
        sessions_.erase(it);
    }
    session->uninit(nullptr);
    return 0;
}

void p2p_session_wrapper::end_sessions()
{
    // Shared copies keep the sessions alive and the loop valid while another thread removes
    // handles. A session ended here gets uninit once more when its handle is removed later.
    std::vector<std::shared_ptr<p2p_session_base>> open;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : sessions_)
            open.push_back(entry.second);
    }
    for (const auto& session : open)
        session->uninit(nullptr);
}

std::shared_ptr<p2p_session_base> p2p_session_wrapper::find_session(std::uint32_t handle) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = sessions_.find(handle);
    // The caller gets its own share, so the session outlives a removal that happens while it is in
    // use.
    return it == sessions_.end() ? nullptr : it->second;
}

std::size_t p2p_session_wrapper::session_count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_.size();
}

std::shared_ptr<client_manager_iot> p2p_session_wrapper::iot() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return iot_;
}

std::shared_ptr<client_manager_multicast> p2p_session_wrapper::multicast() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return multicast_;
}

} // namespace vq_p2p
