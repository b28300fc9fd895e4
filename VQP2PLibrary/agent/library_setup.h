// Set-up and tear-down of the whole library: the logs, the watchdog, both generations' io
// threads, the first generation's session holder, the caches and the rendezvous manager.
#ifndef VQ_P2P_AGENT_LIBRARY_SETUP_H
#define VQ_P2P_AGENT_LIBRARY_SETUP_H

#include "agent/library_config.h"

namespace vq_p2p_agent {

// The library's version text, logged by set-up.
inline constexpr const char* kLibraryVersion = "2025-06-30 2.0.7";

// Starts everything from `config`; the rendezvous manager's start result (only logged by
// the caller). The library counts as started afterwards.
int set_up_library(const library_config& config);
// Ends the sessions still open, then stops everything set-up started, in the fixed order,
// waiting for every thread.
void tear_down_library();

} // namespace vq_p2p_agent

#endif
