// The copy that the stream player queues: H.264 / H.265 payloads get a 4-byte start
// code (00 00 00 01) before every NAL unit, so that the decoder and the recorders see one
// form whatever the device sent; other frames are copied as they are.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vq_frame.h"

namespace vq {

// Spare zero bytes kept after a queued payload (the decoder may read past the end).
constexpr size_t kFramePadding = 64;

// Payload length after normalisation: every 3-byte start code grows by one byte.
uint64_t StandardPayloadSize(const __VQ_FRAME_S__* src);

} // namespace vq

// Copies or normalises `src` (a whole record of 40 + FrameSize bytes) into `dst` and
// returns the frame to use: `src` when nothing had to be written, otherwise `dst`, whose
// FrameSize is the new payload length and after which up to 64 bytes are zeroed as far as
// `dstSize` allows. Returns null when `dst` is too small for what must be written (the
// caller sizes it with StandardPayloadSize) or an argument is missing; never writes past
// `dst` + `dstSize`.
__VQ_FRAME_S__* convert_to_standard_frame(uint8_t* dst, size_t dstSize, __VQ_FRAME_S__* src, bool forceCopy);
