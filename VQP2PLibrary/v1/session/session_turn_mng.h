// The relay path of one device for one attempt: asks the IoT router for the device's relay
// servers ("/iot/p2p/relay"), starts one relay session per listed server, each after the
// start delay the reply gives it, keeps the first to pair and stops the others, reports
// every outcome to the session front end, hands the bound local connection's task and
// frames to the chosen relay and, when the reply asks for it, sends one relay log to
// "/iot/p2p/relay/log". A manager serves one attempt and is never started again.
//
// Beyond the bare behaviour:
// - the pairing wait is the last listed server's delay plus "create_time" (5000 ms when the
//   reply gives 0), summed in 64 bits and capped at 120 s;
// - at most kMaxRelaySessions relay sessions per attempt, in list order;
// - the attempt's uuid and random appear only masked in the log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "v1/iot/call_param.h"
#include "v1/session/local_connection.h"
#include "v1/session/p2p_config.h"
#include "v1/session/path_manager.h"
#include "v1/session/path_ports.h"
#include "v1/session/path_report.h"
#include "v1/session/port_map_status.h"

namespace vq_p2p_v1 {

class session_turn;

// The manager's own report request.
struct notify_turn_status_param_sub {
    const char* msg = "";
    std::uint32_t status = 0;
    void* net = nullptr;
    std::uint64_t conn_id = 0;
    std::uint16_t dev_protocol = 0;
    std::uint16_t match_protocol = 0;
};

class session_turn_mng : public path_manager<session_turn_mng, p2p_turn_config, turn_path>,
                         public turn_manager_port {
public:
    static constexpr std::uint64_t kPairWaitCapMs = 120000;
    static constexpr std::size_t kMaxRelaySessions = 32;

    session_turn_mng(io_context& ctx, std::string did, std::weak_ptr<client_base> parent, std::uint32_t id,
                     std::string protocol, std::uint32_t remote_port);
    ~session_turn_mng() override;

    // Io thread (asserted); the work is posted and runs after the call returns.
    void start_business(const char* msg, const task_info& task) override;
    void send_frame(buffer_queue&& frames) override;
    void send_end(std::uint32_t ptcp_id, const std::string& uuid) override;
    // The chosen relay with its TCP ports, or null (ports untouched).
    std::shared_ptr<session_turn> get_win(std::uint16_t& local_port, std::uint16_t& remote_port) const;
    std::string get_uuid() const override;

    // turn_manager_port (io thread).
    int notify_turn_status(const notify_turn_status_param& p) override;

    // Io thread, for tests: the relay log and its parts.
    Json::Value build_log(const char* result) const;
    std::size_t candidate_count() const;
    // The relay sessions still racing (emptied slots are null).
    const std::vector<std::shared_ptr<session_turn>>& candidates() const { return turns_; }
    // The pairing wait of a configuration (see above).
    static std::uint64_t pair_wait_ms(const p2p_turn_config& config);

protected:
    void start_in_loop() override;

private:
    friend path_manager;
    // The relay list's reply need not be a JSON object (its reading finds no list then).
    static constexpr bool kReplyIsObject = false;
    void start_iot(const char* msg);
    void start_p2p(const char* msg);
    void stop_p2p(const char* msg);
    void handle_reply(const Json::Value& body);
    int notify_status(const notify_turn_status_param_sub& sub);
    int report_fail(const std::string& msg);
    void gather(session_turn* session);
    void handle_log_success();
    void handle_log_fail(session_turn* session);
    void send_log(const char* result);

    std::vector<std::shared_ptr<session_turn>> turns_;
    std::shared_ptr<session_turn> turn_;
    std::map<session_turn*, std::map<std::string, Json::Value>> turn_log_;
    const std::uint32_t remote_port_;
};

} // namespace vq_p2p_v1
