// Stand-ins around the relay and punch sessions: a recording manager that answers the
// sessions' reports as a test scripts it, a local connection that feeds a byte pattern
// into a path (stopping and resuming as the path's high-water mark asks) and hashes what
// the path delivers, and a client of the simulators' control socket. The sessions run on
// the second-generation io loop; the recorders lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

#include "support/byte_pattern.h"
#include "support/child_process.h"
#include "v1/net/client_base.h"
#include "v1/session/local_connection.h"
#include "v1/session/path_report.h"

namespace p2ptest {

class RecordingPathManager : public vq_p2p_v1::client_base,
                             public vq_p2p_v1::turn_manager_port,
                             public vq_p2p_v1::stun_manager_port {
public:
    RecordingPathManager();

    struct Report {
        std::uint32_t status = 0; // relay status, punch kind or channel value
        std::uint64_t conn_id = 0;
        std::uint32_t ptcp_id = 0;
        std::uint32_t win_type = 0;
        std::uint16_t dev_protocol = 0;
        std::uint16_t match_protocol = 0;
        std::string msg;
    };

    // Scripted answers.
    int answer_success = 0;
    int answer_status = 0;
    // Runs on the io thread inside a success report (a manager binding its task there).
    std::function<void()> on_success;
    // Runs on the io thread for each channel event, after it is recorded.
    std::function<void(const Report&)> on_channel;

    int notify_turn_status(const vq_p2p_v1::notify_turn_status_param& p) override;
    int notify_stun_status(const vq_p2p_v1::notify_stun_status_param& p) override;
    int notify_status(const vq_p2p_v1::notify_stun_status_param_sub& p) override;
    void notify_start_batch_port() override;
    void notify_start_batch_fd() override;
    void notify_stop_batch() override;

    std::vector<Report> reports() const;
    std::vector<Report> channel_events() const;
    int batch_port_calls() const;
    int batch_fd_calls() const;
    int stop_batch_calls() const;
    std::size_t count(std::uint32_t status) const;

private:
    mutable std::mutex mutex_;
    std::vector<Report> reports_;
    std::vector<Report> channel_events_;
    int batch_port_ = 0, batch_fd_ = 0, stop_batch_ = 0;
};

// A local connection: the cached first bytes and control text a path takes once, a
// pattern source of `total` bytes handed to `send` in blocks (as 0x01 frames when
// `framed`), held while the path says it is blocked, and a hash of the delivered bytes.
class StandInLocalConnection : public vq_p2p_v1::local_connection,
                               public std::enable_shared_from_this<StandInLocalConnection> {
public:
    StandInLocalConnection(std::uint32_t seed, std::uint64_t total, bool framed);

    vq_p2p_v1::buffer_queue first_cached;
    std::string control_text;
    std::size_t block = 60 * 1024;
    // Where the pattern goes (the path's send_frame); set before `pump`.
    std::function<void(vq_p2p_v1::buffer_queue&&)> send;

    // Io thread: hands blocks to `send` until blocked or done.
    void pump();

    void send_in_loop(vq_p2p_v1::buffer&& data) override;
    vq_p2p_v1::buffer_queue steal_first_cached_msg(std::string& text) override;
    void set_path_blocked(bool blocked) override;

    // A slow application: from now on what the path delivers waits in the connection's
    // queue and is taken `bytes_per_second` a second, in 10 ms steps on the io loop (the
    // hash and count grow as it is taken). Over kPathQueueHighWater waiting bytes the
    // connection reports app_blocked and wakes the paths' waiters once under it again.
    // It takes nothing until a path has first been told to wait (20 s at the most), so the
    // path is held back however slowly a loaded machine lets it deliver: reading from the
    // moment the queue reached the mark, a reader faster than the path could drain it
    // before the path's next look, and the path would never find it full.
    void start_slow_reader(std::uint64_t bytes_per_second);
    bool app_blocked() const override;
    void wait_app_drained(std::function<void()> wake) override;
    // The most bytes that ever waited, and the number of waits the paths asked for.
    std::uint64_t peak_app_queue() const;
    int app_waits() const;

    std::uint64_t sent() const;
    std::uint64_t received() const;
    std::string sent_sha() const;
    std::string received_sha() const;
    std::string received_prefix() const;
    int steals() const;
    int block_changes() const;

private:
    mutable std::mutex mutex_;
    vq_p2p_test::byte_pattern pattern_;
    vq_p2p_test::sha256_stream sent_hash_, received_hash_;
    std::uint64_t total_, sent_ = 0, received_ = 0;
    bool framed_;
    bool blocked_ = false;
    bool pumping_ = false;
    int steals_ = 0, block_changes_ = 0;
    std::string prefix_;
    void take(const unsigned char* data, std::size_t n); // under mutex_
    void read_step();
    std::uint64_t rate_ = 0;
    std::chrono::steady_clock::time_point read_anyway_at_;
    std::deque<vq_p2p_v1::buffer> pending_;
    std::uint64_t pending_bytes_ = 0, peak_pending_ = 0;
    std::vector<std::function<void()>> waiters_;
    int app_waits_ = 0;
};

// A simulator started with its arguments: the first line of its output is its service
// port, the second its control port. Stopped by the destructor.
class PathSimulator {
public:
    explicit PathSimulator(const std::vector<std::string>& argv);
    bool ok() const { return port_ != 0 && control_ > 0; }
    int port() const { return port_; }
    int control_port() const { return control_; }
    // One control request; the answer as JSON (null on failure).
    Json::Value request(const std::string& line) const;
    Json::Value stats() const { return request("stats"); }
    bool set(const std::string& name, const std::string& json_value) const;
    std::string errors() { return process_.error_output(); }

private:
    vq_p2p_test::child_process process_;
    int port_ = 0;
    int control_ = 0;
};

std::string PeersScript(const std::string& name);

// The first generation's simulated relay (peers/v0_relay.py), told the one device it
// knows and the ticket it takes; check ok() before use.
std::unique_ptr<PathSimulator> StartV0Relay(const std::string& device, const std::string& ticket_hex);

// The router's punch reply naming STUN servers as (address, port): retransmit steps of 100
// and 200 ms, the usual timers, the attempt's "uuid" and "random", whether a punch log is
// asked for, and the token pools' usual counts.
std::string PunchReplyBody(const std::vector<std::pair<std::string, int>>& stuns, const std::string& uuid,
                           std::uint64_t random, bool report_log);
// The router's relay reply naming relays on 127.0.0.1 as (port, start delay in ms), with
// the usual timers, the attempt's "uuid", "random" and relay "id".
std::string RelayReplyBody(const std::vector<std::pair<int, int>>& relays, const std::string& uuid,
                           std::uint64_t random, const std::string& id, bool report_log);

} // namespace p2ptest
