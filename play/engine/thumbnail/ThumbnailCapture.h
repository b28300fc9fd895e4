// Hands one decoded picture to a capture callback in the callback's format: PNG for
// formats 1 and 2, a BMP image for 0, the BMP's pixels (blue, green, red rows without
// padding) for 3, and the I420 planes packed without row padding for 4.
#pragma once

#include <cstdint>

#include "decode/Picture.h"
#include "VQPlayTypes.h"

namespace vq {

constexpr int kCaptureFormatBmp = VQPLAY_CAPTURE_BMP;
constexpr int kCaptureFormatPng = VQPLAY_CAPTURE_PNG;
constexpr int kCaptureFormatJp2 = VQPLAY_CAPTURE_JPEG2000;
constexpr int kCaptureFormatRgb24 = VQPLAY_CAPTURE_RGB24;
constexpr int kCaptureFormatI420 = VQPLAY_CAPTURE_I420;

// Calls `callback(bytes, length, time, user)` once and returns true; false (no call) for
// a picture that is not three-plane I420, an unknown format or an encoding failure.
bool DeliverCapturedPicture(const __VQ_DEC_FRAME_S__& picture, int format, VQPlayCaptureCallback callback,
                            uint64_t time, void* user);

} // namespace vq
