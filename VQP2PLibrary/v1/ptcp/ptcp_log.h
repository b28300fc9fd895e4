#pragma once
// Where the pseudo-TCP engines' log lines go. An engine writes to its own sink when one is
// set (tests read the lines), else to the process-wide sink, else nowhere.

#include <functional>
#include <string>

namespace vq_ptcp {

using log_sink = std::function<void(const std::string& line)>;

void set_default_log_sink(log_sink sink);
const log_sink& default_log_sink();

// A line of the channels: "[MM/DD hh:mm:ss]<PTCP>[function:line]" and the body.
std::string channel_line(const char* func, int line, const std::string& body);
// Writes a channel line to `sink` when set, else to the second generation's log at the
// info level under "sdk-ptcp".
void write_channel_line(const log_sink& sink, const std::string& line);

} // namespace vq_ptcp
