/*
 * Shortens an address for a log line by cutting out everything between its outermost separators.
 */
#include "v1/common/log_mask.h"

namespace vq_p2p_v1 {

std::string masked_endpoint(const std::string& address, unsigned port)
{
    const char separator = address.find('.') != std::string::npos ? '.' : ':';
    const std::size_t first = address.find(separator);
    const std::size_t last = address.rfind(separator);
    std::string text = "null";
    if (first != std::string::npos && first < last)
        text = address.substr(0, first) + "***" + address.substr(last + 1);
    return text + "_" + std::to_string(port);
}

} // namespace vq_p2p_v1
