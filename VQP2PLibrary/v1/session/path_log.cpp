#include "v1/session/path_log.h"

namespace vq_p2p_v1 {

std::string turn_log_ip(const std::string& ip, std::uint16_t port)
{
    char separator = '.';
    std::size_t first = ip.find(separator);
    if (first == std::string::npos) {
        separator = ':';
        first = ip.find(separator);
    }
    const std::size_t last = first == std::string::npos ? std::string::npos : ip.rfind(separator);
    std::string text;
    if (first == std::string::npos || first >= last)
        text = "null";
    else
        text = ip.substr(0, first) + "***" + ip.substr(last + 1);
    return text + "_" + std::to_string(port);
}

std::string mask_log_value(const std::string& value)
{
    if (value.empty())
        return value;
    return value.substr(0, 2) + "***(" + std::to_string(value.size()) + ")";
}

std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point since)
{
    const auto d = std::chrono::steady_clock::now() - since;
    if (d.count() < 0)
        return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

} // namespace vq_p2p_v1
