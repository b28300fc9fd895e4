/*
 * Applies the time-out limits and extracts the caller's note.
 */
#include "vq_http/client_info.h"

namespace vq {

int effective_timeout(int seconds, int default_seconds)
{
    if (seconds == 0)
        return default_seconds;
    if (seconds < 1)
        return 1;
    // So 7200 becomes 3599, and -5 became 1 above.
    return seconds > 3599 ? 3599 : seconds;
}

std::string dbg_msg_string(const client_info& info)
{
    std::size_t len = 0;
    // Stops at 255 characters even without a NUL.
    while (len + 1 < sizeof info.dbg_msg && info.dbg_msg[len] != '\0')
        ++len;
    return std::string(info.dbg_msg, len);
}

} // namespace vq
