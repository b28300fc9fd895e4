#include "v0/lan/local_tcp_session_lan.h"

#include "v0/common/io_service_pool.h"
#include "v0/common/traced_post.h"
#include "v0/lan/client_manager_lan.h"
#include "v0/session/caller_code.h"
#include "v0/session/local_app_bytes.h"

namespace vq_p2p {

template <class... Args>
void local_tcp_session_lan::log(spdlog::level::level_enum level, fmt::format_string<Args...> format,
                                Args&&... args) const
{
    log_object(level, this, id_, type_, format, std::forward<Args>(args)...);
}

local_tcp_session_lan::local_tcp_session_lan(const std::string& id, const std::vector<_ip_addr_info_>& addresses)
    : tcp_client(io_service_pool::instance().get_io_service()), addresses_(addresses)
{
    id_ = id;
    type_ = "loc_lan ";
    no_read_timeout_ = true;
    log(spdlog::level::info, "<local_tcp_session_lan> create");
}

local_tcp_session_lan::~local_tcp_session_lan()
{
    log(spdlog::level::info, "<local_tcp_session_lan> destroy");
}

int local_tcp_session_lan::packer(buffer&)
{
    return 0;
}

int local_tcp_session_lan::packer_heart_beat(buffer&)
{
    return 0;
}

void local_tcp_session_lan::sub_clear_all()
{
    stopped_manager_ = false;
    // Nothing read from this connection may reach a later one.
    pending_.clear();
}

int local_tcp_session_lan::forward()
{
    if (pending_.empty() || !manager_ || status() != net_send_ready)
        return 0;
    return manager_->send_from_outside(pending_);
}

int local_tcp_session_lan::unpacker(buffer& buf)
{
    std::optional<buffer> data;
    int result = 0;
    if (!take_local_app_bytes(buf, head_checked_, data, result,
                              [this](const std::string& text) { log(spdlog::level::info, "dbg_msg:{}", text); }))
        return result;
    if (data) {
        pending_.push_back(std::move(*data));
    }
    return forward();
}

int local_tcp_session_lan::handle_connect_status(connect_status status)
{
    switch (status) {
    case net_accepted:
    case net_connected: {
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
    case net_uninitialized:
    case net_resolveing:
    case net_connecting:
    case net_handshaking:
    case net_send_ready:
        return 0;
    default:
        if (!stopped_manager_ && manager_) {
            stopped_manager_ = true;
            manager_->stop(CALL_BY_LOCAL_ERROR);
        }
        return 0;
    }
}

void local_tcp_session_lan::trigger_send_local_session_frame_data()
{
    post_traced(io_service_, "trigger_send_local_session_frame_data", __LINE__, shared_from_this(), [this] {
        // A device link that becomes ready after the application left finds nothing to do.
        if (stopped_ || !socket_.is_open())
            return;
        process_connect_status(net_send_ready);
        if (forward() != 0)
            tcp_client::safe_call_stop("<trigger_send_local_session_frame_data> send_from_outside failed <safe_call_stop>");
    });
}

} // namespace vq_p2p
