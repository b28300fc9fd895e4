/*
 * Formats the local time for log lines; localtime_r fills a caller's struct, so threads share no
 * result.
 */
#include "v0/net/client_log.h"

#include <ctime>

namespace vq_p2p {

std::string clock_text()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::snprintf(text, sizeof(text), "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

} // namespace vq_p2p
