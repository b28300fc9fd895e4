// BMP images of pictures: the one the picture callbacks get, and the placeholder picture
// read from one.
#pragma once

#include <cstdint>
#include <vector>

#include "decode/Picture.h"

namespace vq {

// The BMP image handed to the picture callback: 54-byte header, top-down rows (negative
// height) of blue-green-red bytes, each row padded to 4 bytes. False when the picture
// has no I420 planes or is too large.
bool BuildCallbackBmp(const __VQ_PICTURE_S__& picture, std::vector<uint8_t>* out);

// The placeholder picture made from a 24-bit uncompressed BMP image of `size` bytes;
// null when the image is not one, or is shorter than its header says. The image is only
// read.
__VQ_PICTURE_S__* PictureFromBmp(const void* image, int size);

} // namespace vq
