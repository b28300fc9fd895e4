#pragma once
// Where the pseudo-TCP engines' log lines go. An engine writes to its own sink when one is
// set (tests read the lines), else to the process-wide sink, else nowhere.

#include <functional>
#include <string>

namespace vq_ptcp {

using log_sink = std::function<void(const std::string& line)>;

void set_default_log_sink(log_sink sink);
const log_sink& default_log_sink();

// A line of the channels of either generation: "[MM/DD hh:mm:ss]<PTCP>[function:line]"
// and the body.
std::string channel_line(const char* func, int line, const std::string& body);

} // namespace vq_ptcp
