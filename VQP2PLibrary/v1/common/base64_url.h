// Base64 in the URL-safe alphabet ('-' and '_' in place of '+' and '/'), with '='
// padding. The domain search names its cache files with it, so a domain text (which holds
// '/') becomes a file name, and the name read back gives the domain again.
#pragma once

#include <string>
#include <string_view>

namespace vq_p2p_v1 {

// The padded URL-safe form of `data`.
std::string base64_url_encode(std::string_view data);

// Decodes until '=' or the first character outside the URL-safe alphabet, whichever
// comes first; what precedes it is decoded (a lone trailing character carries no whole
// byte and gives nothing).
std::string base64_url_decode(std::string_view text);

} // namespace vq_p2p_v1
