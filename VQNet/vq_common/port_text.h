// A port written as text by a peer (a directory line, a URL's port): read from its digits,
// never through a 16-bit number that would wrap "99999" into a port of its own.
#pragma once

#include <optional>
#include <string_view>

namespace vqnet {

// A port as decimal text: 1-65535, else nothing.
std::optional<unsigned> read_port(std::string_view text);

} // namespace vqnet
