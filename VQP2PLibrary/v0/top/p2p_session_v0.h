// The first generation's top-level session: one device id for one caller. Connecting asks
// the IoT side whether the device is online and searches the LAN at once; the first LAN
// find or online answer ends the wait. Port mapping starts the relay and punching managers
// (or takes the LAN find), keeps the first path that succeeds, then opens the local server
// on 127.0.0.1 whose connections are carried over that path.
//
// start_connect and start_port_mapping block their caller until the result is known; the
// work itself runs on the session's io thread, where every report of the managers is
// posted. They must not be called from that io thread.
//
// Beyond the plain rules, every wait is bounded:
// - without a positive "timeout" the connect wait ends after default_connect_timeout
//   (30 s) with -29, and the managers are given that time-out;
// - the mapping wait ends with -1 once both the relay and the punching manager have
//   reported failure, and with -29 after map_wait_limit (60 s), when the managers are
//   stopped as stop_port_mapping stops them;
// - a second start_connect or start_port_mapping while one of its kind waits gives -7;
// - stop_connect (stop_port_mapping) ends the call of its kind under way when it is made,
//   which gives -23, or what the last one left running; a call begun after the stop starts
//   afresh. Only a session ended by uninit answers every later wait with -23 at once;
// - a mapping that fails closes its port and stops its managers before it returns;
// - stop_port_mapping and uninit return only once the mapped port is closed; made on the
//   io thread, they cannot wait for themselves and run right after the work that called them;
// - a second mapping starts afresh: the earlier managers and server are stopped and the
//   earlier result is dropped, except a LAN find made while connecting;
// - "local_port" above 65535 gives -6 (it would wrap to another port).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "v0/common/io_service.h"
#include "v0/net/client_log.h"
#include "v0/session/map_info.h"
#include "v0/session/p2p_session_base.h"

namespace vq_p2p {

class client_manager_iot;
class client_manager_multicast;
class client_manager_stun;
class client_manager_turn;
class local_tcp_server;

class p2p_session : public p2p_session_base {
public:
    p2p_session(const std::shared_ptr<client_manager_iot>& iot, const std::shared_ptr<client_manager_multicast>& multicast);
    ~p2p_session();

    int init(const char* json) override;
    int uninit(const char* json) override;
    int start_connect(const char* json) override;
    int stop_connect(const char* json) override;
    int start_port_mapping(const char* json) override;
    int stop_port_mapping(const char* json) override;
    int status(_VQ_P2P_STATUS_* out) override;
    void connect_notify(vq_p2p_error_code code, unsigned int origin, map_info&& info) override;
    void local_server_notify(vq_p2p_error_code code, unsigned int origin) override;
    void map_notify(vq_p2p_error_code code, unsigned int origin, map_info&& info) override;

    // The chosen path: 0 none, 3 relay, 4 punched, 5 LAN (any thread).
    int mode() const;
    io_service& service() { return io_service_; }

    // Bounds of the waits (set before the calls; tests shorten them).
    std::chrono::milliseconds default_connect_timeout{30000};
    std::chrono::milliseconds map_wait_limit{60000};
    // Runs on the io thread on each relay and punching manager made, before its start
    // (tests shorten the relay servers' waits or choose the punching socket's address).
    std::function<void(client_manager_turn&)> configure_turn;
    std::function<void(client_manager_stun&)> configure_stun;
    // Runs on the io thread on each local server made, before its start.
    std::function<void(local_tcp_server&)> configure_server;

    // Io-thread state for tests, read through a hop (not from the io thread).
    struct snapshot {
        bool iot = false, multicast = false, turn = false, stun = false, server = false;
    };
    snapshot snapshot_for_test();

private:
    template <class... Args>
    void log(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args) const
    {
        log_object(level, this, id_, tag_, format, std::forward<Args>(args)...);
    }
    template <class Body>
    void post(const char* name, int line, Body&& body);
    // Runs `step` on the io thread and waits for its result (inline when already there).
    int hop(const char* name, const std::function<int()>& step);
    // Runs a stop on the io thread: waits until it has run, or posts it when called there.
    void run_stop(const char* name, const std::function<void()>& stop);
    std::shared_ptr<p2p_session> self();

    int start_connect_private(const char* json);
    void on_connect_timer(const std::shared_ptr<boost::asio::steady_timer>& timer);
    void connect_notify_private(int code, unsigned int origin, map_info&& info);
    int start_port_mapping_private(const char* json);
    int start_all_session();
    void map_notify_private(int code, unsigned int origin, map_info&& info);  // under status_mutex_
    void on_map_timer(const std::shared_ptr<boost::asio::steady_timer>& timer);
    void stop_path_managers(unsigned int origin);
    int find_lan_protocol();
    int start_local_server();
    void local_server_notify_private(int code, unsigned int origin);
    // The stops of the call numbered `call` (or of what it left running); nothing when a
    // later call has begun since.
    void stop_connect_task(std::uint64_t call);
    void stop_port_mapping_task(std::uint64_t call);
    // A mapping that failed lets go of its managers and its server (io thread).
    void end_failed_mapping(std::uint64_t call);
    void forget_iot();
    void forget_multicast();

    io_service& io_service_;
    // The managers the session was made with; iot_ and multicast_ are let go when a path
    // is chosen or a connect stopped (a mapping then has no path), and taken up again by
    // the next connect.
    const std::shared_ptr<client_manager_iot> iot_manager_;
    const std::shared_ptr<client_manager_multicast> multicast_manager_;
    std::shared_ptr<client_manager_iot> iot_;
    std::shared_ptr<client_manager_turn> turn_;
    std::shared_ptr<client_manager_stun> stun_;
    std::shared_ptr<client_manager_multicast> multicast_;
    std::shared_ptr<local_tcp_server> local_server_;
    std::string id_;
    const std::string tag_ = "ses_p2p ";
    int local_port_ = 0;
    std::string remote_port_;
    std::shared_ptr<boost::asio::steady_timer> conn_timer_;
    std::shared_ptr<boost::asio::steady_timer> map_timer_;

    mutable std::mutex status_mutex_;
    int mode_ = 0;
    std::condition_variable* conn_var_ = nullptr;
    int conn_result_ = -2;
    std::condition_variable* local_server_var_ = nullptr;
    int local_server_result_ = -2;
    std::condition_variable* map_var_ = nullptr;
    int map_result_ = -2;
    map_info map_info_;
    // The LAN record as found, kept for a later mapping.
    map_info lan_info_;
    // A wait of this kind is in progress (from its publication to its return).
    bool connecting_ = false;
    bool mapping_ = false;
    // Calls are numbered from 1 as they begin; a stop names the call it ends.
    std::uint64_t conn_call_ = 0;
    std::uint64_t map_call_ = 0;
    std::uint64_t conn_stopped_call_ = 0;
    std::uint64_t map_stopped_call_ = 0;
    // Ended by uninit: every later wait ends with -23 at once.
    bool ended_ = false;
    // Failures reported in the current mapping.
    bool turn_failed_ = false;
    bool stun_failed_ = false;
    // The time-out given to the managers of the current connect (for the caller's bound).
    std::chrono::milliseconds conn_timeout_{0};
};

} // namespace vq_p2p
