// The process-wide store of the values the second generation's sessions share, in four
// groups, each under its own mutex (an operation never holds two):
//   1. the local address of the last rendezvous connection, the socket cap of a punching
//      session, the cache directory;
//   2. the protocol generation per session handle, the generation the first generation's
//      rendezvous reported per device, and the generation of the last attempt per device;
//   3. the local UDP ports punching managers leave for the next one;
//   4. the mobile operator code.
// Wherever a generation is returned, 0 is the first, 1 the second and 2 "none known".
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace vq_p2p_v1 {

inline constexpr std::uint8_t kVersionFirst = 0;
inline constexpr std::uint8_t kVersionSecond = 1;
inline constexpr std::uint8_t kVersionUnknown = 2;

// The generation chosen for a new session and whether it is to be recorded as the
// device's last attempt once the session exists.
struct version_choice {
    std::uint8_t version = kVersionSecond;
    bool write_back = false;
};

class global_config {
public:
    static global_config& instance();

    // Group 1.
    void set_local_ip(std::string&& ip);
    std::string get_local_ip() const;
    // 0 (as given by the configuration) is stored as -1, "no bound".
    void set_max_fd_number(int n);
    int get_max_fd_number() const;
    // An empty directory changes nothing.
    void set_cache_directory(const std::string& dir);
    std::string get_cache_directory() const;

    // Group 2.
    void set_session_version(std::uint64_t handle, std::uint8_t version);
    // 2 for a handle never registered (also logged as an error).
    std::uint8_t get_p2p_session_version(std::uint64_t handle) const;
    void remove_session_version(std::uint64_t handle);
    std::uint8_t get_reported_version(const std::string& id) const;
    void set_reported_version(const std::string& id, std::uint8_t version);
    // A reported id moves to the attempts (non-zero as 1, else 0) and leaves the reports.
    void confirm_reported_version(const std::string& id);
    std::uint8_t get_attempt_version(const std::string& id) const;
    void set_attempt_version(const std::string& id, std::uint8_t version);
    // Ids beginning with "zx": a reported generation wins (no write-back); else the
    // generation other than the last attempt's, the second when none was made, recorded
    // afterwards. Every other id: the second generation, nothing recorded.
    version_choice choose_version(const std::string& id) const;

    // Group 3. Adds the ports to the stored set (an empty set changes nothing).
    void put_punch_ports(std::set<std::uint16_t>&& ports);
    // The whole set, leaving it empty.
    std::set<std::uint16_t> take_punch_ports();

    // Group 4. Null empties the code.
    void set_operator_plmn(const char* plmn);
    std::string get_operator_plmn() const;

    global_config(const global_config&) = delete;
    global_config& operator=(const global_config&) = delete;

private:
    global_config() = default;

    mutable std::mutex local_mutex_;
    std::string local_ip_;
    int max_fd_number_ = -1;
    std::string cache_directory_;

    mutable std::mutex version_mutex_;
    std::map<std::uint64_t, std::uint8_t> session_versions_;
    std::map<std::string, std::uint8_t> reported_versions_;
    std::map<std::string, std::uint8_t> attempt_versions_;

    mutable std::mutex punch_mutex_;
    std::set<std::uint16_t> punch_ports_;

    mutable std::mutex plmn_mutex_;
    std::string operator_plmn_;
};

} // namespace vq_p2p_v1
