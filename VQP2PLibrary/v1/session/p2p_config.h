// The relay (TURN) and punch (STUN) configurations a device's rendezvous reply carries,
// taken apart for the relay and punch sessions. Both readers refuse a reply without a
// usable server list. Values from the server are bounded as they are read:
// - at most 32 servers; an entry with an empty "ip", or a "port" that is not a number of
//   1 to 65535, is skipped (70000 is no port, not 4464);
// - times ("*_time", "*_timeout", retransmit steps) at most 120,000 ms; the punch batch
//   interval (seconds) at most 120 s;
// - "mtu_size" 576 to 1472, 0 giving 1400; "send_packet_us" 0 giving 200;
//   "times_per_ip" at most 64,512; "recv_buf_per_stream" at most 4 MiB;
// - "socket_number" at most the configured "max_fd_number" (when one is set).
// A member of another type than expected reads as missing (0, false or empty).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/json.h>

namespace vq_p2p_v1 {

inline constexpr std::size_t kConfigServerCap = 32;
inline constexpr std::uint32_t kConfigTimeCapMs = 120000;
inline constexpr std::uint32_t kConfigIntervalCapS = 120;
inline constexpr std::uint32_t kMtuMin = 576;
inline constexpr std::uint32_t kMtuMax = 1472;
inline constexpr std::uint32_t kMtuDefault = 1400;
inline constexpr std::uint32_t kSendPacketUsDefault = 200;
inline constexpr std::uint32_t kTimesPerIpCap = 64512;
inline constexpr std::uint32_t kRecvBufPerStreamCap = 4u * 1024 * 1024;
inline constexpr std::uint32_t kRetransmitDefault = 50;

struct p2p_server_entry {
    std::string ip;
    std::uint16_t port = 0;
    std::uint32_t time = 0;
};

struct p2p_turn_config {
    std::vector<p2p_server_entry> server_list;
    std::uint32_t create_time = 0;
    std::uint32_t free_heartbeat_time = 0;
    std::uint32_t free_heartbeat_timeout = 0;
    std::uint32_t work_heartbeat_time = 0;
    std::uint32_t work_heartbeat_timeout = 0;
    bool report_log = false;
    std::string uuid;
    std::uint64_t random = 0;
    std::string id;

    // `tag` fills the "[{}]" of the log lines. False (nothing kept) without a usable server.
    bool init_iot_config(const std::string& tag, const Json::Value& reply);
};

// A batch-punch address: its text, port and the IPv4 address as four bytes in network
// order (zeros when the text is not an IPv4 literal).
struct batch_domain_port {
    std::string ip;
    std::uint16_t port = 0;
    std::uint8_t addr[4] = {0, 0, 0, 0};
};

// What a punch session learns of one STUN server (beside its entry in the server list).
struct stun_server_state {
    bool answered = false;
    bool has_candidate = false;
    std::string client_ip;
    std::uint16_t client_port = 0;
    std::string dev_ip;
    std::uint16_t dev_port = 0;
};

struct p2p_stun_config {
    std::vector<p2p_server_entry> server_list;
    std::vector<std::uint32_t> retransmit;
    std::uint32_t mtu_size = 0;
    std::uint32_t create_time = 0;
    std::uint32_t pair_timeout = 0;
    std::uint32_t heartbeat_time = 0;
    std::uint32_t dev_heartbeat_timeout = 0;
    std::uint32_t client_heartbeat_timeout = 0;
    std::uint32_t work_heartbeat_timeout = 0;
    std::uint32_t send_packet_us = 0;
    std::uint32_t times_per_ip = 0;
    std::uint32_t socket_number = 0;
    bool report_log = false;
    std::uint32_t max_punch_same = 0;
    std::string uuid;
    std::uint64_t random = 0;
    std::uint32_t max_stream_per_stun = 0;
    std::uint32_t easy_punch_count_same_time = 0;
    std::uint32_t batch_punch_interval_time = 0;
    std::uint32_t recv_buf_per_stream = 0;

    // Written by the punch sessions that share this configuration (their io thread):
    // per server, in the order of server_list; whether every server answered the probe or
    // reported a candidate; batch punching started and its address lists.
    std::vector<stun_server_state> server_state;
    bool all_answered = false;
    bool all_candidates = false;
    bool batch_port_started = false;
    bool batch_fd_started = false;
    std::vector<batch_domain_port> batch_port_list;
    std::vector<batch_domain_port> batch_fd_list;

    // As the relay reader; also hands the two punch scheduling counts to the rendezvous
    // manager.
    bool init_iot_config(const std::string& tag, const Json::Value& reply);
};

} // namespace vq_p2p_v1
