// One UDP socket of a hole-punching attempt towards one device. The first socket of a
// punch ("fd0") probes the configured STUN servers and learns the device's public
// addresses from them; every socket keeps a table of the device's candidate addresses and
// sends each a SYN every 50 ms. The first device address that answers with a SYN-ACK
// echoing this socket and a known address becomes the punched path: a pseudo-TCP
// multiplexer is made on it, the session becomes send_ready and reports to its manager,
// then carries pseudo-TCP segments in 0x9A datagrams, sends heartbeats and watches the
// receive time-out. The channels on the multiplexer are the channel set's
// (v1/ptcp/ptcp_channels.h).
//
// Beyond the bare exchange:
// - the SYN's four descriptor bytes carry a random tag of this socket, drawn once from the
//   system's random source; only a SYN-ACK echoing it selects;
// - malformed or out-of-place datagrams (short, over-long, 0x9A before selection, server
//   answers at a batch socket or from an address that is no configured server, truncated
//   SYN-ACK or candidate) are dropped and counted, never ending the session; after the
//   selection only the selected peer's datagrams are read;
// - at most kMaxCandidates candidates, at most kMaxPeerReflexive of them learned from
//   the device's own datagrams and only before the selection; unspecified, multicast and
//   broadcast addresses and port 0 never enter a table;
// - a SYN-ACK from an unknown sender or with another tag only adds its sender; the
//   protocol check runs for the SYN-ACK that would select, so a spoofed one never ends
//   the punch;
// - a STUN server's candidate report rescans all servers before declaring that every
//   server answered.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <json/json.h>

#include "v1/net/client_net.h"
#include "v1/ptcp/ptcp_channels.h"
#include "v1/ptcp/ptcp_io.h"
#include "v1/session/local_connection.h"
#include "v1/session/p2p_config.h"
#include "v1/session/path_report.h"
#include "v1/session/session_p2p_util.h"

namespace vq_p2p_v1 {

struct domain_port {
    std::string ip;
    std::uint16_t port = 0;
};

class session_stun : public client_net<udp>, private ptcp_channel_owner {
public:
    static constexpr std::uint8_t kHeartbeat = 0x96;
    static constexpr std::uint8_t kNull = 0x97;
    static constexpr std::uint8_t kSyn = 0x98;
    static constexpr std::uint8_t kSynAck = 0x99;
    static constexpr std::uint8_t kPtcpData = 0x9A;
    static constexpr std::uint8_t kVerifyProbe = 0xC9;
    static constexpr std::uint8_t kOk = 0xCA;
    static constexpr std::uint8_t kCandidate = 0xCB;
    static constexpr std::uint8_t kCandidateAck = 0xCC;
    static constexpr std::size_t kMaxCandidates = 64;
    static constexpr std::size_t kMaxPeerReflexive = 16;
    static constexpr std::size_t kMaxBatchAddresses = 65536;
    static constexpr std::uint32_t kSynIntervalMs = 50;

    enum timer_type { syn_timer = 0, verify_timer = 1 };

    struct candidate_record {
        domain_port addr;
        std::uint32_t type = 0;
        std::uint32_t number = 0;
        std::uint32_t first_syn = 0;
        std::uint32_t syn_count = 0;
    };
    struct report_entry {
        Json::Value json{Json::objectValue};
        std::uint32_t type = 0;
        bool first_probe = false, first_ok = false, first_candidate = false;
    };

    session_stun(io_context& ctx, std::string did, std::weak_ptr<client_base> manager, std::string protocol,
                 std::chrono::steady_clock::time_point start_time, bool fd0, std::uint32_t remote_port);
    ~session_stun() override;

    // Io thread (the manager's calls).
    int set_p2p_util(const std::shared_ptr<p2p_stun_config>& config);
    int set_local_candidate(const Json::Value& value);
    int send_batch_syn(const batch_domain_port& address, candidate_type type, std::uint32_t number);
    void get_port(std::uint16_t& local, std::uint16_t& remote) const;

    // Channels over the punched path (io thread).
    int start_channel(const char* msg, const task_info& task, const char* extra);
    int stop_channel(const char* msg, std::uint64_t conn_id);
    void send_frame(buffer_queue&& frames, std::uint64_t conn_id);
    void stop_cache_msg(std::uint64_t conn_id);

    // Views for the manager's punch log and for tests (io thread).
    const std::map<std::string, report_entry>& report_map() const { return reports_; }
    const Json::Value& result() const { return result_; }
    // The manager took the entries and the summary into its punch log.
    void clear_report()
    {
        reports_.clear();
        result_ = Json::Value(Json::objectValue);
    }
    const std::map<std::uint64_t, candidate_record>& candidates() const { return candidates_; }
    bool is_p2p_success() const { return is_p2p_success_; }
    std::uint64_t dropped() const { return dropped_; }
    std::uint32_t syn_tag() const { return tag_; }
    std::uint32_t conn_timeout_ms() const { return conn_timeout; }
    std::uint32_t heartbeat_ms() const { return heartbeat_interval; }
    std::uint32_t recv_timeout_ms() const { return recv_timeout; }
    ptcp_channels* channels() { return channels_.get(); }
    // The clock the heartbeat line's 15 s period reads (a simulated one in tests); the
    // period starts again at that clock's present.
    using clock_function = std::function<std::chrono::steady_clock::time_point()>;
    void set_heartbeat_log_clock(clock_function now)
    {
        heartbeat_log_clock_ = std::move(now);
        last_heartbeat_log_ = heartbeat_log_clock_();
    }

