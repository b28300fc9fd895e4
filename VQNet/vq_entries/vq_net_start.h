// Start and release of the network library behind VQNetInit and VQNetRelease.
#pragma once

#include <string>

#include "vq_common/net_pool.h"

namespace vqnet {

// Starts the library with the settings file of `home` (the executable's folder in
// VQNetInit): VQNET_INIT_OK when started (or started already), VQNET_INIT_FAILED when the
// io thread could not start.
int start_library(const std::string& home);
// Closes the log file and stops the io thread; 0.
int release_library();
// Whether the library has been started and not released.
bool library_started();

// For the C entries that need the started library: true, with one log line naming
// `entry`, while the network thread does not run (before VQNetInit or vq_net_init, after
// VQNetRelease or vq_net_uninit); the entry then gives its failure value at once.
bool entry_refused_before_start(const char* entry);

} // namespace vqnet
