// The second generation's server lists. A "domain" is the location of a list: a host
// name, optionally followed by a path ("lists.example/v1/list"). For each domain the
// search keeps the current endpoints, hands them out one by one in a shuffled order,
// refetches the list over HTTPS (port 443) when a pass has been handed out or the list
// came from the cache, and keeps each fetched list in a cache file named after the domain
// (its URL-safe Base64 form + ".txt"), so the next start has addresses before any fetch.
//
// Reply and cache content: {"ip_list": ["<IPv4 or IPv6>", ...], "port": 1..65535}.
// Entries that are not IP addresses are skipped; a list without a valid entry is refused.
// A fetch starts at most once a second (monotonic clock); a failed fetch keeps the old
// list. stop_all ends every fetch; a later read_from_cache_file enables the domains again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace vq_p2p_v1 {

class session_https;

class domain_search_impl : public std::enable_shared_from_this<domain_search_impl> {
public:
    using endpoint = boost::asio::ip::tcp::endpoint;

    explicit domain_search_impl(std::string domain);

    // The next endpoint of the shuffled list; the empty endpoint when the list is empty.
    endpoint get_one();
    // Installs the list of a JSON reply; false (nothing changed) when it holds none.
    bool init_cache(const char* data, std::size_t len, bool lock, bool from_cache);
    // Ends the fetch in progress and starts no other until enabled again.
    void stop();
    void enable();
    void reset();

    const std::string& domain() const { return domain_; }
    const std::string& label() const { return label_; }

    // For tests: the state under the mutex.
    std::vector<endpoint> list() const;
    std::size_t next_index() const;
    bool fetching() const;
    bool need_refresh() const;
    // Fetches started since construction.
    unsigned fetch_count() const;

    // The port the lists are fetched from (443), and the request limit of each fetch:
    // members that tests change.
    unsigned fetch_port = 443;
    std::chrono::milliseconds fetch_timeout{std::chrono::seconds(15)};

private:
    // With the mutex held.
    void start_conn(bool stop_old);
    void on_fetched(const std::shared_ptr<session_https>& session, int code, std::string_view text);
    bool install(std::vector<endpoint> list, std::string_view data, bool from_cache);

    bool enabled_ = true;
    const std::string domain_;
    const std::string label_;
    mutable std::mutex mutex_;
    std::vector<endpoint> ip_list_;
    std::size_t next_index_ = 0;
    std::shared_ptr<session_https> session_;
    // Monotonic milliseconds of the last fetch start; 0: none since construction or reset.
    std::int64_t last_start_ms_ = 0;
    bool need_refresh_ = false;
    unsigned fetch_count_ = 0;
};

class domain_search {
public:
    using endpoint = domain_search_impl::endpoint;

    static domain_search& instance();

    // Registers `domain` unless known; the registered record either way.
    std::shared_ptr<domain_search_impl> add(const std::string& domain);
    // The registered record, or null.
    std::shared_ptr<domain_search_impl> find(const std::string& domain);
    endpoint get_one(const std::string& domain);
    bool init_cache(const std::string& domain, const char* data, std::size_t len, bool from_cache);
    void reset(const std::string& domain);
    // Enables every registered domain again, then loads the cache files of the configured
    // cache folder (regular files only, 1 to 4095 bytes holding "ip_list").
    void read_from_cache_file();
    // Lets every registered domain fetch again (a tear-down's stop_all stopped them).
    void enable_all();
    void stop_all();

    domain_search(const domain_search&) = delete;
    domain_search& operator=(const domain_search&) = delete;

private:
    domain_search() = default;

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<domain_search_impl>> domains_;
};

} // namespace vq_p2p_v1
