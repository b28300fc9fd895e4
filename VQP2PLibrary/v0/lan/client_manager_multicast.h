// The LAN searches of every first-generation top-level session and the search sockets
// that carry them, one per local interface endpoint. A search goes to every ready socket
// and waits, in ascending session number, for a socket that is not ready yet.
//
// As the library stands, start() does no work: nothing sets the manager running or gives
// it endpoints, so searches only wait in the pending table and no socket is made. Tests
// reach the running state through run_for_test().
//
// Beyond the plain rules: a failed socket is replaced after a back-off (1 s, doubling to
// 60 s, back to 1 s once its slot's socket is ready), never at once without limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "v0/lan/multicast_session.h"

namespace vq_p2p {

class io_service;
class p2p_session_base;

class client_manager_multicast : public std::enable_shared_from_this<client_manager_multicast> {
public:
    using udp = boost::asio::ip::udp;

    // The search group and port.
    static constexpr const char* kGroupAddress = "239.255.255.250";
    static constexpr unsigned short kGroupPort = 9555;

    client_manager_multicast();
    ~client_manager_multicast();
    client_manager_multicast(const client_manager_multicast&) = delete;
    client_manager_multicast& operator=(const client_manager_multicast&) = delete;

    void start();
    void stop(unsigned int code);
    void search_one_id(std::shared_ptr<p2p_session_base>&& session, std::string&& id, int timeout_ms);
    void remove_session_base(std::uint32_t session_number, std::string&& id);
    // From a session, on the io thread: -23 when not running, else 0.
    int connect_notify(bool ok, std::shared_ptr<multicast_session>&& session);
    void send_other(const std::shared_ptr<multicast_session>& session);

    io_service& service() { return io_service_; }

    // ---- for tests only ----
    // What a searching start would do: sets running, takes the endpoints, makes and
    // starts one session per endpoint towards `group` (the search group unless given).
    // Blocks until done on the io thread; nothing in the library calls it.
    void run_for_test(const std::vector<udp::endpoint>& local_endpoints,
                      const udp::endpoint& group = udp::endpoint(boost::asio::ip::make_address(kGroupAddress),
                                                                 kGroupPort));
    // First replacement delay (doubling up to max) and the sessions' tick, before running.
    void set_backoff_for_test(std::chrono::milliseconds first, std::chrono::milliseconds max)
    {
        backoff_first_ = first;
        backoff_max_ = max;
    }
    void set_session_tick_for_test(std::chrono::milliseconds tick) { session_tick_ = tick; }
    // Io-thread state, read through a hop to the io thread (the caller must not be on it).
    std::vector<std::shared_ptr<multicast_session>> sessions_for_test();
    std::map<std::uint32_t, _info_multicast_> pending_for_test();
    std::uint32_t replacements_for_test();
    bool running() const { return running_.load(); }

private:
    template <class... Args>
    void log(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args) const
    {
        log_object(level, this, id_, type_, format, std::forward<Args>(args)...);
    }

    void search_one_id_in_loop(const std::weak_ptr<p2p_session_base>& session, const std::string& id,
                               int timeout_ms);
    void remove_in_loop(std::uint32_t session_number);
    void stop_in_loop(unsigned int code);
    std::shared_ptr<multicast_session> make_session(std::uint32_t slot);
    void replace_later(std::uint32_t slot, const std::shared_ptr<multicast_session>& failed);

    io_service& io_service_;
    std::atomic<bool> running_{false};
    std::vector<udp::endpoint> local_endpoints_;
    std::vector<std::shared_ptr<multicast_session>> sessions_;
    std::string id_ = "empty             ";
    std::string type_ = "mng_cast";
    std::map<std::uint32_t, _info_multicast_> pending_searches_;

    udp::endpoint group_{boost::asio::ip::make_address(kGroupAddress), kGroupPort};
    // Replacement of failed sessions: one timer and the next delay per slot.
    std::vector<std::unique_ptr<boost::asio::steady_timer>> replace_timers_;
    std::vector<std::chrono::milliseconds> replace_delays_;
    std::chrono::milliseconds backoff_first_{1000};
    std::chrono::milliseconds backoff_max_{60000};
    std::chrono::milliseconds session_tick_{1000};
    std::uint32_t replacements_ = 0;
};

} // namespace vq_p2p
