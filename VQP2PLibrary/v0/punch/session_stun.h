// The first generation's punched path to one device, for one port-mapping request: from
// the IoT server's punch reply it resolves the device's LAN candidates and the STUN
// servers, sends SYN batches to every known device address and candidate requests to the
// STUN servers, learns device addresses from the STUN answers and the device's probes,
// completes the handshake (SYN, SYN-ACK with the device's protocols, ACK), reports the
// outcome to the top-level session, and then carries one pseudo-TCP conversation per local
// connection over the same socket. A punch log goes to the IoT server once.
//
// Datagrams: [type][u16 LE header length][header][body]; sent 9 (STUN), 13 (device
// message), 14 (pseudo-TCP segment); received 10, 15, 16.
//
// Beyond the plain rules:
// - a malformed or out-of-place datagram (short, header too long, header or body not
//   parsing, body size past the end, a segment before the SYN-ACK or from another sender)
//   is logged, counted and dropped; it never ends the path nor empties a table. Only a
//   SYN-ACK without an acceptable protocol ends the session (-18, -19);
// - STUN answers count only from a resolved STUN server; at most 64 device candidates,
//   16 learned endpoints and 32 STUN servers are kept; unspecified, broadcast, multicast
//   and port-0 targets are never sent to;
// - reply values are bounded: MTU 576-1472 (0 gives 1400), SYN and STUN intervals at
//   least 50 ms and at most 120 s (0 gives 500), heartbeat 0 gives 15 s, at most 120 s;
// - STUN batches also end at the SYN-ACK;
// - when the path stops or fails, every channel's local session is stopped;
// - flow control with the local sessions (v0/session/local_session_link.h): each buffer
//   of the application's handed to the engine is reported to its session, and a channel
//   stops reading the engine while its session's application is slow (the pseudo-TCP
//   window then slows the device); a read that finds nothing hands nothing over;
// - a channel closed from the local side first hands the engine what still waits in its
//   queue (the application's last bytes, and the buffer the engine reads from), then
//   closes; the engine's own graceful close delivers them;
// - the punch uuid and punch data never reach the log.
//
// Everything runs on the session's io thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <json/json.h>

#include "v0/net/udp_client.h"
#include "v0/proto/iot_punch.pb.h"
#include "v0/ptcp/ptcp_io.h"
#include "v0/session/endpoint_states.h"
#include "v0/session/local_session_link.h"
#include "v0/session/map_info.h"

namespace vq_p2p {

class client_manager_iot;
class p2p_session_base;

class session_stun : public udp_client, public endpoint_states {
public:
    // Frame types of the punching datagrams.
    static constexpr std::uint8_t kToStun = 9;
    static constexpr std::uint8_t kFromStun = 10;
    static constexpr std::uint8_t kToDevice = 13;
    static constexpr std::uint8_t kSegmentToDevice = 14;
    static constexpr std::uint8_t kFromDevice = 15;
    static constexpr std::uint8_t kSegmentFromDevice = 16;

    // Bounds of the tables.
    static constexpr std::size_t kMaxDeviceCandidates = 64;
    static constexpr std::size_t kMaxLearned = 16;
    static constexpr std::size_t kMaxStunHosts = 32;

    // The states of a candidate (v0/session/endpoint_states.h).
    using candidate_state = endpoint_state;
    static const char* candidate_state_text(std::uint8_t state) { return endpoint_state_name(state); }

    struct punch_entry {
        udp::endpoint endpoint;
        std::uint8_t state = wait_syn_ack;
        std::uint32_t start_time = 0;
        std::uint32_t end_time = 0;
    };
    using entry_map = std::map<std::uint32_t, punch_entry>;

    // `protocol`: the application protocol of the mapping ("auto", "http", "https", ...).
    session_stun(const std::string& id, io_service& service, std::shared_ptr<client_manager_iot> iot_manager,
                 std::weak_ptr<p2p_session_base> session, std::string protocol);
    ~session_stun() override;

    // The manager this punch works for, named in its reports to the top-level session.
    void set_reporter(std::uint32_t manager_number) { reporter_ = manager_number; }

