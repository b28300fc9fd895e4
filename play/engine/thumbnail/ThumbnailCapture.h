// Hands one decoded picture to a capture callback in the callback's format: PNG for
// formats 1 and 2, a BMP image for 0, the BMP's pixels (blue, green, red rows without
// padding) for 3, and the I420 planes packed without row padding for 4.
#pragma once

#include <cstdint>

#include "decode/Picture.h"
#include "VQPlayTypes.h"

namespace vq {

constexpr int kCaptureFormatBmp = 0;
constexpr int kCaptureFormatPng = 1;
constexpr int kCaptureFormatJp2 = 2;
constexpr int kCaptureFormatRgb24 = 3;
constexpr int kCaptureFormatI420 = 4;

// Calls `callback(bytes, length, time, user)` once and returns true; false (no call) for
// a picture that is not three-plane I420, an unknown format or an encoding failure.
bool DeliverCapturedPicture(const __VQ_DEC_FRAME_S__& picture, int format, VQPlayCaptureCallback callback,
                            uint64_t time, void* user);

} // namespace vq
