/*
 * Formatting and timing helpers without state of their own; the address masking is delegated to
 * masked_endpoint.
 */
#include "v1/session/path_log.h"

#include <fmt/format.h>

#include "v1/common/log_mask.h"

namespace vq_p2p_v1 {

std::string turn_log_ip(const std::string& ip, std::uint16_t port)
{
    return masked_endpoint(ip, port);
}

std::string mask_log_value(const std::string& value)
{
    if (value.empty())
        return value;
    // "abcdef" gives "ab***(6)"; a value of one or two characters appears whole.
    return value.substr(0, 2) + "***(" + std::to_string(value.size()) + ")";
}

std::string pointer_text(const void* p)
{
    return fmt::format("{}", p);
}

std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point since)
{
    const auto d = std::chrono::steady_clock::now() - since;
    // Tested before the unsigned cast, which would turn a negative span into a huge one.
    if (d.count() < 0)
        return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

} // namespace vq_p2p_v1
