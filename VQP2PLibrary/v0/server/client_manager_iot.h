// The first generation's one way to the IoT servers: checks device ids, moves every
// request onto its own io thread, makes the region of an id (its third character) on the
// first request for it and routes requests, removals and reports to that region. The
// regions find their servers and hold the IoT server sessions, which the manager makes
// for them (iot_link_factory).
//
// Public operations may be called from any thread. A body dispatched from the manager's
// own io thread runs at once; from elsewhere it is posted. Every body runs under the
// watchdog with the manager held alive.
//
// turn_after_punch_timer is read from the relay managers' threads: the region map is
// guarded by a lock, and the region reads its sessions' readiness and punch time, which
// are atomic, under its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "v0/net/client_log.h"
#include "v0/server/iot_link.h"

namespace vq_p2p {

class io_service;
class p2p_session_base;
class session_iot_region;

// Makes the real IoT server sessions of the regions.
class session_iot_factory : public iot_link_factory {
public:
    std::shared_ptr<iot_link> start_iot(io_service& io, const std::shared_ptr<session_iot_region>& region,
                                        std::string log_id, const std::string& host, const std::string& oem,
                                        std::uint32_t sid) override;

    // The IoT servers' port (fixed by the service) and the sessions' supervision tick;
    // tests change them before the first request.
    std::atomic<int> port{443};
    std::atomic<std::chrono::milliseconds> tick{std::chrono::milliseconds(1000)};
};

class client_manager_iot : public std::enable_shared_from_this<client_manager_iot> {
public:
    // Without a factory the regions get the real IoT server sessions.
    explicit client_manager_iot(std::shared_ptr<iot_link_factory> factory = nullptr);
    ~client_manager_iot();
    client_manager_iot(const client_manager_iot&) = delete;
    client_manager_iot& operator=(const client_manager_iot&) = delete;

    void set_iot_server_list(std::string text);
    void start();
    // `reason` is a caller_code.
    void stop(unsigned int reason);

    // -31 for an invalid id (nothing queued), else 0.
    int get_id_online(std::shared_ptr<p2p_session_base>&& session, std::string&& id, int timeout_ms);
    int get_turn_server_addr(std::shared_ptr<iot_turn_requester>&& manager, std::string&& id);
    int get_stun_server_addr(std::shared_ptr<iot_punch_requester>&& manager, std::string&& id,
                             unsigned short local_port);

    void remove_session_base(unsigned int index, std::string&& id);
    void remove_session_turn(unsigned int index, std::string&& id);
    void remove_session_stun(unsigned int index, std::string&& id);

    void report_stun_log(iot_punch::PunchState&& state, std::string&& id);
    void report_turn_log(iot_turn::ReportLog&& log, std::string&& id);

    // Milliseconds a relay attempt waits for the punched path: the ready link's punch
    // time, 2000 without a region or a ready link. Any thread.
    std::uint32_t turn_after_punch_timer(const std::string& id) const;

    static char get_region(const std::string& id) { return id.size() >= 3 ? id[2] : '\0'; }
    static bool valid_iot_id(const std::string& id);

    bool running() const { return running_.load(); }
    io_service& service() { return io_; }
    // The region of a character, or null (any thread).
    std::shared_ptr<session_iot_region> region(char code) const;
    std::size_t region_count() const;
    // Made regions get these before their start (tests shorten them; the defaults are
    // the region's own).
    std::function<void(session_iot_region&)> configure_region;

private:
    // Runs `body` on the io thread with the manager held: inline when already there.
    template <class Body>
    void dispatch(const char* name, int line, Body&& body);
    template <class Body>
    void post(const char* name, int line, Body&& body);
    std::shared_ptr<session_iot_region> find_or_make_region(char code);
    // On the io thread, while running: `call` on the id's region, made when absent.
    template <class Call>
    void route_request(const std::string& id, Call&& call);

    template <class... Args>
    void log(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args) const;

    io_service& io_;
    const std::string type_ = "mng_iot ";
    const std::string id_ = "empty             ";
    std::atomic<bool> running_{false};
    std::shared_ptr<iot_link_factory> factory_;
    std::mutex list_mutex_;
    std::string init_server_list_;
    // Written on the io thread under the lock; read there without it, elsewhere with it.
    mutable std::mutex regions_mutex_;
    std::map<char, std::shared_ptr<session_iot_region>> regions_;
};

} // namespace vq_p2p
