#include "render/BmpPicture.h"

#include <cstring>

#include <libyuv/convert.h>

#include "render/RgbConvert.h"

namespace vq {

namespace {

constexpr uint32_t kBmpHeaderBytes = 54;

void PutU16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void PutU32(uint8_t* p, uint32_t v)
{
    PutU16(p, v & 0xffff);
    PutU16(p + 2, v >> 16);
}

uint32_t GetU32(const uint8_t* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t GetU16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint64_t BmpRowBytes(uint64_t width)
{
    return (width * 3 + 3) & ~uint64_t{3};
}

} // namespace

bool BuildCallbackBmp(const __VQ_PICTURE_S__& picture, std::vector<uint8_t>* out)
{
    const __VQ_DEC_FRAME_S__& dec = picture.dec;
    if (dec.width <= 0 || dec.height <= 0 || !dec.plane0 || !dec.plane1 || !dec.plane2)
        return false;
    const uint64_t width = static_cast<uint64_t>(dec.width);
    const uint64_t height = static_cast<uint64_t>(dec.height);
    const uint64_t row = BmpRowBytes(width);
    const uint64_t pixels = row * height;
    const uint64_t total = kBmpHeaderBytes + pixels;
    if (total > 0x7fffffff)
        return false;
    std::vector<uint8_t> rgb(static_cast<size_t>(width * 3 * height));
    if (!I420ToRgb(dec, rgb.data(), static_cast<int>(width * 3)))
        return false;
    out->assign(static_cast<size_t>(total), 0);
    uint8_t* p = out->data();
    p[0] = 'B';
    p[1] = 'M';
    PutU32(p + 2, static_cast<uint32_t>(total));
    PutU32(p + 10, kBmpHeaderBytes);
    PutU32(p + 14, 40);
    PutU32(p + 18, static_cast<uint32_t>(width));
    PutU32(p + 22, static_cast<uint32_t>(-static_cast<int32_t>(height))); // rows top-down
    PutU16(p + 26, 1);
    PutU16(p + 28, 24);
    PutU32(p + 34, static_cast<uint32_t>(pixels));
    for (uint64_t y = 0; y < height; ++y) {
        const uint8_t* src = rgb.data() + y * width * 3;
        uint8_t* dst = p + kBmpHeaderBytes + y * row;
        for (uint64_t x = 0; x < width; ++x) {
            dst[3 * x] = src[3 * x + 2];
            dst[3 * x + 1] = src[3 * x + 1];
            dst[3 * x + 2] = src[3 * x];
        }
    }
    return true;
}

__VQ_PICTURE_S__* PictureFromBmp(const void* image, int size)
{
    if (!image || size < static_cast<int>(kBmpHeaderBytes))
        return nullptr;
    const auto* p = static_cast<const uint8_t*>(image);
    if (p[0] != 'B' || p[1] != 'M')
        return nullptr;
    const int32_t width = static_cast<int32_t>(GetU32(p + 18));
    const int32_t rawHeight = static_cast<int32_t>(GetU32(p + 22));
    if (width <= 0 || rawHeight == 0 || rawHeight == INT32_MIN || GetU16(p + 26) == 0 || GetU16(p + 28) != 24 ||
        GetU32(p + 30) != 0)
        return nullptr;
    const int height = rawHeight < 0 ? -rawHeight : rawHeight;
    const uint64_t offset = GetU32(p + 10) < kBmpHeaderBytes ? kBmpHeaderBytes : GetU32(p + 10);
    const uint64_t row = BmpRowBytes(static_cast<uint64_t>(width));
    // Every row must lie inside the given bytes; a shorter buffer is refused.
    if (offset + row * static_cast<uint64_t>(height) > static_cast<uint64_t>(size))
        return nullptr;

    VQFrameHead head{};
    std::memcpy(head.Magic, "ZKFm", 4);
    head.FrameType = VQ_FRAME_I;
    head.Codec = 1;
    head.VideoHead.Width = static_cast<uint16_t>(width);
    head.VideoHead.Height = static_cast<uint16_t>(height);
    head.VideoHead.FrameRate = 25;
    __VQ_PICTURE_S__* picture = AllocPicture(head, width, height);
    if (!picture)
        return nullptr;
    // A bottom-up image is read from its last row with a negative stride: the caller's
    // bytes are never changed.
    const uint8_t* first = p + offset;
    int stride = static_cast<int>(row);
    if (rawHeight > 0) {
        first = p + offset + row * static_cast<uint64_t>(height - 1);
        stride = -stride;
    }
    __VQ_DEC_FRAME_S__& dec = picture->dec;
    if (libyuv::RGB24ToI420(first, stride, dec.plane0, dec.stride0, dec.plane1, dec.stride1, dec.plane2, dec.stride1,
                            width, height) != 0) {
        ZKFreePicture(picture);
        return nullptr;
    }
    dec.libraryPicture = 1;
    dec.placeholder = 1;
    dec.channel = 0;
    return picture;
}

} // namespace vq