    // The 64-bit address key: the IPv4 bytes as a little-endian u32, the port in bits
    // 32..47; false for anything but a dotted IPv4 literal that may be sent to and a
    // non-zero port.
    static bool address_key(const std::string& ip, std::uint16_t port, std::uint64_t& key);
    // The masked log label of an endpoint ("192***7_40000").
    static std::string masked_label(const std::string& ip, std::uint16_t port);

protected:
    int handle_net_status(client_status status) override;
    int packer(buffer& buf) override;
    int packer_heart_beat(buffer& buf) override;
    int unpacker(buffer& buf, bool& alive, const udp::endpoint& from) override;
    int unpacker_buffers(buffer& buf, bool& alive) override;

private:
    // ptcp_channel_owner
    int notify_channel(std::uint64_t conn_id, std::uint32_t ptcp_id, void* user, std::uint32_t value,
                       const char* msg) override;
    int first_message(ptcp_channel& channel, buffer_queue& out, std::string& text) override;
    int input_frame(ptcp_channel& channel, const unsigned char* frame, std::size_t size) override;
    void business_timers(bool on) override;
    void channel_closed(std::uint64_t conn_id) override;
    void reader_blocked(ptcp_channel& channel, bool blocked) override;
    bool hold_app_data(ptcp_channel& channel) override;
    bool owner_running() const override { return running_; }

    int unpacker_udp_msg(const unsigned char* data, std::size_t length, bool& alive, const udp::endpoint& from);
    void drop(const char* why, const udp::endpoint& from);
    int server_index(const udp::endpoint& from) const;
    int send_verify_code();
    std::uint32_t calculate_retransmit_time(int type);
    void arm_timer(timer_type type, std::uint32_t ms);
    void handle_timer(timer_type type, const boost::system::error_code& ec);
    int send_syn(int type);
    void send_syn_to(const candidate_record& record);
    int set_candidate(const domain_port& address, candidate_type type);
    bool insert_candidate(std::uint64_t key, const domain_port& address, candidate_type type);
    void refresh_report(const domain_port& address, candidate_type type);
    int handle_null(const udp::endpoint& from);
    int handle_ok(int server);
    int handle_candidate(const unsigned char* frame, int server);
    int process_add_new_candidate_by_stun_server(const std::string& ip, std::uint16_t port);
    int process_all_server_recv_candidate();
    int handle_synack(const unsigned char* frame, const udp::endpoint& from);
    int select_this_stun(const udp::endpoint& peer, const char* text, bool from_candidate);
    void add_peer_reflexive(const udp::endpoint& from, candidate_type type);
    void send_to(buffer&& datagram, const udp::endpoint& to);
    void send_heartbeat();
    void apply_timing(std::uint32_t create, std::uint32_t heartbeat, std::uint32_t timeout);
    std::uint32_t elapsed_ms() const;
    int start_private();
    int stop_private();

    const bool fd0_;
    std::map<std::uint64_t, candidate_record> candidates_;
    std::map<std::uint64_t, candidate_record> batch_syns_;
    std::shared_ptr<p2p_stun_config> config_;
    bool is_p2p_success_ = false;
    bool business_timer_ = false;
    std::shared_ptr<vq_ptcp::ptcp_io> ptcp_;
    std::unique_ptr<ptcp_channels> channels_;
    std::map<std::uint64_t, session_p2p_util> utils_;
    boost::asio::steady_timer syn_timer_;
    boost::asio::steady_timer verify_timer_;
    bool syn_started_ = false;
    bool verify_started_ = false;
    std::uint32_t retransmit_index_ = 0;
    clock_function heartbeat_log_clock_ = [] { return std::chrono::steady_clock::now(); };
    std::chrono::steady_clock::time_point last_heartbeat_log_;
    const std::chrono::steady_clock::time_point start_time_;
    std::map<std::string, report_entry> reports_;
    Json::Value result_{Json::objectValue};
    std::uint32_t selected_type_ = 0;
    std::uint32_t selected_number_ = 0;
    std::uint16_t dev_protocol_ = 0;
    std::uint16_t match_protocol_ = 0;
    const std::string protocol_;
    const std::uint32_t remote_port_;
    std::uint16_t selected_port_ = 0;
    udp::endpoint peer_;
    std::uint32_t tag_ = 0;
    std::size_t peer_reflexive_ = 0;
    std::uint64_t dropped_ = 0;
};

} // namespace vq_p2p_v1
