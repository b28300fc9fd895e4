// The one colour conversion of decoded pictures (BT.601, limited range, as libyuv's
// I420ToRGB24 computes it) into packed RGB bytes in red, green, blue order: the screen,
// snapshots and picture callbacks all use it, so they show the same colours.
#pragma once

#include <cstdint>

#include "decode/Picture.h"

namespace vq {

// Converts an I420 picture (three planes) into rows of width x 3 bytes, `rgbStride` apart.
// False when the description has no three planes or the size is not positive.
bool I420ToRgb(const __VQ_DEC_FRAME_S__& frame, uint8_t* rgb, int rgbStride);

} // namespace vq
