#pragma once
// Lines of the second generation's pseudo-TCP channels and where they go.

#include <string>

#include "core/ptcp/log_sink.h"

namespace vq_ptcp {

// Writes a channel line to `sink` when set, else to the second generation's log at the
// info level under "sdk-ptcp".
void write_channel_line(const log_sink& sink, const std::string& line);

} // namespace vq_ptcp
