/*
 * Passes stream traffic on to stun_, the winning session, and sizes its receive buffer by the
 * number of streams. The channel and frame methods must be called on the context's thread and post
 * their work, so stun_ is looked at when the handler runs and not at the call; the handler holds a
 * reference to the manager until then. The stream count methods and get_win act at once.
 */
#include "v1/session/session_stun_mng.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cassert>
#include <fstream>
#include <random>

#include <boost/asio/error.hpp>
#include <fmt/format.h>

#include "v1/common/global_config.h"
#include "v1/common/json_util.h"
#include "v1/iot/session_iot_mng.h"
#include "v1/session/path_log.h"
#include "v1/session/path_router_call.h"
#include "v1/session/session_stun.h"
#include "vq_p2p_error_code.h"

namespace vq_p2p_v1 {

// ---- streams -------------------------------------------------------------------------

void session_stun_mng::start_business(const char* msg, const task_info& task, const char* extra)
{
    assert(context().running_in_this_thread());
    assert(msg != nullptr);
    write_log(spdlog::level::info, "[{}] <start_business>, msg:{}", msg ? msg : "");
    auto self = shared_as<session_stun_mng>();
    // The handler may run after the caller's strings are gone, so the texts and the task are
    // copied into it.
    std::string message = msg ? msg : "";
    std::string text = extra ? extra : "";
    context().post([self, message, task, text] {
        if (!self->running_)
            return;
        if (!self->stun_) {
            self->report_fail("<start_business>, but_stun_is_null");
            return;
        }
        // An empty extra is passed on as null, so null and "" mean the same to start_channel.
        if (self->stun_->start_channel(message.c_str(), task, text.empty() ? nullptr : text.c_str()) != 0)
            self->report_fail("<start_business>, but_start_channel_failed");
    });
}

void session_stun_mng::stop_channel(const char* msg, std::uint64_t conn_id)
{
    assert(context().running_in_this_thread());
    auto self = shared_as<session_stun_mng>();
    std::string message = msg ? msg : "";
    // Unlike the other posted calls this one does not test running_, so a channel can still be
    // closed after the manager stopped, as long as stun_ exists.
    context().post([self, message, conn_id] {
        if (self->stun_)
            self->stun_->stop_channel(message.c_str(), conn_id);
    });
}

void session_stun_mng::send_frame(buffer_queue&& frames, std::uint64_t conn_id)
{
    assert(context().running_in_this_thread());
    auto self = shared_as<session_stun_mng>();
    // A queue captured by value would be const inside this non-mutable lambda and could not be
    // moved out; through the shared_ptr it can.
    auto shared = std::make_shared<buffer_queue>(std::move(frames));
    context().post([self, shared, conn_id] {
        if (self->running_ && self->stun_)
            self->stun_->send_frame(std::move(*shared), conn_id);
    });
}

void session_stun_mng::stop_cache_msg(std::uint64_t conn_id)
{
    assert(context().running_in_this_thread());
    auto self = shared_as<session_stun_mng>();
    context().post([self, conn_id] {
        if (self->running_ && self->stun_)
            self->stun_->stop_cache_msg(conn_id);
    });
}

std::uint32_t session_stun_mng::get_max_stream_count() const
{
    return config_->max_stream_per_stun;
}

void session_stun_mng::set_stream_buffer(std::uint32_t id)
{
    // Multiplied in 64 bits and capped at the largest int: 1048576 bytes for 3000 streams make
    // 3145728000, which becomes 2147483647. A product of 0 leaves the socket as it is.
    const std::uint64_t size = std::uint64_t(config_->recv_buf_per_stream) * stream_ids_.size();
    const auto capped = static_cast<int>(std::min<std::uint64_t>(size, 0x7FFFFFFF));
    if (!stun_ || capped == 0)
        return;
    stun_->set_recv_buf_size(capped);
    // Read back for the log, because the system may grant a size other than the one asked for.
    const int got = stun_->recv_buf_size();
    write_log(spdlog::level::info, "[{}] <add_stream_count>, id:{}, count:{}, set:{}-get:{}", id, stream_ids_.size(),
              capped, got);
}

void session_stun_mng::add_stream_count(std::uint32_t id, const char* msg)
{
    assert(msg != nullptr);
    write_log(spdlog::level::info, "[{}] <add_stream_count>, id:{}, count:{}, msg:{}", id, stream_ids_.size() + 1,
              msg ? msg : "");
    // Inserted first, since set_stream_buffer multiplies by the size of stream_ids_.
    stream_ids_.insert(id);
    set_stream_buffer(id);
}

void session_stun_mng::del_stream_count(std::uint32_t id, const char* msg)
{
    assert(msg != nullptr);
    if (stream_ids_.count(id) == 0)
        return;
    write_log(spdlog::level::info, "[{}] <del_stream_count>, id:{}, count:{}, msg:{}", id, stream_ids_.size() - 1,
              msg ? msg : "");
    stream_ids_.erase(id);
    // The buffer is sized down for the streams that remain; when the last one leaves, it keeps its
    // size.
    if (!stream_ids_.empty())
        set_stream_buffer(id);
}

// The two ports are written only when there is a winner; on null the caller's values stay
// untouched.
std::shared_ptr<session_stun> session_stun_mng::get_win(std::uint16_t& local_port, std::uint16_t& peer_port) const
{
    if (!stun_)
        return nullptr;
    stun_->get_port(local_port, peer_port);
    return stun_;
}

} // namespace vq_p2p_v1
