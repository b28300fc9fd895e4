/*
 * Holds the process-wide sink in one function-local static and builds the timestamped head of log
 * lines.
 */
#include "core/ptcp/log_sink.h"

#include <time.h>

#include <cstdio>

namespace vq_ptcp {

namespace {
log_sink& default_sink_slot() {
    // Built on first use, empty until set.
    static log_sink sink;
    return sink;
}
} // namespace

// Set once at start-up, before any engine runs.
void set_default_log_sink(log_sink sink) { default_sink_slot() = std::move(sink); }
const log_sink& default_log_sink() { return default_sink_slot(); }

std::string channel_line(const char* func, int line, const std::string& body) {
    const time_t t = ::time(nullptr);
    struct tm lt {};
    ::localtime_r(&t, &lt);
    char head[96];
    // Numbers are unpadded: 5 March 09:07:02 gives [3/5 9:7:2]. A head over 95 characters is cut;
    // the body stays whole.
    std::snprintf(head, sizeof head, "[%d/%d %d:%d:%d]<PTCP>[%s:%d]", lt.tm_mon + 1, lt.tm_mday, lt.tm_hour,
                  lt.tm_min, lt.tm_sec, func, line);
    return head + body;
}

} // namespace vq_ptcp
