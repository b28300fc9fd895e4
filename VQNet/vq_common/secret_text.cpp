/*
 * Wipes with OPENSSL_cleanse, which the optimizer does not drop.
 */
#include "vq_common/secret_text.h"

#include <openssl/crypto.h>

namespace vqnet {

void cleanse_secret(std::string& s)
{
    // Growing to the capacity does not reallocate.
    s.resize(s.capacity());
    if (!s.empty())
        OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

} // namespace vqnet
