// The punched path of one port mapping: owns the one punching session of a device, binds
// its UDP socket when started, asks the IoT server for the punch data naming that port,
// hands the punch reply (the first only) and later candidate replies to the punching
// session, and forwards the channel operations of the mapping's local sessions to it.
// The manager keeps no timer and makes no retry; the punching session reports the
// punch's success or failure to the top-level session.
//
// Beyond the plain rules: a socket that cannot be bound, or a punch request refused at
// once (an invalid device id), stops the punching session before any punch, so that the
// top-level session hears once that this punch failed (map_notify(-1, CALL_BY_STUN))
// instead of waiting for a punch that never comes.
//
// Every public operation may be called from any thread and posts one task to the
// manager's io thread (the punching session's too); the running flag alone is shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "v0/common/buffer.h"
#include "v0/common/io_service.h"
#include "v0/net/client_log.h"
#include "v0/server/iot_link.h"

namespace vq_p2p {

class client_manager_iot;
class local_tcp_session_stun;
class p2p_session_base;
class session_stun;

class client_manager_stun : public iot_punch_requester, public std::enable_shared_from_this<client_manager_stun> {
public:
    client_manager_stun(const std::string& device_id, std::shared_ptr<client_manager_iot> iot_manager,
                        const std::string& protocol, const std::shared_ptr<p2p_session_base>& session);
    ~client_manager_stun();
    client_manager_stun(const client_manager_stun&) = delete;
    client_manager_stun& operator=(const client_manager_stun&) = delete;

    void start();
    // `reason` is a caller_code (logged by name, passed on unchanged).
    void stop(unsigned int reason);

    // iot_punch_requester (no running check: a reply after the stop finds no session).
    std::uint32_t iot_index() const override { return manager_number_; }
    void handle_iot_response(iot_punch::PunchRep&& reply) override;
    void handle_iot_response(iot_punch::CandRep&& candidates) override;

    // Channel operations of the local sessions: 0 queued, -1 not running (the caller keeps
    // its session pointer, or its queue as it was). The send empties the caller's queue;
    // the close's first number is the local session's stop reason and is not used.
    int channel_connect_from_outside(std::shared_ptr<local_tcp_session_stun>&& local);
    int channel_send_from_outside(std::deque<buffer>& queue, std::uint32_t conv);
    int channel_close_from_outside(unsigned int reason, std::uint32_t conv);

    bool running() const { return is_running_.load(); }
    io_service& service() { return io_service_; }
    // Io thread (tests read them there).
    std::shared_ptr<session_stun> punch_session() const { return session_; }
    bool punch_reply_set() const { return had_recv_punch_rep_; }

    // The local endpoint the punching socket binds (any address, a port of the system's
    // choosing); set before start.
    boost::asio::ip::udp::endpoint bind_endpoint{boost::asio::ip::address_v4::any(), 0};

private:
    void start_in_loop();
    void punch_failed(unsigned int reason);
    template <class Body>
    void post(const char* name, int line, Body&& body);
    template <class... Args>
    void log(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args) const;

    const std::uint32_t manager_number_;
    std::weak_ptr<p2p_session_base> p2p_session_;
    std::shared_ptr<client_manager_iot> iot_manager_;
    io_service& io_service_;
    std::atomic<bool> is_running_{false};
    const std::string type_ = "mng_stun";
    std::string device_id_;
    std::string protocol_;
    std::shared_ptr<session_stun> session_;
    bool had_recv_punch_rep_ = false;
};

} // namespace vq_p2p
