// Still pictures of the renderers: a packed RGB24 picture encoded as PNG (or JPEG 2000
// for files of format 2) and handed to a capture callback or written to a file.
#pragma once

#include <cstdint>

#include "decode/Picture.h"
#include "VQPlayTypes.h"

namespace vq {

// Capture kinds of _CAPTURE_CALLBACK_PARAM_.
constexpr int kCaptureToBufferCallback = VQPLAY_CAPTURE_TO_BUFFER_CALLBACK;
constexpr int kCaptureToCaptureCallback = VQPLAY_CAPTURE_TO_CAPTURE_CALLBACK;
constexpr int kCaptureToFile = VQPLAY_CAPTURE_TO_FILE;
// Format of a file capture that asks for JPEG 2000.
constexpr int kCaptureFormatJpeg2000 = VQPLAY_CAPTURE_JPEG2000;

// Callback of kind 2: (PNG bytes, length, capture time in microseconds, user).
typedef void (*CaptureTimeCallback)(unsigned char* data, unsigned int size, uint64_t time, void* user);

// 1 when the picture was encoded and delivered (callback called or file completely
// written); 0 for a null picture or request, an unknown kind, or an encoding or write
// failure (then no callback runs and no partial file stays).
int SaveRgbSnapshot(const __VQ_DEC_FRAME_S__& frame, const _CAPTURE_CALLBACK_PARAM_* request, const uint8_t* rgb);

} // namespace vq
