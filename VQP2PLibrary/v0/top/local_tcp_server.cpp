/*
 * Listens for application connections and wraps each in the session type of the path chosen at
 * construction. The owner sets address and remote port, then starts the listener; the base class
 * gets its connection objects from create_client and passes status changes to
 * handle_connect_status. The first final status reaches the owning session through report, which
 * then drops its weak pointer to it.
 */
#include "v0/top/local_tcp_server.h"

#include "v0/lan/local_tcp_session_lan.h"
#include "v0/net/connect_status.h"
#include "v0/punch/local_tcp_session_stun.h"
#include "v0/session/caller_code.h"
#include "v0/session/p2p_session_base.h"
#include "v0/turn/local_tcp_session_turn.h"

namespace vq_p2p {

local_tcp_server::local_tcp_server(const std::string& id, const std::shared_ptr<client_manager_iot>& iot,
                                   const std::shared_ptr<p2p_session_base>& session, unsigned int mode,
                                   const std::shared_ptr<client_manager_stun>& stun,
                                   std::vector<_ip_addr_info_>&& addresses)
    : mode_(mode), iot_(iot), stun_(stun), session_(session), addresses_(std::move(addresses))
{
    id_ = id;
    type_ = "server  ";
    max_clients = kMaxLocalConnections;
    // Created here because the setters in the header dereference it, and they may run before the
    // listener starts.
    client_budget_ = std::make_shared<mapping_budget>();
    log_object(spdlog::level::info, this, id_, type_, "<local_tcp_server> create");
}

local_tcp_server::~local_tcp_server()
{
    log_object(spdlog::level::info, this, id_, type_, "<local_tcp_server> destroy");
}

void local_tcp_server::set_remote_port(const std::string& name)
{
    // Read by create_client on the io thread; the session sets it from that thread too.
    remote_port_ = name;
    log_object(spdlog::level::info, this, id_, type_, "<set_remote_port> {}", name);
}

void local_tcp_server::stop(unsigned int origin)
{
    log_object(spdlog::level::info, this, id_, type_, "<local_tcp_server> stop {}", caller_code_name(origin));
    tcp_server::stop();
}

std::shared_ptr<tcp_client> local_tcp_server::create_client()
{
    std::shared_ptr<tcp_client> client;
    switch (mode_) {
    case CALL_BY_LAN:
        client = std::make_shared<local_tcp_session_lan>(id_, addresses_);
        break;
    case CALL_BY_STUN:
        client = std::make_shared<local_tcp_session_stun>(id_, stun_);
        break;
    case CALL_BY_TURN:
        client = std::make_shared<local_tcp_session_turn>(id_, iot_, remote_port_);
        // One queue serves all relay sessions of this server, so their relay requests share a
        // single rate.
        std::static_pointer_cast<local_tcp_session_turn>(client)->relay_calls = relay_calls_;
        break;
    default:
        break;
    }
    // The cast is valid only while each type made above derives from local_tcp_session; a new path
    // type must do so too.
    if (client)
        std::static_pointer_cast<local_tcp_session>(client)->opening_limit = opening_limit;
    if (client && on_client_made)
        on_client_made(client);
    return client;
}

int local_tcp_server::handle_connect_status(connect_status status)
{
    switch (connect_stage_of(status)) {
    case connect_stage::up:
        report(vq_p2p_success);
        break;
    case connect_stage::ended:
        report(vq_p2p_local_server_start_failed);
        break;
    // Intermediate stages are not reported, since the owner waits for a final answer.
    case connect_stage::setting_up:
    case connect_stage::path_ready:
        break;
    }
    return 0;
}

void local_tcp_server::report(int code)
{
    const auto session = session_.lock();
    if (!session) {
        log_object(spdlog::level::trace, this, id_, type_, "p2p_session.lock() empty");
        return;
    }
    session->local_server_notify(static_cast<vq_p2p_error_code>(code), CALL_BY_SERVER);
    // Makes the report a one-time event: if up is followed later by ended, the second call finds
    // the pointer empty and the owner keeps its success.
    session_.reset();
    log_object(spdlog::level::info, this, id_, type_, "notify local_server_var to p2p_session");
}

} // namespace vq_p2p
