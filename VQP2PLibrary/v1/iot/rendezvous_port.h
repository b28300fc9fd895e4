// What the router records, the region lookups and the punch configuration need of the
// rendezvous manager and of the sessions it serves, as small interfaces:
// - online_listener: a session that waits for online results of a device id;
// - rendezvous_port: the manager's entries they call (online checks over a list of router
//   codes, the zero-id code table, the punch scheduling counts);
// - iot_link: one rendezvous link to a router as its record drives it, made by the
//   process-wide link factory.
// The manager registers itself and the link factory at its start; tests register
// recording stand-ins. Without a registered manager the calls go nowhere; without a
// factory no link can be made.
//
// A link reports to the manager with its own identity, so that a link its record has
// already let go of (a stop that was still on its way) never acts on the record that
// replaced it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "v1/common/buffer.h"
#include "v1/common/io_context.h"
#include "v1/net/client_status.h"

namespace vq_p2p_v1 {

// One complete router frame as the link hands it over: its first byte and the bytes in
// view (at least the whole frame); valid only during the call.
struct net_head {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
};

class iot_link;

class online_listener {
public:
    virtual ~online_listener() = default;
    // 0 online, -22 offline, or another result code of the check.
    virtual void handle_id_online_status(int code) = 0;
    // A result of one of `count` routers asked at once; `record_id` tells them apart.
    virtual void handle_id_online_status(int code, std::uint32_t count, std::uint32_t record_id) = 0;
};

// A session waiting for its turn of complex punching.
class complex_punch_listener {
public:
    virtual ~complex_punch_listener() = default;
    // The session's unique id, compared with the id it was queued under.
    virtual std::uint32_t complex_punch_id() const = 0;
    // 0 when the session starts a complex punch now; any other value passes the turn on.
    virtual int notify_complex_stun() = 0;
};

// One online query of a session.
struct online_query {
    std::string did;
    std::uint32_t session_id = 0;
    std::weak_ptr<online_listener> session;
};

class rendezvous_port {
public:
    virtual ~rendezvous_port() = default;
    // Io thread of the manager: subscribes the query's id on every router code in `codes`.
    virtual void start_check_online(const online_query& query, const std::vector<std::string>& codes) = 0;
    // Any thread: the router code under which a zero id was reported online.
    virtual void set_sub_three(const std::string& did, const std::string& code) = 0;
    // Any thread: the punch scheduling counts of the last punch configuration read.
    virtual void update_stun_parallel_count(std::uint32_t easy_count, std::uint32_t complex_interval) = 0;

    // Io thread of the manager, from the link `link` named `code`: a status change
    // (send_ready, close, http_403) and one received frame. A non-zero answer stops the
    // link. Without a manager that takes them: -23 (stopped).
    virtual int handle_session_iot_net_status(const std::string& code, const iot_link* link, client_status status);
    virtual int handle_session_iot_msg(const std::string& code, const iot_link* link, const net_head& head);
};

void set_rendezvous_port(std::shared_ptr<rendezvous_port> port);
std::shared_ptr<rendezvous_port> get_rendezvous_port();

// The record's view of its link. Io thread only.
class iot_link {
public:
    virtual ~iot_link() = default;
    // The router domain ("p2p<c>.<domain>/out") the link looks its addresses up under.
    virtual void set_router_domain(const std::string& domain) = 0;
    virtual void init_ssl(bool verify_peer, bool check_host, bool send_server_name, const std::string& extension) = 0;
    virtual void set_record_local_address(bool on) = 0;
    virtual void start_private(const char* msg, unsigned delay_ms) = 0;
    // Queues one frame (sent only while the link is send_ready).
    virtual void send_in_loop(buffer&& frame) = 0;
    virtual void stop_post(const char* msg, bool call_by_outside) = 0;
    virtual client_status status() const = 0;
    virtual const std::string& name() const = 0;
};

// Makes a link named `code` on `ctx`; null when none can be made.
using iot_link_factory = std::function<std::shared_ptr<iot_link>(io_context& ctx, const std::string& code)>;

void set_iot_link_factory(iot_link_factory factory);
iot_link_factory get_iot_link_factory();

} // namespace vq_p2p_v1
