#include <cstring>

#include "platform/picture_encoders.h"

namespace vqplat::encode {

namespace {

constexpr uint32_t kFileHeaderBytes = 14;
constexpr uint32_t kInfoHeaderBytes = 40;

void put_u16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put_u32(uint8_t* p, uint32_t v)
{
    put_u16(p, v & 0xffff);
    put_u16(p + 2, v >> 16);
}

} // namespace

bool bmp(const uint8_t* rgb, int width, int height, std::vector<uint8_t>* out, std::string* error)
{
    // Rows of BGR, each padded to a multiple of 4 bytes, stored bottom row first.
    const uint64_t row = (static_cast<uint64_t>(width) * 3 + 3) & ~uint64_t{3};
    const uint64_t pixels = row * static_cast<uint64_t>(height);
    const uint64_t total = kFileHeaderBytes + kInfoHeaderBytes + pixels;
    if (total > 0xffffffffu) {
        *error = "BMP: picture too large";
        return false;
    }
    out->assign(static_cast<size_t>(total), 0);
    uint8_t* p = out->data();
    p[0] = 'B';
    p[1] = 'M';
    put_u32(p + 2, static_cast<uint32_t>(total));
    put_u32(p + 10, kFileHeaderBytes + kInfoHeaderBytes);
    uint8_t* info = p + kFileHeaderBytes;
    put_u32(info, kInfoHeaderBytes);
    put_u32(info + 4, static_cast<uint32_t>(width));
    put_u32(info + 8, static_cast<uint32_t>(height));
    put_u16(info + 12, 1);  // planes
    put_u16(info + 14, 24); // bits per pixel
    put_u32(info + 20, static_cast<uint32_t>(pixels));
    put_u32(info + 24, 2835); // 72 dpi
    put_u32(info + 28, 2835);
    uint8_t* rows = info + kInfoHeaderBytes;
    const size_t stride = static_cast<size_t>(width) * 3;
    for (int y = 0; y < height; ++y) {
        const uint8_t* src = rgb + stride * static_cast<size_t>(height - 1 - y);
        uint8_t* dst = rows + row * static_cast<uint64_t>(y);
        for (int x = 0; x < width; ++x) {
            dst[3 * x] = src[3 * x + 2];
            dst[3 * x + 1] = src[3 * x + 1];
            dst[3 * x + 2] = src[3 * x];
        }
    }
    return true;
}

} // namespace vqplat::encode
