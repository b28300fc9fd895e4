#include "ptcp_core/log_sink.h"

namespace vq_ptcp {

namespace {
log_sink& default_sink_slot() {
    static log_sink sink;
    return sink;
}
} // namespace

// Set once at start-up, before any engine runs.
void set_default_log_sink(log_sink sink) { default_sink_slot() = std::move(sink); }
const log_sink& default_log_sink() { return default_sink_slot(); }

} // namespace vq_ptcp
