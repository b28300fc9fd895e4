// How a region reaches the IoT server sessions it starts: the session of one server-list
// entry is made and started through an iot_link_factory (implemented with the IoT
// manager) and then driven through iot_link (implemented by the IoT server session).
// Every call is made on the region's io thread.
//
// The relay and punching managers are seen through what the IoT side needs of them: the
// number that routes their replies and the operations that take those replies. A region
// only keeps weak references to them and hands them on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "v0/proto/client_iot_punch.pb.h"
#include "v0/proto/iot_turn.pb.h"

namespace vq_p2p {

class io_service;
class p2p_session_base;
class session_iot_region;

// The relay manager of one mapping, as the IoT server session answers it: its number and
// the relay-server reply (valid during the call), on the IoT session's io thread.
class iot_turn_requester {
public:
    virtual std::uint32_t iot_index() const = 0;
    virtual void handle_iot_response(iot_turn::TurnInfo&& info) = 0;

protected:
    ~iot_turn_requester() = default;
};

// The punching manager of one mapping: its number, the punching reply and every later
// list of device candidates.
class iot_punch_requester {
public:
    virtual std::uint32_t iot_index() const = 0;
    virtual void handle_iot_response(iot_punch::PunchRep&& reply) = 0;
    virtual void handle_iot_response(iot_punch::CandRep&& candidates) = 0;

protected:
    ~iot_punch_requester() = default;
};

// An online query: the top-level session, its number, the device id and its time-out
// in milliseconds (not used by the link).
struct _info_base_ {
    std::weak_ptr<p2p_session_base> session;
    std::uint32_t index = 0;
    std::string id;
    int option = 0;
};

// A relay-server request: the relay manager and its number, the device id.
struct _info_turn_ {
    std::weak_ptr<iot_turn_requester> manager;
    std::uint32_t index = 0;
    std::string id;
};

// A punch request: the punching manager and its number, the device id and the local UDP
// port of its punching socket.
struct _info_stun_ {
    std::weak_ptr<iot_punch_requester> manager;
    std::uint32_t index = 0;
    std::string id;
    std::uint16_t port = 0;
};

class iot_link {
public:
    virtual ~iot_link() = default;

    // Greeted and configured (connect status net_send_ready): requests go out at once.
    virtual bool is_ready() const = 0;
    // 0, or the frame writer's failure (the request is then neither sent nor registered).
    virtual int get_id_online(_info_base_&& request) = 0;
    virtual int get_turn_server_addr(_info_turn_&& request) = 0;
    virtual int get_stun_server_addr(_info_stun_&& request) = 0;
    virtual void remove_session_base(std::uint32_t index) = 0;
    virtual void remove_session_turn(std::uint32_t index) = 0;
    virtual void remove_session_stun(std::uint32_t index) = 0;
    virtual void report_stun_log(iot_punch::PunchState&& state) = 0;
    virtual void report_turn_log(iot_turn::ReportLog&& log) = 0;
    // Milliseconds a relay attempt waits for the punched path, from the server's
    // configuration.
    virtual std::uint32_t punch_time_ms() const = 0;
    // `reason` is a caller_code (or kStopForNewServerList).
    virtual void stop(unsigned int reason) = 0;
};

class iot_link_factory {
public:
    virtual ~iot_link_factory() = default;

    // Makes the IoT session of one server-list entry on `io`, reporting to `region`:
    // log id `log_id`, server `host` on port 443 over TLS (the host checked and sent as
    // server name), list key `oem`, greeting with `sid`; starts it. Null when it could not
    // be made.
    virtual std::shared_ptr<iot_link> start_iot(io_service& io, const std::shared_ptr<session_iot_region>& region,
                                                std::string log_id, const std::string& host, const std::string& oem,
                                                std::uint32_t sid) = 0;
};

} // namespace vq_p2p
