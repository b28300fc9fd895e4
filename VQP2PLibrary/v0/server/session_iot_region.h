// One region of the first generation's device ids (their third character): fetches the
// region's server list over HTTPS, keeps one IoT server session per OEM code (the first
// two characters) of the list, queues requests that arrive before the right session is
// ready and hands them over when it is, and fetches the list again when it is missing,
// stale or refused.
//
// Every method runs on the region's io thread (the IoT manager posts them there), except
// turn_after_punch_timer, which any thread may call: the server entries are changed under
// a lock that it takes.
//
// Beyond the plain rules: every entry of an accepted list records the list's own version
// (an entry never greets with 0); the IoT sessions of replaced entries are stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "v0/server/iot_link.h"

namespace vq_p2p {

class io_service;
class session_https;

class session_iot_region : public std::enable_shared_from_this<session_iot_region> {
public:
    // A server-list entry: the IoT server's address, the list's version, its session.
    struct _server_list_info_ {
        std::string address;
        std::uint64_t version = 0;
        std::shared_ptr<iot_link> session;
    };

    session_iot_region(io_service& io, char region, std::shared_ptr<iot_link_factory> factory);
    ~session_iot_region();
    session_iot_region(const session_iot_region&) = delete;
    session_iot_region& operator=(const session_iot_region&) = delete;

    void start();
    void stop(unsigned int reason);
    void set_init_server_list(const std::string& text);

    int get_id_online(const std::shared_ptr<p2p_session_base>& session, std::string device_id, int option);
    // The managers are opaque to the region; each request carries its manager's number.
    int get_turn_server_addr(_info_turn_ request);
    int get_stun_server_addr(_info_stun_ request);

    void remove_session_base(std::uint32_t requester_id, const std::string& device_id);
    void remove_session_turn(std::uint32_t requester_id, const std::string& device_id);
    void remove_session_stun(std::uint32_t requester_id, const std::string& device_id);

    void report_stun_log(iot_punch::PunchState&& state, const std::string& device_id);
    void report_turn_log(iot_turn::ReportLog&& log, const std::string& device_id);
    std::uint32_t turn_after_punch_timer(const std::string& device_id) const;

    // An IoT session's status report: `expect_sid` 0 with `connected` hands it the queued
    // requests of its OEM (0); 0 without `connected` forgets its entry (-1); a version
    // above the list's fetches a new list at once and stops every session (-32); any
    // other version forgets that session's entry, which the refused link can no longer
    // serve (-32).
    int connect_notify(std::uint32_t expect_sid, bool connected, const std::shared_ptr<iot_link>& session);

    // The HTTPS session's one report: status and body, or status 0 and the failed step.
    void handle_region_server_response(const std::shared_ptr<session_https>& session, int status,
                                       const std::string& text);

    static std::string get_oem(const std::string& device_id) { return device_id.substr(0, 2); }
    std::shared_ptr<iot_link> find_iot_by_id(const std::string& device_id) const;

    // For the log lines and the tests.
    char region() const { return region_; }
    const std::string& id() const { return id_; }
    std::uint32_t sid() const { return sid_; }
    const std::map<std::string, _server_list_info_>& servers() const { return servers_; }
    bool requesting() const { return https_ != nullptr; }
    std::uint32_t requests_started() const { return requests_started_; }
    std::uint32_t replies_handled() const { return replies_handled_; }
    std::size_t queued() const { return online_queue_.size() + turn_queue_.size() + stun_queue_.size(); }

    // Members tests shorten: the tick, the ticks after which a request is abandoned, the
    // least time between two request starts, and the HTTPS step time-out.
    std::chrono::milliseconds tick_period{std::chrono::seconds(1)};
    std::uint32_t request_ticks = 10;
    std::chrono::milliseconds request_interval{std::chrono::seconds(11)};
    std::chrono::milliseconds https_step_timeout{std::chrono::seconds(15)};
    // The list host and port; the Parts fix them, tests may point them elsewhere.
    std::string list_host;
    unsigned short list_port;

private:
    void start_get_iot_server_list(bool check_interval);
    void stop_get_iot_server_list();
    void arm_tick();
    void on_tick(const boost::system::error_code& ec);
    void replace_servers(std::uint32_t id, std::map<std::string, _server_list_info_>&& servers);
    void stop_all_sessions(unsigned int reason);
    void start_iot(const std::string& oem, _server_list_info_& entry);
    void check_for_todo_list();
    // Drops the entry held by `session`, if any.
    void forget_session(const std::shared_ptr<iot_link>& session);
    bool any_queued_for(const std::string& oem) const;
    void hand_over(const std::string& oem, iot_link& session);
    // The entry of the device's OEM, or null.
    _server_list_info_* entry_of(const std::string& device_id);
    // One request of any kind: straight to a ready session of its OEM, otherwise queued
    // while the list is fetched or the session started.
    template <class Request>
    int route(Request request, std::multimap<std::uint32_t, Request>& queue,
              int (iot_link::*deliver)(Request&&));

    io_service& io_;
    const std::string type_ = "sess_reg";
    std::string id_;
    std::atomic<bool> running_{false};
    const char region_;
    std::shared_ptr<iot_link_factory> factory_;
    bool timer_armed_ = false;
    boost::asio::steady_timer timer_;
    bool request_watch_ = false;
    std::uint32_t request_seconds_ = 0;
    std::uint32_t sid_ = 0;
    // Written on the io thread under servers_mutex_; read there without it.
    mutable std::mutex servers_mutex_;
    std::map<std::string, _server_list_info_> servers_;
    std::shared_ptr<session_https> https_;
    std::chrono::steady_clock::time_point last_request_{};
    bool requested_once_ = false;
    std::uint32_t requests_started_ = 0;
    std::uint32_t replies_handled_ = 0;
    std::multimap<std::uint32_t, _info_base_> online_queue_;
    std::multimap<std::uint32_t, _info_turn_> turn_queue_;
    std::multimap<std::uint32_t, _info_stun_> stun_queue_;
};

} // namespace vq_p2p
