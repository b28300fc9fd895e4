#include "v1/ptcp/ptcp_log.h"

#include <time.h>

#include <cstdio>

#include "v1/common/log.h"

namespace vq_ptcp {

std::string channel_line(const char* func, int line, const std::string& body) {
    const time_t t = ::time(nullptr);
    struct tm lt {};
    ::localtime_r(&t, &lt);
    char head[96];
    std::snprintf(head, sizeof head, "[%d/%d %d:%d:%d]<PTCP>[%s:%d]", lt.tm_mon + 1, lt.tm_mday, lt.tm_hour,
                  lt.tm_min, lt.tm_sec, func, line);
    return head + body;
}

void write_channel_line(const log_sink& sink, const std::string& line) {
    if (sink) {
        sink(line);
        return;
    }
    vq_p2p_v1::log::instance().write(vq_p2p_v1::kModulePtcp, spdlog::level::info, "{}", line);
}

} // namespace vq_ptcp
