/*
 * Sends each channel line to one place, the given sink or the log.
 */
#include "v1/ptcp/ptcp_log.h"

#include "v1/common/log.h"

namespace vq_ptcp {

void write_channel_line(const log_sink& sink, const std::string& line) {
    if (sink) {
        sink(line);
        return;
    }
    // Passed as an argument, so braces inside the line are not taken as format.
    vq_p2p_v1::log::instance().write(vq_p2p_v1::kModulePtcp, spdlog::level::info, "{}", line);
}

} // namespace vq_ptcp
