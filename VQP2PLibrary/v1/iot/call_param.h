// A call to an IoT router (a punch or relay request, a log, a result) and the frame it
// travels in:
//   u16 0, u16 head length H, u32 body length B (little-endian), H bytes of JSON head,
//   B bytes of body.
// The head holds "act", "msg", "via" ([sequence], only when the sequence is not 0) and
// "did" (only when not empty), in the library's JSON text form. H is 16 bits wide: a head
// of 65,536 bytes or more cannot be sent, and such a call fails with -13.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "v1/common/buffer.h"

namespace vq_p2p_v1 {

class client_base;

inline constexpr std::size_t kRouterFrameHeadSize = 8;
inline constexpr std::size_t kRouterHeadLimit = 0xFFFF;
inline constexpr std::uint64_t kRouterFrameLimit = 0xFFFFFF;

// The reply (or the failure before sending) handed to a call's callback; the texts are
// valid only during the callback.
struct sess_callback_info {
    const char* head = nullptr;
    std::uint32_t head_length = 0;
    const char* body = nullptr;
    std::uint32_t body_length = 0;
    const char* error = nullptr;
    std::weak_ptr<client_base> owner;
    std::uint32_t seq = 0;
};

struct call_param {
    std::uint32_t seq = 0;
    std::string act;
    std::string msg;
    std::string body;
    std::string did;
    std::function<void(const sess_callback_info&)> callback;
    std::weak_ptr<client_base> owner;

    // The JSON head text.
    std::string head_text() const;
    // 0, or -13 when the head does not fit its 16-bit length.
    int check() const;
    // The whole frame, labelled "seq_<n>"; an empty buffer (still labelled) when check()
    // fails or memory runs out.
    buffer init_buffer() const;
    // Calls the callback, when there is one, with a failure record: no head or body, the
    // text of `code`, the owner and the sequence.
    void fail(int code) const;
};

} // namespace vq_p2p_v1
