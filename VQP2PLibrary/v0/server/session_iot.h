// The first generation's link to one IoT server: TLS over TCP to port 443 of the host of
// one server-list entry. It greets the server (HELLO with the list's sid, then a
// header-only CONFIG, in one write), is ready once the server's CONFIG arrives, keeps the
// link alive with heartbeats, and carries the online queries, relay and punch requests of
// the region's requesters and their reports. Replies are routed by the index that each
// request carried in its header; an online answer is also kept in a cache that answers
// later queries without a frame.
//
// Everything runs on the io thread of the IoT manager. Two values are read from other
// threads (the relay manager's punch wait): readiness (the connect status) and the punch
// time, both atomic.
//
// Beyond the plain rules: a CONFIG without a punch time gives 2000 ms (the value of a link
// that is not ready), never 2 ms, which would start the relay at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "v0/iot_frame.h"
#include "v0/net/tcp_client.h"
#include "v0/server/iot_link.h"

namespace google::protobuf {
class MessageLite;
}

namespace vq_p2p {

class p2p_session_base;
class session_iot_region;

class session_iot : public tcp_client, public iot_link {
public:
    // The punch time before the server's configuration, and for a CONFIG without one.
    static constexpr std::uint32_t kDefaultPunchTimeMs = 2000;
    // Heartbeat period of the link, in supervision ticks.
    static constexpr std::uint32_t kHeartBeatTicks = 10;

    session_iot(io_service& io, const std::shared_ptr<session_iot_region>& region, std::string&& log_id);
    ~session_iot() override;

    // The region's settings before start: the server (port 443 in use, the host checked
    // and sent as server name), the list key and the sid of the greeting.
    void set_server(const std::string& host, int port);
    void set_server_list_key(const std::string& oem) { oem_ = oem; }
    void set_current_sid(std::uint32_t sid) { current_sid_ = sid; }
    // Length of one supervision tick (1 s); the heartbeat and receive time-outs count
    // them, while setting up the link keeps its 5 s whatever the tick. Before start;
    // tests shorten it.
    void set_tick(std::chrono::milliseconds tick);

    // iot_link, io thread.
    bool is_ready() const override { return status() == net_send_ready; }
    int get_id_online(_info_base_&& request) override;
    int get_turn_server_addr(_info_turn_&& request) override;
    int get_stun_server_addr(_info_stun_&& request) override;
    void remove_session_base(std::uint32_t index) override;
    void remove_session_turn(std::uint32_t index) override;
    void remove_session_stun(std::uint32_t index) override;
    void report_stun_log(iot_punch::PunchState&& state) override;
    void report_turn_log(iot_turn::ReportLog&& log) override;
    std::uint32_t punch_time_ms() const override { return punch_time_.load(); }
    void stop(unsigned int reason) override;
    using tcp_client::stop;

    // One complete frame from the reader: 0, or -15 for a body that does not parse.
    int dispatch_msg(const vq_iot_header& header, const char* body, std::size_t body_len);

    // For the region and the tests (io thread).
    const std::string& server_host() const { return host_; }
    const std::string& server_list_key() const { return oem_; }
    std::uint32_t current_sid() const { return current_sid_; }
    std::uint32_t expected_sid() const { return expected_sid_; }
    // The link ended (its failure was reported, or would have been to a region).
    bool link_ended() const { return failure_reported_; }
    const std::map<std::string, bool>& online_cache() const { return online_cache_; }
    const std::map<std::uint32_t, std::string>& pending_online() const { return pending_online_; }
    std::size_t online_requesters() const { return online_requesters_.size(); }
    std::size_t turn_requesters() const { return turn_requesters_.size(); }
    std::size_t punch_requesters() const { return punch_requesters_.size(); }

protected:
    int packer(buffer& buf) override;
    int unpacker(buffer& buf) override;
    int packer_heart_beat(buffer& buf) override;
    int handle_connect_status(connect_status status) override;
    void sub_clear_all() override {}

private:
    // Appends one frame to `buf`: header {index when given, to, type, body_len} and the
    // body (none when null).
    int pack(buffer& buf, const std::uint32_t* index, const char* to, std::uint32_t type,
             const google::protobuf::MessageLite* body, bool heartbeat);
    void send_frame(buffer&& buf);
    frame_log_owner log_owner() const { return {this, id_.c_str(), type_.c_str()}; }
    void notify_cached(_info_base_&& request, bool online);

    int on_online_list(const char* body, std::size_t body_len);
    int on_config(const char* body, std::size_t body_len);
    int on_hello(const char* body, std::size_t body_len);
    int on_turn_info(std::uint32_t index, const char* body, std::size_t body_len);
    template <class Message>
    int on_punch_reply(std::uint32_t index, const char* what, const char* body, std::size_t body_len);

    std::weak_ptr<session_iot_region> region_;
    std::unordered_map<std::uint32_t, std::weak_ptr<p2p_session_base>> online_requesters_;
    std::unordered_map<std::uint32_t, std::weak_ptr<iot_turn_requester>> turn_requesters_;
    std::unordered_map<std::uint32_t, std::weak_ptr<iot_punch_requester>> punch_requesters_;
    vq_iot_header pending_header_;
    bool ready_reported_ = false;
    bool failure_reported_ = false;
    std::atomic<std::uint32_t> punch_time_{kDefaultPunchTimeMs};
    std::string host_;
    std::string oem_;
    std::uint32_t current_sid_ = 0;
    std::uint32_t expected_sid_ = 0;
    std::map<std::string, bool> online_cache_;
    std::map<std::uint32_t, std::string> pending_online_;
};

} // namespace vq_p2p
