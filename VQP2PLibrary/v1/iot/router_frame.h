// Cutting the byte stream of a rendezvous link into router frames:
//   u16 reserved (not checked), u16 head length H, u32 body length B (little-endian),
//   H bytes of JSON head, B bytes of body.
// A whole frame (8 + H + B bytes, summed in 64 bits) is at most 0xFFFFFF bytes; a head
// announcing more refuses the stream with -39 as soon as its 8 bytes are in, before the
// rest arrives. Eight zero bytes are a heartbeat and are handed on like any frame.
#pragma once

#include <functional>

#include "v1/common/buffer.h"
#include "v1/iot/rendezvous_port.h"

namespace vq_p2p_v1 {

// Hands every whole frame at the front of `buf` to `dispatch` and consumes it; a partial
// frame stays for the next read. 0 when all whole frames were taken; -39 for an oversized
// frame; or the first non-zero answer of `dispatch` (that frame stays unconsumed).
int cut_router_frames(buffer& buf, const std::function<int(const net_head&)>& dispatch);

} // namespace vq_p2p_v1
