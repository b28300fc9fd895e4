// The LAN path of one local connection: resolves every device address it is given,
// connects to every endpoint found at the same time, keeps the first connection that
// becomes ready as the winner and stops the others; then queues the local application's
// bytes on the winner. The winner writes the device's bytes to the local session itself.
//
// As the library stands, start() does no work: nothing sets the manager running or
// starts the resolution, so no LAN connection is ever made and send_from_outside gives
// -1. Tests reach the running state through run_for_test().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "v0/common/buffer.h"
#include "v0/lan/session_lan.h"
#include "v0/session/ip_addr_info.h"

namespace vq_p2p {

class io_service;
class local_session_link;

class client_manager_lan : public std::enable_shared_from_this<client_manager_lan> {
public:
    using tcp = boost::asio::ip::tcp;

    client_manager_lan(const std::string& id, const std::shared_ptr<local_session_link>& local);
    ~client_manager_lan();
    client_manager_lan(const client_manager_lan&) = delete;
    client_manager_lan& operator=(const client_manager_lan&) = delete;

    void set_ip_and_port(const std::vector<_ip_addr_info_>& addresses);
    void start();
    void stop(unsigned int code);
    // Any thread: -1 when not running (the queue untouched); else 0, the queue emptied and
    // its buffers appended to the winner's send queue on the io thread, or dropped when
    // there is no winner yet.
    int send_from_outside(std::deque<buffer>& data);
    // From a session, on the io thread: -23 not running, -17 a winner exists, -1 `ok`
    // false, 0 the session is the winner.
    int connect_notify(bool ok, std::shared_ptr<session_lan>&& session);
    // Io thread.
    void start_resolve();
    void start_all();

    io_service& service() { return io_service_; }

    // ---- for tests only ----
    // What a connecting start would do: sets running and starts the resolution on the io
    // thread. Nothing in the library calls it.
    void run_for_test();
    // The sessions' time-out "second", before running.
    void set_session_tick_for_test(std::chrono::milliseconds tick) { session_tick_ = tick; }
    // Io-thread state, read through a hop to the io thread.
    struct snapshot {
        bool running = false;
        bool resolving = false;
        std::uint32_t resolve_index = 0;
        std::size_t endpoints = 0;
        std::vector<std::shared_ptr<session_lan>> sessions;
        std::shared_ptr<session_lan> winner;
    };
    snapshot snapshot_for_test();

private:
    template <class... Args>
    void log(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args) const
    {
        log_object(level, this, id_, type_, format, std::forward<Args>(args)...);
    }

    void stop_in_loop(unsigned int code);

    std::weak_ptr<local_session_link> local_;
    io_service& io_service_;
    std::atomic<bool> running_{false};
    bool resolving_ = false;
    tcp::resolver resolver_;
    std::string type_ = "mng_lan ";
    std::string id_;
    std::vector<_ip_addr_info_> addresses_;
    std::uint32_t resolve_index_ = 0;
    std::vector<tcp::endpoint> endpoints_;
    std::vector<std::shared_ptr<session_lan>> sessions_;
    std::shared_ptr<session_lan> winner_;
    std::chrono::milliseconds session_tick_{1000};
};

} // namespace vq_p2p
