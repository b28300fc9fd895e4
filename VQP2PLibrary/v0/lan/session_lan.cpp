/*
 * Links one direct device connection to one local session. When the connection is up, packer posts
 * a ready report, which handle_connect_status passes to the manager and, if accepted, to the local
 * session. From then on unpacker forwards received bytes there, and a later failure stops that
 * session too.
 */
#include "v0/lan/session_lan.h"

#include "v0/common/traced_post.h"
#include "v0/lan/client_manager_lan.h"
#include "v0/session/local_session_link.h"

namespace vq_p2p {

session_lan::session_lan(const std::string& id, io_service& service,
                         const std::shared_ptr<client_manager_lan>& manager,
                         const std::weak_ptr<local_session_link>& local)
    : tcp_client(service), manager_(manager), local_(local)
{
    id_ = id;
    type_ = "lan_cli ";
    log(spdlog::level::info, "<session_lan> create");
}

session_lan::~session_lan()
{
    log(spdlog::level::info, "<session_lan> destroy");
}

int session_lan::packer(buffer&)
{
    // The report is posted, so it runs after the current handler; holding self keeps the session
    // alive until then. The buffer stays empty, so no first message is sent.
    auto self = std::static_pointer_cast<session_lan>(shared_from_this());
    post_traced(io_service_, "packer", __LINE__, self, [this] {
        // A connection that ended in the meantime does not report itself ready.
        if (stopped_ || !socket_.is_open())
            return;
        process_connect_status(net_send_ready);
    });
    return 0;
}

int session_lan::packer_heart_beat(buffer&)
{
    return 0;
}

void session_lan::sub_clear_all()
{
    recv_logged_ = false;
}

int session_lan::unpacker(buffer& buf)
{
    if (!recv_logged_) {
        recv_logged_ = true;
        log(spdlog::level::info, "recv data");
    }
    buffer data;
    const std::uint64_t unread = buf.readable_bytes();
    // With a capacity of 131072, 32768 unread bytes or more move without a copy; fewer are copied,
    // so a small read does not pass on a large block.
    if (unread * 4 >= buf.capacity()) {
        // Large enough: the storage itself goes on, the next read takes a new block.
        data.take_over(buf);
    } else {
        if (data.append(buf.read_begin(), unread) != vq_p2p_success)
            return vq_p2p_alloc_error;
        buf.update_read_index(unread);
    }
    auto local = local_.lock();
    if (!local)
        return vq_p2p_fail;
    return local->send_from_outside(std::move(data));
}

int session_lan::handle_connect_status(connect_status status)
{
    const bool ready = status == net_send_ready;
    if (ready) {
        if (ready_reported_)
            return 0;
        ready_reported_ = true;
    } else if (status == net_unknown || status >= net_closed) {
        // A receive error (17) is followed by net_closed (8) when the stop finishes; the flag lets
        // only the first through.
        if (failure_reported_)
            return 0;
        failure_reported_ = true;
    } else {
        return 0;
    }
    if (auto manager = manager_.lock()) {
        // Dropped before the call, so the manager hears from this session once; a failure after
        // ready goes to the local session alone.
        manager_.reset();
        const int answer =
            manager->connect_notify(ready, std::static_pointer_cast<session_lan>(shared_from_this()));
        if (answer != 0) {
            // A refused session (a loser, an early failure, a stopped manager) never
            // reaches the local session, also not with the close that follows.
            local_.reset();
            return answer;
        }
    }
    if (auto local = local_.lock()) {
        if (ready) {
            local->trigger_send_local_session_frame_data();
        } else {
            local->safe_call_stop("session_lan <handle_connect_status> err <safe_call_stop>");
            local_.reset();
        }
    }
    return 0;
}

} // namespace vq_p2p
