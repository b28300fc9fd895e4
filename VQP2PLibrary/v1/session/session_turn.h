// One plain TCP connection to one relay server for one device: it proves itself with the
// verify code built from the relay configuration, waits for the relay's pairing answer
// (synack) with the device's protocols, reports the pairing to its manager (the first
// relay to pair wins), selects the application protocol and then carries the frames of one
// local connection both ways. An end request moves the connection to a punched path: the
// relay's end ack closes the session with end status 5. A per-server timing record is kept
// for the manager's relay log.
//
// Beyond the bare exchange:
// - data the relay sends after the pairing and before the connection is bound is held (at
//   most kEarlyDataCap of memory, small frames joined) and delivered first when it is
//   bound; more than that stops the session;
// - the send queue towards the relay has a high-water mark: above it the local
//   connection is told to stop reading, and to go on once the queue is under it again;
//   the other way, while the connection's own queue towards the application is over its
//   mark, the relay socket is not read (the relay and the device wait in TCP);
// - the relay stays plain TCP (the relay speaks it); verify codes, "random", "uuid" and the
//   relay id never reach the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <json/json.h>

#include "v1/net/client_net.h"
#include "v1/session/local_connection.h"
#include "v1/session/p2p_config.h"
#include "v1/session/path_report.h"
#include "v1/session/session_p2p_util.h"

namespace vq_p2p_v1 {

class session_turn : public client_net<tcp> {
public:
    // Relay frame types.
    static constexpr std::uint8_t kData = 0x01;
    static constexpr std::uint8_t kEndRequest = 0x0B;
    static constexpr std::uint8_t kEndAck = 0x0D;
    static constexpr std::uint8_t kHeartbeat = 0x64;
    static constexpr std::uint8_t kVerifyCode = 0x65;
    static constexpr std::uint8_t kSynack = 0x66;
    static constexpr std::uint8_t kProtocolSelect = 0x67;
    static constexpr std::uint64_t kEarlyDataCap = 256u * 1024;

    struct server_record {
        Json::Value json{Json::objectValue};
        std::uint32_t type = static_cast<std::uint32_t>(candidate_type::turn_server);
        bool verify_recorded = false;
        bool pair_recorded = false;
    };

    session_turn(io_context& ctx, std::string did, std::weak_ptr<client_base> manager, std::string protocol,
                 std::chrono::steady_clock::time_point start_time, std::uint32_t remote_port);
    ~session_turn() override;

    // Before start, after set_host. Returns 0.
    int set_p2p_util(const std::shared_ptr<p2p_turn_config>& config);
    // Io thread: binds the task's local connection once the manager chose this relay.
    void start_business(const task_info& task);
    // Io thread: data frames (type 0x01, built by the local connection).
    void send_frame(buffer_queue&& frames);
    // Io thread: asks the relay to end the relayed stream.
    void send_end(std::uint32_t conv, const std::string& uuid);
    void get_port(std::uint16_t& local, std::uint16_t& remote) const;
    // Io thread: moves every frame, in order, to the send queue.
    void send_frames_in_loop(buffer_queue&& frames);

    // Io thread (the manager reads and empties them for its relay log).
    std::map<std::string, server_record>& server_records() { return records_; }
    std::uint32_t end_status() const { return end_status_; }
    std::uint16_t dev_protocol() const { return dev_protocol_; }
    std::uint16_t match_protocol() const { return match_protocol_; }
    std::uint32_t win_type() const { return win_type_; }
    // The three timing values the base runs with now.
    std::uint32_t conn_timeout_ms() const { return conn_timeout; }
    std::uint32_t heartbeat_ms() const { return heartbeat_interval; }
    std::uint32_t recv_timeout_ms() const { return recv_timeout; }

    // The verify-code frame of a configuration (also for tests).
    static buffer build_verify_code(const p2p_turn_config& config);

protected:
    int handle_net_status(client_status status) override;
    int packer(buffer& buf) override;
    int packer_heart_beat(buffer& buf) override;
    int unpacker(buffer& buf, bool& alive) override;
    void on_write_done() override;

private:
    int dispatch_msg(const unsigned char* frame, std::size_t size, bool& alive);
    int handle_synack(const unsigned char* frame, std::size_t size, bool& alive);
    int hold_early_data(const unsigned char* frame, std::size_t size);
    void send_protocol();
    int start_private();
    int stop_private();
    void apply_timing(std::uint32_t create, std::uint32_t heartbeat, std::uint32_t timeout);
    std::uint32_t elapsed_ms() const;
    std::string record_name() const;
    server_record* find_record();
    void update_path_blocked();
    void hold_reading();

    std::shared_ptr<p2p_turn_config> config_;
    session_p2p_util util_;
    const std::string protocol_;
    const std::uint32_t remote_port_;
    const std::chrono::steady_clock::time_point start_time_;
    std::uint16_t dev_protocol_ = 0;
    std::uint16_t match_protocol_ = 0;
    std::uint16_t local_port_ = 0;
    std::uint16_t remote_port_read_ = 0;
    bool protocol_sent_ = false;
    bool business_ = false;
    bool paired_ = false;
    bool business_timing_ = false;
    bool end_sent_ = false;
    bool path_blocked_ = false;
    std::uint8_t last_msg_type_ = 0;
    std::chrono::steady_clock::time_point last_heartbeat_log_;
    std::uint32_t win_type_ = 0;
    std::uint32_t end_status_ = notify_fail;
    std::map<std::string, server_record> records_;
    buffer_queue early_data_;
    std::uint64_t early_bytes_ = 0;
};

} // namespace vq_p2p_v1
