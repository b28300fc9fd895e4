/*
 * Sends each finished line to one place only, the given sink or the shared log.
 */
#include "v0/ptcp/ptcp_log.h"

#include "v0/common/net_log.h"

namespace vq_ptcp_v0 {

void write_line(const vq_ptcp::log_sink& sink, const std::string& line) {
    if (sink) {
        sink(line);
        return;
    }
    // The line is passed as an argument, so braces inside it are not read as format fields.
    vq_p2p::net_log::instance().log(kPtcpModule, spdlog::level::info, "{}", line);
}

} // namespace vq_ptcp_v0
