// The punched path of one device for one attempt. Under a punch token of the rendezvous
// manager (so only a bounded number of attempts run at once) it binds the first punch
// socket ("fd0"), asks the IoT router with "/iot/p2p/punch" (the socket's address as
// candidate), takes the router's STUN configuration, device candidates or "try later"
// answer, starts fd0 and, when fd0 asks for it, widens the search with paced batches:
// SYNs through fd0 to random ports of the device's address (port batch) and extra sockets
// sending SYNs to the device's addresses (fd batch). The first socket to pair wins, every
// other one is stopped, the punch log and result go to the router, and the outcome is
// reported to the session front end. Afterwards it carries the port mapping's streams over
// the winner. The token and the local UDP ports it collected go back to their process-wide
// pools once, at the first report (or at destruction), so later attempts reuse the ports.
//
// Beyond the bare behaviour:
// - the pairing wait takes 5000 ms when "create_time" is 0;
// - batch sockets are capped at the free descriptors minus kReservedDescriptors, and
//   running out of descriptors ends the creation of batch sockets, not the attempt;
// - pool ports that the fd batch could not bind are dropped; ports the batch bound afresh
//   are not tried again for the next batch socket;
// - "send_packet_us" 0 paces like the default (200);
// - the attempt's uuid and random appear only masked in the log lines (the report bodies
//   keep them: the router issued them).
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <json/json.h>

#include "v1/iot/call_param.h"
#include "v1/session/local_connection.h"
#include "v1/session/p2p_config.h"
#include "v1/session/path_manager.h"
#include "v1/session/path_ports.h"
#include "v1/session/path_report.h"
#include "v1/session/port_map_status.h"

namespace vq_p2p_v1 {

class session_stun;

class session_stun_mng : public path_manager<session_stun_mng, p2p_stun_config, stun_path>,
                         public stun_manager_port {
public:
    static constexpr std::uint32_t kMinBatchPeriodUs = 1000;
    static constexpr long kReservedDescriptors = 128;

    struct fdx_entry {
        std::shared_ptr<session_stun> session;
        std::uint32_t index = 0;
    };
    struct log_entry {
        Json::Value json;
        std::uint32_t kind = 0;
    };

    // `key` becomes the unique id; `creation` is kept and used nowhere.
    session_stun_mng(io_context& ctx, std::string did, std::weak_ptr<client_base> parent, std::uint32_t key,
                     std::string protocol, std::uint32_t creation, bool is_easy_stun, std::uint32_t remote_port);
    ~session_stun_mng() override;

    // Front end and local clients (io thread, asserted; the work is posted).
    void start_business(const char* msg, const task_info& task, const char* extra) override;
    void stop_channel(const char* msg, std::uint64_t conn_id) override;
    void send_frame(buffer_queue&& frames, std::uint64_t conn_id) override;
    void stop_cache_msg(std::uint64_t conn_id) override;
    void add_stream_count(std::uint32_t id, const char* msg) override;
    void del_stream_count(std::uint32_t id, const char* msg) override;
    std::size_t get_stream_count() const { return stream_ids_.size(); }
    std::uint32_t get_max_stream_count() const;
    bool can_add_stream() const override { return get_stream_count() < get_max_stream_count(); }

    // The winning punch session with its ports, or null (ports untouched; io thread).
    std::shared_ptr<session_stun> get_win(std::uint16_t& local_port, std::uint16_t& peer_port) const;

    // stun_manager_port (io thread).
    int notify_stun_status(const notify_stun_status_param& p) override;
    int notify_status(const notify_stun_status_param_sub& p) override;
    void notify_start_batch_port() override;
    void notify_start_batch_fd() override;
    void notify_stop_batch() override;

    // The token callback's body (the rendezvous manager's thread).
    int iot_token_callback();

    // Members tests change before start; io-thread views for tests.
    // Called on every batch timer tick with the number of SYNs sent in it.
    std::function<void(std::uint32_t)> on_batch_tick;
    // Called for every batch SYN: the sending socket, the target, its kind and index.
    std::function<void(const session_stun*, const batch_domain_port&, candidate_type, std::uint32_t)> on_batch_syn;
    const std::set<std::uint16_t>& ports() const { return ports_; }
    const std::vector<std::uint16_t>& batch_ports() const { return batch_ports_; }
    const std::map<session_stun*, fdx_entry>& fdx_stuns() const { return fdx_stuns_; }
    const std::shared_ptr<session_stun>& fd0() const { return fd0_; }
    std::uint16_t fd0_port() const { return fd0_port_; }
    bool token_returned() const { return token_returned_; }
    bool batch_fd_finished() const { return batch_fd_finished_; }
    Json::Value build_log(const char* result) const;
    bool is_easy_stun() const { return is_easy_stun_; }
    // How many SYNs one batch tick sends, and the tick period in microseconds.
    static std::uint32_t syns_per_tick(std::uint32_t send_packet_us);
    static std::uint32_t tick_period_us(std::uint32_t send_packet_us);
    // Descriptors this process may still open (the soft limit minus those open).
    static long free_descriptors();

protected:
    void start_in_loop() override;

private:
    friend path_manager;
    // A punch reply is read only as a JSON object.
    static constexpr bool kReplyIsObject = true;
    void start_iot(const char* msg);
    void start_p2p(const char* msg);
    void stop_p2p(const char* msg);
    void handle_reply(const Json::Value& body);
    int report_fail(const std::string& msg, std::uint32_t after_try = 0);
    void force_close(const std::shared_ptr<session_stun>& session);
    void hand_back(const char* where);
    std::shared_ptr<session_stun> make_session(bool fd0);
    void start_batch_timer();
    void handle_batch_timer(const boost::system::error_code& ec);
    std::uint32_t batch_port_step();
    std::uint32_t batch_fd_step();
    void take_log(session_stun& from, session_stun* under);
    void handle_log_success();
    void handle_log_fail(session_stun* session);
    void set_stream_buffer(std::uint32_t id);

    bool token_returned_ = false;
    std::uint16_t fd0_port_ = 0;
    boost::asio::steady_timer timer_batch_;
    bool batch_timer_started_ = false;
    bool batch_stopped_ = false;
    std::shared_ptr<session_stun> stun_;
    std::map<session_stun*, fdx_entry> fdx_stuns_;
    std::shared_ptr<session_stun> fd0_;
    std::vector<std::uint16_t> batch_ports_;
    std::uint64_t batch_port_index_ = 0;
    std::uint64_t batch_port_ip_index_ = 0;
    std::uint64_t batch_fd_index_ = 0;
    std::map<session_stun*, fdx_entry>::iterator batch_fd_iter_;
    bool batch_fd_iter_started_ = false;
    bool had_batch_port_started_ = false;
    bool had_batch_fd_started_ = false;
    bool batch_fd_finished_ = false;
    std::set<std::uint16_t> ports_;
    std::map<session_stun*, std::map<std::string, log_entry>> stun_log_;
    Json::Value summary_{Json::objectValue};
    std::set<std::uint32_t> stream_ids_;
    const bool is_easy_stun_;
    const std::uint32_t remote_port_;
    const std::uint32_t creation_;
};

} // namespace vq_p2p_v1
