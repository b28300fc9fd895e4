// The binary login request the protocol check sends to a media port, and what counts as
// a device's answer to it.
#pragma once

#include <string>
#include <string_view>

namespace vqnet {

// The probe for the OEM type: a login request without credentials, with the login
// trailer, scrambled. Empty when it cannot be built.
std::string build_media_probe(unsigned oem_type);

// True only when the answer opens with a message head (descrambled when its flags say
// so) carrying the probe's main code, as a reply of the device does.
bool is_media_probe_reply(std::string_view answer, unsigned oem_type);

} // namespace vqnet
