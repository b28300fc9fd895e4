/*
 * Reads a decimal port strictly, digits only, with no sign or blanks.
 */
#include "vq_common/port_text.h"

namespace vqnet {

std::optional<unsigned> read_port(std::string_view text)
{
    // Five digits reach at most 99999, so the sum below cannot overflow; "00080" reads as 80.
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535)
        return std::nullopt;
    return value;
}

} // namespace vqnet
