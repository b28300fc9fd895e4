/*
 * Turns a picture of red-green-blue bytes into a complete 24-bit BMP in memory. Arguments and file
 * size are checked before the output vector is touched. Headers and pixels then go into one
 * zero-filled allocation, so header fields and row padding that nothing stores to stay 0.
 */
#include "toolkit/vq_bmp_writer.h"

#include "toolkit/vq_byte_order.h"

namespace vq {

namespace {

constexpr uint32_t kFileHeaderBytes = 14;
constexpr uint32_t kInfoHeaderBytes = 40;

} // namespace

bool WriteBmp24(const uint8_t* rgb, size_t stride, int width, int height, const BmpLayout& layout,
                std::vector<uint8_t>* out)
{
    if (!rgb || !out || width <= 0 || height <= 0)
        return false;
    const uint64_t row = BmpRowBytes(static_cast<uint64_t>(width));
    const uint64_t pixels = row * static_cast<uint64_t>(height);
    const uint64_t total = BmpFileBytes(static_cast<uint64_t>(width), static_cast<uint64_t>(height));
    // The header's size field has 32 bits, which bounds the file even where the layout allows
    // more. A 5 x 2 picture has rows of 16 bytes and takes 54 + 32 = 86.
    if (total > layout.maxFileBytes || total > 0xffffffffu)
        return false;
    out->assign(static_cast<size_t>(total), 0);
    uint8_t* p = out->data();
    p[0] = 'B';
    p[1] = 'M';
    StoreLe32(p + 2, static_cast<uint32_t>(total));
    StoreLe32(p + 10, kBmpHeaderBytes);
    uint8_t* info = p + kFileHeaderBytes;
    StoreLe32(info, kInfoHeaderBytes);
    StoreLe32(info + 4, static_cast<uint32_t>(width));
    const bool topDown = layout.rows == BmpRows::TopDown;
    // Negated in 64 bits, then cut to two's complement: top-down 1080 is stored as 0xFFFFFBC8.
    StoreLe32(info + 8, topDown ? static_cast<uint32_t>(-static_cast<int64_t>(height)) : static_cast<uint32_t>(height));
    StoreLe16(info + 12, 1);  // planes
    StoreLe16(info + 14, 24); // bits per pixel
    StoreLe32(info + 20, static_cast<uint32_t>(pixels));
    StoreLe32(info + 24, layout.pixelsPerMetre);
    StoreLe32(info + 28, layout.pixelsPerMetre);
    uint8_t* rows = p + kBmpHeaderBytes;
    for (int y = 0; y < height; ++y) {
        const int source = topDown ? y : height - 1 - y;
        const uint8_t* src = rgb + stride * static_cast<size_t>(source);
        uint8_t* dst = rows + row * static_cast<uint64_t>(y);
        for (int x = 0; x < width; ++x) {
            // BMP keeps blue first, so the outer two bytes change places.
            dst[3 * x] = src[3 * x + 2];
            dst[3 * x + 1] = src[3 * x + 1];
            dst[3 * x + 2] = src[3 * x];
        }
    }
    return true;
}

} // namespace vq
