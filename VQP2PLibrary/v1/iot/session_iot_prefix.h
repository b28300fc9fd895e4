// The region lookup of one router family (one entry of the router table): zero-id devices
// (third character '9') can be registered on the router of any region of their family.
// The lookup fetches the family's area list from the region service over HTTPS
// (https://info.<router domain>/platform/regions.json; for a router written as its own
// address "IP:port", https://IP:port/platform/regions.json), hands it to the process-wide
// area list (kept and persisted there), and then has the manager try each waiting device on
// every area's router. Queries that arrive while a fetch runs wait for it: one fetch serves
// them all, and a failed fetch still answers them with the kept or the default areas.
// Runs on the manager's io thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "v1/common/io_context.h"
#include "v1/iot/rendezvous_port.h"

namespace vq_p2p_v1 {

class session_https;

// The region service's host is "info." + the router domain; its list is at this target.
inline constexpr const char* kRegionHostPrefix = "info.";
inline constexpr const char* kRegionTarget = "/platform/regions.json";

class session_iot_prefix : public std::enable_shared_from_this<session_iot_prefix> {
public:
    session_iot_prefix(io_context& ctx, std::string router_domain);
    ~session_iot_prefix();

    void start();
    // Ends the fetch in progress; fetches started while stopped answer nobody.
    void stop();
    // Io thread: queues the query (one per session id) and fetches unless a fetch runs.
    void start_get_area_list(const online_query& query);
    // Io thread: forgets the waiting query of a session.
    void remove_query(std::uint32_t session_id);

    const std::string& router_domain() const { return router_domain_; }
    bool running() const { return running_.load(); }
    // "info.<router domain>/platform/regions.json", or "<IP:port>/platform/regions.json"
    std::string url_text() const;
    // Io thread, for tests.
    std::size_t waiting() const { return queries_.size(); }
    bool fetching() const { return fetch_ != nullptr; }

    // Members tests change: the service's port (of a router domain; an address names its
    // own) and the request limit of a fetch.
    unsigned fetch_port = 443;
    std::chrono::milliseconds fetch_timeout{std::chrono::seconds(15)};

private:
    void on_fetched(const std::shared_ptr<session_https>& session, int code, std::string_view body,
                    const std::string& url);
    std::string log_tag() const;

    io_context& ctx_;
    const std::string router_domain_;
    std::atomic<bool> running_{false};
    std::map<std::uint32_t, online_query> queries_;
    std::shared_ptr<session_https> fetch_;
};

} // namespace vq_p2p_v1
