// The one writer of 24-bit BMP images. The still-picture files and the picture
// callback's image differ only in what the layout names: the order of the rows, the
// resolution written and the largest file accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vq {

// File header (14 bytes) and information header (40 bytes): the pixels follow at once.
constexpr uint32_t kBmpHeaderBytes = 54;

enum class BmpRows {
    BottomUp, // positive height, last picture row stored first
    TopDown,  // negative height, first picture row stored first
};

struct BmpLayout {
    BmpRows rows;
    uint32_t pixelsPerMetre; // both resolution fields; 0 leaves them unset
    uint64_t maxFileBytes;   // a larger image is refused
};

// Bytes of one stored row of `width` pixels: three per pixel, padded to 4.
inline uint64_t BmpRowBytes(uint64_t width)
{
    return (width * 3 + 3) & ~uint64_t{3};
}

// Bytes of the whole file for a picture of this size.
inline uint64_t BmpFileBytes(uint64_t width, uint64_t height)
{
    return kBmpHeaderBytes + BmpRowBytes(width) * height;
}

// Writes the picture given as rows of red-green-blue bytes, top row first, each
// `stride` bytes after the one before. False (out untouched) when the size is not
// positive or the file would be larger than the layout allows.
bool WriteBmp24(const uint8_t* rgb, size_t stride, int width, int height, const BmpLayout& layout,
                std::vector<uint8_t>* out);

} // namespace vq
