// What the HTTP client's log lines share: the targets whose routine lines stay quiet.
#pragma once

#include <string>

namespace vq {

// The event-check and AI-alarm polls: their start and 200 lines are not written (their
// failures are).
bool quiet_target(const std::string& target);

} // namespace vq