    // io thread: the punch reply (once), then start(); candidate notices at any time.
    void set_response(iot_punch::PunchRep&& reply);
    void add_response(iot_punch::CandRep&& notice);
    // `reason` is a caller_code.
    void stop(unsigned int reason);
    using udp_client::stop;

    // Channels (io thread): 0 or -1. `local` is the local session of conversation `conv`.
    int channel_connect_in_loop(std::shared_ptr<local_session_link>&& local, std::uint32_t conv);
    int channel_send_in_loop(std::deque<buffer>&& buffers, std::uint32_t conv);
    int channel_close_in_loop(std::uint32_t conv);

    // The in-stream protocol message: 00, u16 LE length, Client2Device { protocol }.
    static int packer_msg_protocol(const std::string& protocol, buffer& out);
    // Reads a STUN candidate address (IPv4 bytes, then LE port; short elements padded
    // with zeros).
    static udp::endpoint candidate_endpoint(const std::string& element);
    // Whether a datagram may be sent to `target`.
    static bool sendable(const udp::endpoint& target);

    // Views for tests (io thread, or a session not running).
    const entry_map& lan_map() const { return lan_map_; }
    const entry_map& remote_map() const { return remote_map_; }
    const entry_map& stun_map() const { return stun_map_; }
    bool had_recv_syn_ack() const { return had_recv_syn_ack_; }
    const std::string& match_protocol() const { return match_protocol_; }
    std::uint32_t syn_interval_ms() const { return syn_interval_; }
    std::uint32_t mtu() const { return mtu_; }
    std::uint32_t heart_beat_seconds() const { return heart_beat_timeout_; }
    const std::vector<std::uint32_t>& stun_intervals() const { return stun_intervals_; }
    // The waits armed after the first STUN batches, in order (the first few only).
    const std::vector<std::uint32_t>& stun_waits() const { return stun_waits_; }
    std::uint64_t dropped_datagrams() const { return dropped_; }
    std::size_t channel_count() const { return channels_.size(); }
    bool log_reported() const { return log_reported_; }
    // The punch report produced, and whether it went to the IoT manager.
    const iot_punch::PunchState& report() const { return report_; }
    bool report_sent() const { return report_sent_; }
    std::shared_ptr<vq_ptcp_v0::ptcp_io> engine() const { return ptcp_; }
    // The port the socket is bound to, 0 when it is not (io thread).
    std::uint16_t bound_port() const;
    void set_tick(std::chrono::milliseconds tick) { tick_ = tick; }

protected:
    int packer(buffer& buf) override;
    int unpacker(buffer& buf, udp::endpoint& sender) override;
    int unpacker_buffers(buffer& buf) override;
    int packer_heart_beat(buffer& buf) override;
    int handle_connect_status(connect_status status) override;
    void sub_clear_all() override {}

private:
    // Type byte and 16-bit header length before every datagram's header and body.
    static constexpr std::size_t kPrefixSize = 3;
    struct _device_info_ {
        std::weak_ptr<local_session_link> local;
        bool first_msg = true;
        bool readable = false;
        bool writable = false;
        std::deque<buffer> pending;
        // Buffers at the front of `pending` that are the session's own (the protocol
        // message), not the application's.
        std::size_t own_front = 0;
        buffer in_flight;
        // The application is slow: the device's bytes stay in the engine until it wakes us.
        bool held = false;
        // The local side closed: the channel closes once the engine has taken its bytes.
        bool close_when_sent = false;
    };

    // Resolution and batches.
    void start_resolve_lan();
    void start_resolve_stun();
    // Resolves the first name of `queue` into `table` (IPv4, each endpoint once, at most
    // `limit` entries in the state given), then goes on with `next`.
    void resolve_front(std::deque<std::pair<std::string, std::uint32_t>>& queue, entry_map& table, std::size_t limit,
                       std::uint8_t state, void (session_stun::*next)());
    void start_send_msg_to_stun_and_lan_device();
    int packer_all_syn();
    int packer_all_stun();
    void arm_syn_timer();
    void arm_stun_timer(std::uint32_t ms);
    int packer_syn(buffer& buf, const udp::endpoint& target);
    int packer_ack(buffer& buf, bool padded);
    int packer_stun(buffer& buf, const udp::endpoint& target);
    int packer_stun_ack(buffer& buf, const udp::endpoint& target);
    int packer_msg(std::uint8_t type, const std::string& header, const std::string& body, buffer& buf,
                   bool heart_beat);
    int pad_to_mtu(buffer& buf);
    map_info convert_map_info() const;
    void stop_ptcp_in_loop();

