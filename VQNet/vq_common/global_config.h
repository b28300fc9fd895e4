// The network library's process-wide settings record.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace vqnet {

// Size of the peer-to-peer server record kept for VQNetInitP2PServerInfo.
constexpr std::size_t kP2PServerInfoSize = 528;
// Default TCP port of the local peer-to-peer agent on 127.0.0.1.
constexpr int kDefaultP2PAgentPort = 59528;

class global_config {
public:
    static global_config& instance();

    // Folder for the library's auxiliary log files; empty means not set. It is set once,
    // by whichever of the library start and VQNetInitLog comes first.
    std::string log_dir() const;
    // Stores `dir` when no folder is set yet; true when it was stored.
    bool set_log_dir_once(const std::string& dir);

    std::uint8_t many_connection = 0;
    std::uint8_t p2p_server_info[kP2PServerInfoSize] = {};
    std::string iot_router;
    std::string iot_router_v1;
    std::string cache_directory;
    int p2p_agent_port = kDefaultP2PAgentPort;
    // Module-log lines are copied to standard output while set.
    std::atomic<bool> console_log{false};

    // Forgets the log folder and turns the console copy off (tests only).
    void reset_for_tests();

private:
    global_config() = default;
    mutable std::mutex m_mutex;
    std::string m_logDir;
};

} // namespace vqnet
