// The process-wide holder of the first generation: owns the IoT manager and the LAN search
// manager that every first-generation session shares, makes the sessions under numbered
// handles and looks them up. Handles start at 1 and grow by one per session made; they
// never meet the second generation's handles.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace vq_p2p {

class client_manager_iot;
class client_manager_multicast;
class p2p_session_base;

class p2p_session_wrapper {
public:
    p2p_session_wrapper();
    ~p2p_session_wrapper();
    p2p_session_wrapper(const p2p_session_wrapper&) = delete;
    p2p_session_wrapper& operator=(const p2p_session_wrapper&) = delete;

    // The holder the library's set-up and tear-down use.
    static p2p_session_wrapper& instance();

    // Makes and starts the managers: 0, or -5 when one could not be made.
    int start();
    // Starts with managers made elsewhere (tests give an IoT manager aimed at a
    // simulator); 0, or -5 when one is missing.
    int start(std::shared_ptr<client_manager_iot> iot, std::shared_ptr<client_manager_multicast> multicast);
    // Stops and releases the managers; live sessions are left to their own stops. 0.
    int stop();

    // Makes a session with the shared managers and calls its init: its handle, or 0 when
    // it could not be made or refused the text.
    std::uint32_t create_session(const char* json);
    // Takes the session out of the map and calls its uninit: 0, or -8 for an unknown handle.
    int remove_session(std::uint32_t handle);
    // Calls the uninit of every session still in the map (the library's tear-down); the
    // handles stay until their removal.
    void end_sessions();
    // The session under the handle, or null.
    std::shared_ptr<p2p_session_base> find_session(std::uint32_t handle) const;
    std::size_t session_count() const;

    std::shared_ptr<client_manager_iot> iot() const;
    std::shared_ptr<client_manager_multicast> multicast() const;

private:
    mutable std::mutex mutex_;
    std::uint32_t last_handle_ = 0;
    std::map<std::uint32_t, std::shared_ptr<p2p_session_base>> sessions_;
    std::shared_ptr<client_manager_iot> iot_;
    std::shared_ptr<client_manager_multicast> multicast_;
};

} // namespace vq_p2p
