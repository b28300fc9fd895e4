// The keyless bit scramble of protection mode 1 and its inverse.
//
// A range is cut from its first byte into groups of 3 bytes (the last may hold 1 or 2).
// In a group of k bytes (m = 8k bits, bit i = bit i mod 8 of byte i div 8, bit 0 least
// significant) scrambled bit j = plain bit (7j + 3) mod m. The result depends on where the
// range starts, so both peers start it at the same byte: head byte 2 up to the end of
// the extension, then the body as a second range.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vq_common/vq_msg_head.h"

namespace vqnet {

// In place; a null pointer or a zero length does nothing.
void vq_scramble(std::uint8_t* data, std::size_t len);
void vq_descramble(std::uint8_t* data, std::size_t len);

// A framed message (head, extension, body; `len` bytes held) scrambled or descrambled in
// place as two ranges: head byte 2 to the end of the extension, then the body. The flags
// byte is left as it is. False, touching nothing, when `len` is not the head's total.
bool scramble_message(std::uint8_t* msg, std::size_t len);
bool descramble_message(std::uint8_t* msg, std::size_t len);

// The head of a received scrambled message read from a descrambled copy of its bytes
// 2-15, to learn the extension length and body size before the rest is read. Main, sub
// and size are exact; seq is exact only without an extension (its group reaches into the
// extension); the message itself is descrambled once it is whole.
MsgHeadWrap peek_scrambled_head(const std::uint8_t head[kMsgHeadSize]);

} // namespace vqnet
