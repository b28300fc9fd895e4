/*
 * Turns a router call into its wire frame and hands failures to its callback. The head text is
 * built anew for each use, so the size check and the frame each reflect the fields as they stand
 * at that moment.
 */
#include "v1/iot/call_param.h"

#include <fmt/format.h>

#include "v1/common/json_util.h"
#include "v1/common/v1_frame.h"
#include "vq_p2p_agent.h"
#include "vq_p2p_error_code.h"

namespace vq_p2p_v1 {

std::string call_param::head_text() const
{
    Json::Value head(Json::objectValue);
    head["act"] = act;
    head["msg"] = msg;
    if (seq != 0) {
        Json::Value via(Json::arrayValue);
        via.append(Json::UInt(seq));
        head["via"] = via;
    }
    if (!did.empty())
        head["did"] = did;
    return write_json(head);
}

int call_param::check() const
{
    return head_text().size() > kRouterHeadLimit ? vq_p2p_head_size_too_big : vq_p2p_success;
}

buffer call_param::init_buffer() const
{
    buffer out;
    out.set_desc(fmt::format("seq_{}", seq));
    const std::string head = head_text();
    // Both sizes must fit their length fields; otherwise the casts below would cut them and a
    // receiver would misplace the body.
    if (head.size() > kRouterHeadLimit || body.size() > 0xFFFFFFFFu)
        return out;
    // Space is reserved in one go, so a failure here returns before any part of the frame is
    // written.
    if (out.ensure_writeable_bytes(kRouterFrameHeadSize + head.size() + body.size()) != vq_p2p_success)
        return out;
    append_u16le(out, 0);
    append_u16le(out, static_cast<std::uint16_t>(head.size()));
    append_u32le(out, static_cast<std::uint32_t>(body.size()));
    out.append(head.data(), head.size());
    out.append(body.data(), body.size());
    return out;
}

void call_param::fail(int code) const
{
    if (!callback)
        return;
    sess_callback_info info;
    info.error = vq_p2p_agent_error_code_message(code);
    info.owner = owner;
    info.seq = seq;
    callback(info);
}

} // namespace vq_p2p_v1
