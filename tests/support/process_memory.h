// The process's own memory figures, for the tests that bound what hostile input may make
// a library hold.
#pragma once

#include <cstdint>
#include <string>

namespace vqtest {

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"); 0 when it cannot be read.
std::uint64_t StatusBytes(const std::string& field);

// Brings the peak resident size (VmHWM) down to the size resident now; false when the
// system refuses (no /proc/self/clear_refs).
bool ResetPeakResident();

} // namespace vqtest
