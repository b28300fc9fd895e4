// The relay (TURN) path of one first-generation connection attempt to one device: asks
// the IoT side for the device's relay servers, resolves them one at a time, starts one
// relay session per address with each server's wait between starts (earlier ones keep
// trying), keeps the first that connects, forwards outgoing data to it, and keeps a timed
// JSON log of the attempt, reported once to the IoT server when the reply asked for it.
//
// Two owners: the top-level session of a mapping (it first waits for the punch time, and
// is the only kind that reports its log) and a local session over a relay (it asks at
// once). The manager never calls its owner except when it gives up:
// - it gives up on an invalid id, an empty server list, no address resolved, or every
//   started session failed; the local kind then closes its local connection, the
//   top-level kind reports map_notify(-1, CALL_BY_TURN) once. Without this the local
//   connection would wait forever.
//
// start, stop, send_from_outside and handle_iot_response may be called from any thread;
// everything else runs on the manager's io thread, where its relay sessions run too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <json/json.h>

#include "v0/common/buffer.h"
#include "v0/common/io_service.h"
#include "v0/net/client_log.h"
#include "v0/server/iot_link.h"
#include "v0/session/endpoint_states.h"

namespace vq_p2p {

class client_manager_iot;
class local_tcp_session_turn;
class p2p_session_base;
class session_turn;

class client_manager_turn : public iot_turn_requester,
                            public endpoint_states,
                            public std::enable_shared_from_this<client_manager_turn> {
public:
    using tcp = boost::asio::ip::tcp;

    // The states of a relay server's attempt: endpoint_state (v0/session/endpoint_states.h).
    struct server_entry {
        std::string ip;
        std::uint32_t port = 0;
        std::uint32_t time = 0;
    };
    struct endpoint_record {
        tcp::endpoint endpoint;
        std::uint8_t state = wait_pair;
        std::uint32_t start_time = 0;
        std::uint32_t end_time = 0;
        std::uint32_t time = 0;
    };

    client_manager_turn(const std::string& device_id, std::shared_ptr<client_manager_iot> iot_manager,
                        const std::string& protocol, const std::shared_ptr<local_tcp_session_turn>& owner);
    client_manager_turn(const std::string& device_id, std::shared_ptr<client_manager_iot> iot_manager,
                        const std::string& protocol, const std::shared_ptr<p2p_session_base>& owner);
    ~client_manager_turn();
    client_manager_turn(const client_manager_turn&) = delete;
    client_manager_turn& operator=(const client_manager_turn&) = delete;

    void start();
    // `reason` is a caller_code.
    void stop(unsigned int reason);
    // Hands the queue to the relay session that won, on the caller's thread, so that
    // session's queue counts the bytes at once: 0 (the queue taken), or -1 when not
    // running or no session has won, or the session's refusal (what was not taken stays).
    int send_from_outside(std::deque<buffer>& queue);
    // Any thread: true when the winning session's queue holds at least `mark` bytes;
    // `wake` then runs once when it falls under the mark or the session stops.
    bool wait_relay_drained(std::uint64_t mark, std::function<void()> wake);

    // iot_turn_requester.
    std::uint32_t iot_index() const override { return manager_number_; }
    void handle_iot_response(iot_turn::TurnInfo&& info) override;

    // From the relay sessions, on the io thread.
    int connect_notify(bool success, std::shared_ptr<session_turn>&& session);
    void notify_pair(unsigned int index);
    void notify_syn_ack(unsigned int index);
    void serialize_log(Json::Value& log) const;

    // "0x..." of this manager, as in its log lines and log entries.
    std::string address_text() const;
    static const char* state_name(std::uint8_t state) { return endpoint_state_name(state); }
    bool running() const { return is_running_.load(); }
    io_service& service() { return io_service_; }

    // Io thread (tests read them there).
    const std::vector<endpoint_record>& endpoints() const { return endpoints_; }
    std::size_t started_sessions() const;
    std::shared_ptr<session_turn> current_session() const { return current_session_; }
    // The written log text (empty until written).
    const std::string& log_text() const { return log_text_; }

    // Length of one second of the servers' `time` (tests shorten it).
    std::chrono::milliseconds second{1000};

private:
    client_manager_turn(const std::string& device_id, std::shared_ptr<client_manager_iot> iot_manager,
                        const std::string& protocol, bool by_p2p_session);
    void start_get_turn_server_addr();
    void on_iot_response(iot_turn::TurnInfo& info);
    void start_resolve();
    void on_resolve(const boost::system::error_code& ec, const tcp::resolver::results_type& results);
    void start_one_by_one();
    void stop_in_loop(unsigned int reason);
    void add_event(std::uint32_t start_time, const std::string& state);
    void finish_log(bool result);
    void give_up(const char* why);
    std::uint32_t elapsed_ms() const;
    template <class Body>
    void post(const char* name, int line, Body&& body);

    template <class... Args>
    void log(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args) const;

    const std::uint32_t manager_number_;
    std::weak_ptr<local_tcp_session_turn> local_session_;
    std::weak_ptr<p2p_session_base> p2p_session_;
    std::shared_ptr<client_manager_iot> iot_manager_;
    const bool by_p2p_session_;
    io_service& io_service_;
    std::atomic<bool> is_running_{false};
    bool resolving_ = false;
    tcp::resolver resolver_;
    bool timer_armed_ = false;
    boost::asio::steady_timer timer_;
    const std::string type_ = "mng_turn";
    std::string device_id_;
    std::vector<server_entry> server_list_;
    std::string uuid_;
    std::string protocol_;
    std::uint32_t next_index_ = 0;
    // The relay server list came (later ones are ignored).
    bool had_server_list_ = false;
    std::vector<endpoint_record> endpoints_;
    std::vector<std::shared_ptr<session_turn>> sessions_;
    std::shared_ptr<session_turn> current_session_;
    // current_session_ for the local session's thread.
    mutable std::mutex data_mutex_;
    std::shared_ptr<session_turn> data_session_;
    bool report_log_ = false;
    std::chrono::steady_clock::time_point reference_time_;
    bool log_sent_ = false;
    Json::Value log_{Json::arrayValue};
    std::string log_text_;
    // Sessions that reported a failure, and whether the owner was told the manager gave up.
    std::size_t failed_sessions_ = 0;
    bool gave_up_ = false;
};

} // namespace vq_p2p