    // Reading and the handshake.
    int check_prefix(const unsigned char* data, std::size_t length, std::uint16_t& header_len) const;
    void read_one(const unsigned char* data, std::size_t length, const udp::endpoint& sender, bool* segment_out);
    int dispatch_msg(const unsigned char* data, std::size_t length, std::uint16_t header_len,
                     const udp::endpoint& sender);
    int handle_device(const std::string& header, const std::string& body, const udp::endpoint& sender);
    int handle_stun(const std::string& header, const std::string& body, const udp::endpoint& sender);
    int handle_syn_ack(const std::vector<std::string>& support, const udp::endpoint& sender);
    bool add_new_syn(std::uint32_t index, const udp::endpoint& endpoint, std::uint32_t time);
    void drop(const char* what, int code);

    // The punch log.
    std::uint32_t elapsed_ms() const;
    void add_log(const std::string& state);
    void serialize_log(Json::Value& array) const;
    void produce_report(const Json::Value& log);

    // Channels.
    void start_ptcp_in_loop();
    void send_cb_type_fun(pj::shared_buffer& segment, vq_ptcp_v0::send_done_fn done, bool with_header);
    void notify_cb_type_fun(std::uint32_t conv, vq_ptcp_v0::ptcp_state state, bool call_by_self);
    int send_app_data_in_loop(std::uint32_t conv, _device_info_& record, bool reset);
    int get_app_data_in_loop(std::uint32_t conv, _device_info_& record);
    // Erases the channel record and closes the conversation gracefully.
    int close_channel(std::uint32_t conv);
    // The local session of `conv` drained its queue to the application: read again.
    void resume_app_data(std::uint32_t conv);
    void stop_channels(const char* reason);

    std::shared_ptr<client_manager_iot> iot_manager_;
    std::weak_ptr<p2p_session_base> session_;
    std::optional<std::uint32_t> reporter_;
    std::string protocol_;
    bool session_stopped_ = false;
    bool resolve_done_ = false;
    bool stun_done_ = false;
    bool had_recv_syn_ack_ = false;
    bool resolving_ = false;
    bool response_set_ = false;
    boost::asio::steady_timer syn_timer_;
    boost::asio::steady_timer stun_timer_;
    bool syn_timer_armed_ = false;
    bool stun_timer_armed_ = false;
    bool success_reported_ = false;
    bool fail_reported_ = false;
    std::string match_protocol_;
    std::vector<std::string> support_protocols_;
    std::shared_ptr<vq_ptcp_v0::ptcp_io> ptcp_;
    std::map<std::uint32_t, _device_info_> channels_;
    std::uint32_t next_id_ = 1;
    udp::resolver name_resolver_;
    iot_punch::PunchRep punch_rep_;
    std::deque<std::pair<std::string, std::uint32_t>> lan_queue_;
    std::deque<std::pair<std::string, std::uint32_t>> stun_queue_;
    entry_map lan_map_;
    entry_map remote_map_;
    entry_map stun_map_;
    std::string uuid_;
    std::uint32_t syn_interval_ = 500;
    bool report_log_ = false;
    std::uint32_t mtu_ = 1400;
    std::string punch_data_;
    std::vector<std::uint32_t> stun_intervals_;
    std::size_t stun_interval_index_ = 0;
    std::vector<std::uint32_t> stun_waits_;
    std::chrono::steady_clock::time_point start_time_;
    bool log_reported_ = false;
    Json::Value log_{Json::arrayValue};
    iot_punch::PunchState report_;
    bool report_sent_ = false;
    std::uint64_t dropped_ = 0;
};

} // namespace vq_p2p
