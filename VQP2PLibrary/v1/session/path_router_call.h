// The rendezvous call both path managers make: one request to the IoT router for the
// device, its reply handed back on the manager's thread, and the checks every reply head
// must pass before its body is read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "v1/iot/call_param.h"

namespace vq_p2p_v1 {

class client_base;

// Sends request `path` with `body` for `did`; `on_reply` runs for the reply (on the
// rendezvous manager's thread) while `owner` lives. The call's sequence number, 0 when it
// could not be made.
std::uint32_t call_router(const char* path, std::string body, const std::string& did,
                          const std::weak_ptr<client_base>& owner,
                          std::function<void(const sess_callback_info&)> on_reply);

// Withdraws the call `operate_id` (when there is one) and clears it.
void cancel_router_call(const std::string& did, std::uint32_t& operate_id);

// A reply copied out of its callback, to be handled on the manager's thread: `error` is
// the failure to report when it came without a head.
struct router_reply {
    std::string error;
    std::string head;
    std::string body;
    std::uint32_t seq = 0;
};
router_reply copy_router_reply(const sess_callback_info& info);

// The head checks of a reply to call `operate_id`: a head that is a JSON object, "ret"
// "ok", the call's own sequence number and a body. The failure message, or empty.
std::string check_router_reply_head(const std::string& head_text, std::size_t body_size, std::uint32_t seq,
                                    std::uint32_t operate_id);

} // namespace vq_p2p_v1
