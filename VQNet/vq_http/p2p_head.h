// The head a connection through the local peer-to-peer port mapping starts with.
#pragma once

#include <string>

namespace vq {

// "VQP2PMSG", the u32 length of the text with its NUL (little-endian), the text and a NUL;
// the text is "<target>, dgb_msg:<note>" cut to 255 characters. Empty for an empty target
// (no head is sent then).
std::string build_p2p_head(const std::string& target, const std::string& note);

} // namespace vq
