// The first generation's TLS context holder: its own prepared client context, and the
// preparation of the contexts the socket clients own.
#pragma once

#include "core/common/ssl_context_holder.h"

namespace vq_p2p {

struct first_generation_tls;
using ssl_context_manager = ssl_context_holder<first_generation_tls>;

} // namespace vq_p2p
