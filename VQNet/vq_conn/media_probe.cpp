#include "media_probe.h"

namespace vqnet {

// The binary protocol's codec is not part of the library yet: without it no probe is
// sent and no answer counts as a device's.
std::string build_media_probe(unsigned)
{
    return std::string();
}

bool is_media_probe_reply(std::string_view, unsigned)
{
    return false;
}

} // namespace vqnet
