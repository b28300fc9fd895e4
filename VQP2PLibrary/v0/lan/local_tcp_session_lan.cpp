/*
 * Queues what an application writes on one local connection and offers the queue to a LAN manager
 * made for that connection. Coming up creates the manager, gives it the addresses and starts it;
 * writes collect until the status is net_send_ready. When the connection ends the manager is
 * stopped once, and clearing resets that mark and the queue.
 */
#include "v0/lan/local_tcp_session_lan.h"

#include "v0/lan/client_manager_lan.h"
#include "v0/session/caller_code.h"

namespace vq_p2p {

local_tcp_session_lan::local_tcp_session_lan(const std::string& id, const std::vector<_ip_addr_info_>& addresses)
    : local_tcp_session(id, "loc_lan "), addresses_(addresses)
{
    log(spdlog::level::info, "<local_tcp_session_lan> create");
}

local_tcp_session_lan::~local_tcp_session_lan()
{
    log(spdlog::level::info, "<local_tcp_session_lan> destroy");
}

void local_tcp_session_lan::sub_clear_all()
{
    stopped_manager_ = false;
    // Nothing read from this connection may reach a later one.
    pending_.clear();
}

int local_tcp_session_lan::hand_over()
{
    if (pending_.empty() || !manager_ || status() != net_send_ready)
        return 0;
    return manager_->send_from_outside(pending_);
}

int local_tcp_session_lan::take_app_bytes(std::optional<buffer>&& data)
{
    // A call without data only tries again to hand over what already waits.
    if (data) {
        pending_.push_back(std::move(*data));
    }
    return hand_over();
}

int local_tcp_session_lan::on_connection_up()
{
    if (addresses_.empty()) {
        log(spdlog::level::err, "multicast_ip_info empty");
        tcp_client::safe_call_stop("multicast_ip_info empty <safe_call_stop>");
        return 0;
    }
    auto self = std::static_pointer_cast<local_tcp_session_lan>(shared_from_this());
    manager_ = std::make_shared<client_manager_lan>(id_, std::static_pointer_cast<local_session_link>(self));
    if (!manager_) {
        log(spdlog::level::err, "<client_manager_lan> make_shared err");
        tcp_client::safe_call_stop("<client_manager_lan> make_shared err <safe_call_stop>");
        return 0;
    }
    manager_->set_ip_and_port(addresses_);
    if (start_manager)
        start_manager(*manager_);
    else
        manager_->start();
    return 0;
}

void local_tcp_session_lan::on_connection_ended()
{
    if (!stopped_manager_ && manager_) {
        // Set before stop() so that a call coming back here from it does not stop the manager
        // twice.
        stopped_manager_ = true;
        manager_->stop(CALL_BY_LOCAL_ERROR);
    }
}

} // namespace vq_p2p
