// How an address appears in the second generation's log lines: enough to tell two
// servers apart, not enough to name a host.
#pragma once

#include <string>

namespace vq_p2p_v1 {

// The characters before the first '.', "***", the characters after the last '.' (':'
// when the address has no '.'), then "_" and the port; "null" in place of the address
// when no such pair of separators is found.
std::string masked_endpoint(const std::string& address, unsigned port);

} // namespace vq_p2p_v1
