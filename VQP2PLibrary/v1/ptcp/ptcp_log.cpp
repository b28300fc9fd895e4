#include "v1/ptcp/ptcp_log.h"

namespace vq_ptcp {

namespace {
log_sink& sink_slot() {
    static log_sink sink;
    return sink;
}
} // namespace

// Set once at start-up, before any engine runs.
void set_default_log_sink(log_sink sink) { sink_slot() = std::move(sink); }
const log_sink& default_log_sink() { return sink_slot(); }

} // namespace vq_ptcp
