// Still pictures of decoded frames for capture: BMP, raw RGB24 and raw I420 are built
// here; PNG and JPEG 2000 go through the renderer's still-picture writer. The result goes
// to a buffer callback (kind 1), the capture callback (kind 2) or a file (kind 3).
#pragma once

#include "decode/Picture.h"
#include "VQPlayTypes.h"

namespace vq {

// Saves one decoded I420 picture for the request. For a file the format comes from the
// path's extension and is stored in the request; other kinds use the request's format.
// True when the picture was delivered or completely written; false for a missing
// picture, a picture without I420 planes, a failed conversion, allocation or write.
bool SaveImageWithoutLock(const __VQ_DEC_FRAME_S__* dec, _CAPTURE_CALLBACK_PARAM_& request);

// Formats 0 (BMP), 3 (raw RGB24, blue-green-red bytes) and 4 (raw I420 planes).
bool process_yuv_to_picture(const __VQ_DEC_FRAME_S__& dec, const _CAPTURE_CALLBACK_PARAM_& request, int format);

} // namespace vq
