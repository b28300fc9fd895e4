// Moving what an application or a link wrote out of a receive buffer into a queue, shared
// by the sessions that forward a byte stream (local sessions, relay sessions).
#pragma once

#include "v0/common/buffer.h"

namespace vq_p2p {

// Takes every unread byte of a receive buffer into a buffer of its own: a small amount
// (unread x 4 below the capacity) is copied and marked read; otherwise the whole buffer
// is moved, leaving `in` without a block. 0, or the copy's allocation error.
int take_unread_bytes(buffer& in, buffer& out);

} // namespace vq_p2p
