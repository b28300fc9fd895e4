// The first step of every local session's unpacker (punched path, relay, LAN): the
// opening check of what the application wrote, then the bytes to forward out of the
// receive buffer.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "v0/common/buffer.h"
#include "v0/session/opening_bytes.h"
#include "v0/session/take_unread_bytes.h"
#include "vq_p2p_error_code.h"

namespace vq_p2p {

// False when the unpacker must return `result` now: 0 to wait for more bytes, the error
// that ends the connection (a control head too long, a failed copy). Else true, with
// `data` holding the bytes to forward when there are any. The opening's text, when it has
// one, goes to `log_text` before any byte is taken.
template <class LogText>
bool take_local_app_bytes(buffer& in, bool& checked, std::optional<buffer>& data, int& result, LogText&& log_text)
{
    std::string text;
    const opening_check::verdict verdict = apply_opening_check(in, checked, text);
    if (verdict == opening_check::wait) {
        result = 0;
        return false;
    }
    if (verdict == opening_check::close) {
        result = vq_p2p_head_size_too_big;
        return false;
    }
    if (!text.empty())
        log_text(text);
    if (in.empty())
        return true;
    buffer taken;
    const int ret = take_unread_bytes(in, taken);
    if (ret != vq_p2p_success) {
        result = ret;
        return false;
    }
    data = std::move(taken);
    return true;
}

} // namespace vq_p2p
