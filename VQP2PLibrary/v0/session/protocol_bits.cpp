/*
 * Looks a name up by scanning a small static table, so that callers can OR the bits of several
 * names, unknown ones adding nothing.
 */
#include "v0/session/protocol_bits.h"

#include <utility>

namespace vq_p2p {

std::uint32_t protocol_bit(std::string_view name)
{
    static const std::pair<std::string_view, std::uint32_t> bits[] = {
        {"auto", 1},     {"http", 2},     {"http_only", 4}, {"https", 8},   {"https_only", 16},
        {"telnet", 32},  {"media", 64},   {"ssh", 128},     {"65000", 256},
    };
    for (const auto& [text, bit] : bits) {
        if (text == name)
            return bit;
    }
    return 0;
}

} // namespace vq_p2p
