// Wiping a string that held a secret (a password, a key, a cookie) before its memory goes.
#pragma once

#include <string>

namespace vqnet {

// Overwrites the whole buffer, not only the text: a short text lives inside the string
// object, and a move or a shorter assignment leaves its old bytes behind the end. The
// string is empty afterwards.
void cleanse_secret(std::string& s);

} // namespace vqnet
