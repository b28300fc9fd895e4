#include "vq_common/DevConnection.h"

#include <openssl/crypto.h>

namespace vqnet {

DevConnection::~DevConnection()
{
    if (!password.empty())
        OPENSSL_cleanse(&password[0], password.size());
}

} // namespace vqnet
