// The rendezvous manager's record of one IoT router, named by its three-character router
// code. It owns the router's link (at most one; replaced a moment after every close), keeps
// the device ids subscribed on the router with their last known state, the sessions that
// wait for them, and the calls sent to the router that wait for their reply. It builds the
// subscription frame, resends what is pending whenever a new link is ready, and dispatches
// every received frame: notifications become online results of sessions, replies become
// callbacks of their calls. Io thread of the manager only; no lock.
//
// Beyond the plain protocol:
// - a router that refused this client (403 on the link's lookup) answers waiting and later
//   subscriptions with -25 (vq_p2p_iot_error), never -22 "offline";
// - a call without a callback leaves the pending table once it has been written;
// - a call whose head does not fit its 16-bit length is refused with -13 (nothing sent,
//   nothing kept; the caller reports it through the call's callback);
// - members of unexpected JSON types: a "via" element that is not an unsigned 32-bit
//   number matches no call; a notification element whose "did" is not text or whose
//   "online" is not a number is skipped; a notification body that is not an array is
//   dropped. The frame after it is handled normally;
// - router JSON is read within limits per message kind (the head, the online notification,
//   a call's reply) and strictly: a text past its limits is refused with one log line and
//   the link goes on (a refused reply fails its call);
// - the ids kept for the subscription are at most `max_subscribed_ids`: ids only the router
//   pushed are let go, the oldest first, so that a router pushing ever new ids cannot grow
//   the table or the subscription sent on every new link; an id a session watches is never
//   let go (it stays in every subscription while watched).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/common/limited_json.h"
#include "v1/common/io_context.h"
#include "v1/iot/call_param.h"
#include "v1/iot/rendezvous_port.h"
#include "v1/net/client_status.h"

namespace vq_p2p_v1 {

inline constexpr int kRouterStateOk = 200;
inline constexpr int kRouterStateRefused = 403;
inline constexpr const char* kSubDevStatePath = "/usr/sub_dev_state";
inline constexpr const char* kPunchCallPath = "/iot/p2p/punch";

// Limits of the router's JSON by message kind, each far above the largest real text: a head
// ("msg", "act", "ret", "via", "did"); the online notification (an element per subscribed
// id, at most kMaxSubscribedIds of them, ids of at most 117 characters); the reply to a
// punch, relay or log call (server lists, candidates, settings; a list longer than the
// sessions a manager starts is still read, its tail left unused).
inline constexpr vq_p2p::json_limits kRouterHeadLimits{16 * 1024, 256, 8};
inline constexpr vq_p2p::json_limits kRouterNotifyLimits{2 * 1024 * 1024, 64 * 1024, 8};
inline constexpr vq_p2p::json_limits kRouterReplyLimits{1024 * 1024, 128 * 1024, 16};
inline constexpr std::size_t kMaxSubscribedIds = 4096;
inline constexpr unsigned kMaxReplaceDelayMs = 60000;

class iot_info {
public:
    iot_info(std::string code, std::string router_address);
    ~iot_info();
    iot_info(const iot_info&) = delete;
    iot_info& operator=(const iot_info&) = delete;

    // The known state of the id (0 or -22), -37 while unknown, -25 when the router refused
    // this client, -5 when no link can be made.
    int subscribe_did(const std::string& did, std::uint32_t session_id, std::weak_ptr<online_listener> session,
                      io_context& ctx, std::uint32_t candidate_count);
    int unsubscribe_did(const std::string& did, std::uint32_t session_id);
    // 0; -5 when no link can be made, -13 when the head cannot be sent. On a failure the
    // call is left in `param` (not moved from).
    int call(std::uint32_t seq, call_param&& param, io_context& ctx);
    int cancel(std::uint32_t seq);
    // Stops and drops the link and forgets everything. A non-zero `answer` is first
    // reported to the sessions still waiting for an id's first state and to the pending
    // calls that have a callback (a stop of the manager that keeps it running uses -35).
    void clear(int answer = 0);

    int handle_session_iot_net_status(client_status status);
    // 0, -1 (no frame), -3 (head not JSON) or -47 (head without "msg", "act" or "ret").
    int handle_session_iot_msg(const net_head* head);

    std::uint32_t unique_id() const { return unique_id_; }
    const std::string& code() const { return code_; }
    const std::string& router_address() const { return router_address_; }
    int router_state() const { return router_state_; }
    const std::shared_ptr<iot_link>& link() const { return link_; }
    // -37, 0 or -22 for a known id; 1 (not in the table) otherwise.
    int online_state(const std::string& did) const;
    std::size_t pending_calls() const { return pending_.size(); }
    std::size_t pending_punch_calls() const { return pending_punch_.size(); }
    std::size_t subscribers() const { return subscribers_.size(); }

    // The delay before a closed link's replacement starts; it doubles with every link
    // closed before it came up, to at most kMaxReplaceDelayMs.
    unsigned replace_delay_ms = 1000;
    // The most ids kept for the subscription (tests lower it).
    std::size_t max_subscribed_ids = kMaxSubscribedIds;

private:
    bool make_link(io_context& ctx, const char* reason, unsigned delay_ms, const char* fail_line);
    void send_subscription();
    // Writes the call on the link; a call without a callback then leaves both tables.
    void write_call(std::uint32_t seq, const call_param& param);
    void report(const std::string& did, int state);
    void answer_waiting(int code);
    // Adds an id to the online table, letting the oldest go past the bound; how many went.
    std::size_t remember_id(const std::string& did, int state);
    std::string log_tag() const;

    const std::uint32_t unique_id_;
    const std::string code_;
    const std::string router_address_;
    io_context* ctx_ = nullptr;
    std::shared_ptr<iot_link> link_;
    std::map<std::string, int> online_;
    std::deque<std::string> online_order_; // the ids of online_, oldest first
    std::map<std::uint32_t, std::weak_ptr<online_listener>> subscribers_;
    std::map<std::string, std::set<std::uint32_t>> watchers_;
    std::map<std::uint32_t, std::uint32_t> candidate_counts_;
    std::map<std::uint32_t, call_param> pending_;
    std::map<std::uint32_t, call_param> pending_punch_;
    int router_state_ = kRouterStateOk;
    // The pause before the next replacement (0: the last link came up).
    unsigned replace_pause_ms_ = 0;
};

} // namespace vq_p2p_v1
