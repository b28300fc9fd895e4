// Log lines of the first generation's socket clients and servers: every line begins
// "[this:<object> id:<id> type:<tag> <hh:mm:ss>] " under the module "v0   ".
#pragma once

#include <string>
#include <utility>

#include <fmt/format.h>

#include "v0/common/net_log.h"

namespace vq_p2p {

// Local time of day as "%02d:%02d:%02d".
std::string clock_text();

template <class... Args>
void log_object(spdlog::level::level_enum level, const void* object, const std::string& id, const std::string& type,
                fmt::format_string<Args...> format, Args&&... args)
{
    const net_log& log = net_log::instance();
    const auto logger = log.logger();
    if (!logger || !logger->should_log(level))
        return;
    std::string text;
    try {
        text = fmt::format(format, std::forward<Args>(args)...);
    } catch (const std::exception& e) {
        text = e.what();
    }
    log.log(kV0Module, level, "[this:{} id:{} type:{} {}] {}", object, id, type, clock_text(), text);
}

} // namespace vq_p2p
