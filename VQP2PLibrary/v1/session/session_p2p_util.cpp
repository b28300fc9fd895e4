/*
 * Links a path with one local connection and builds the small control frames the path sends for
 * it. Until init_util binds a connection, input_frame fails and steal_first_cached_msg returns an
 * empty queue. Calling clear drops the connection but keeps the identifiers, so the frame builders
 * still work afterwards.
 */
#include "v1/session/session_p2p_util.h"

#include "v1/common/json_util.h"
#include "v1/common/log.h"
#include "v1/common/v1_frame.h"
#include "vq_p2p_error_code.h"

namespace vq_p2p_v1 {

namespace {

constexpr std::uint16_t kProtocolRemotePort = 128;

buffer json_frame(std::uint8_t type, const Json::Value& body)
{
    buffer out;
    append_frame(out, type, write_json(body));
    return out;
}

} // namespace

int session_p2p_util::init_util(const task_info& task, const std::string& name, const char* uuid)
{
    name_ = name;
    client_ = task.client;
    conn_id_ = task.conn_id;
    ptcp_id_ = task.ptcp_id;
    // A null uuid leaves the one from an earlier call in place.
    if (uuid)
        uuid_ = uuid;
    return vq_p2p_success;
}

int session_p2p_util::build_frame(buffer_queue&)
{
    return vq_p2p_success;
}

int session_p2p_util::input_frame(const unsigned char* frame, std::size_t size)
{
    if (!client_ || !frame || size < kFrameHeadSize)
        return vq_p2p_fail;
    const std::uint32_t length = read_u32le(frame + 1);
    // Subtracting on the size side avoids an overflow of head plus length, and the check above
    // keeps it from wrapping. With a 5-byte head and 10 bytes in view, a length of 5 passes and 6
    // is refused; bytes after the frame are allowed.
    if (length == 0 || length > size - kFrameHeadSize)
        return vq_p2p_fail;
    buffer payload;
    if (payload.append(frame + kFrameHeadSize, length) != vq_p2p_success)
        return vq_p2p_fail;
    client_->send_in_loop(std::move(payload));
    return vq_p2p_success;
}

void session_p2p_util::clear()
{
    client_.reset();
}

buffer_queue session_p2p_util::steal_first_cached_msg(std::string& text)
{
    if (!client_) {
        log::instance().write(kModuleP2p, spdlog::level::err, "[{}] <steal_first_cached_msg>, but_local_client_is_null",
                              name_);
        return {};
    }
    return client_->steal_first_cached_msg(text);
}

buffer session_p2p_util::build_protocol(std::uint16_t protocol, bool relay, std::uint32_t remote_port) const
{
    std::uint16_t value = protocol;
    // The range makes the cast to 16 bits lossless; 0 and 65535 leave the protocol at 128.
    if (protocol == kProtocolRemotePort && remote_port >= 1 && remote_port <= 65534) {
        log::instance().write(kModuleP2p, spdlog::level::warn, "[{}] <65000>, change protocol to remote_port:{}", name_,
                              remote_port);
        value = static_cast<std::uint16_t>(remote_port);
    }
    buffer out;
    // If no room can be reserved, the caller gets an empty buffer and not part of a frame.
    if (out.ensure_writeable_bytes(kFrameHeadSize + 2) != vq_p2p_success)
        return out;
    append_u8(out, relay ? kFrameProtocolSelectRelay : kFrameProtocolSelectPunch);
    append_u32le(out, 2);
    append_u16le(out, value);
    return out;
}

buffer session_p2p_util::build_turn_end_req(std::uint32_t conv, const std::string& uuid)
{
    Json::Value body(Json::objectValue);
    body["uuid"] = uuid;
    body["conv"] = Json::UInt(conv);
    return json_frame(kFrameRelayEndRequest, body);
}

buffer session_p2p_util::build_stun_change_req() const
{
    Json::Value body(Json::objectValue);
    body["uuid"] = uuid_;
    return json_frame(kFramePunchChangeRequest, body);
}

} // namespace vq_p2p_v1
