#pragma once
// Where the first generation's pseudo-TCP lines go: to the sink the owner set (tests read
// the lines), else to the first generation's log under the module "ptcp0".

#include <string>

#include "core/ptcp/log_sink.h"

namespace vq_ptcp_v0 {

inline constexpr const char* kPtcpModule = "ptcp0";

void write_line(const vq_ptcp::log_sink& sink, const std::string& line);

} // namespace vq_ptcp_v0
