#include "render/BmpPicture.h"

#include <cstring>

#include <libyuv/convert.h>

#include "render/RgbConvert.h"
#include "toolkit/vq_bmp_writer.h"
#include "toolkit/vq_byte_order.h"
#include "toolkit/vq_frame_head.h"

namespace vq {

namespace {

// The callback's image: top row first, no resolution, a length that fits a signed int
// (the callback's size field).
constexpr BmpLayout kCallbackLayout{BmpRows::TopDown, 0, 0x7fffffff};

} // namespace

bool BuildCallbackBmp(const __VQ_PICTURE_S__& picture, std::vector<uint8_t>* out)
{
    const __VQ_DEC_FRAME_S__& dec = picture.dec;
    if (dec.width <= 0 || dec.height <= 0 || !dec.plane0 || !dec.plane1 || !dec.plane2)
        return false;
    const uint64_t width = static_cast<uint64_t>(dec.width);
    const uint64_t height = static_cast<uint64_t>(dec.height);
    // Refused before the colour conversion allocates anything.
    if (BmpFileBytes(width, height) > kCallbackLayout.maxFileBytes)
        return false;
    std::vector<uint8_t> rgb(static_cast<size_t>(width * 3 * height));
    if (!I420ToRgb(dec, rgb.data(), static_cast<int>(width * 3)))
        return false;
    return WriteBmp24(rgb.data(), static_cast<size_t>(width * 3), dec.width, dec.height, kCallbackLayout, out);
}

__VQ_PICTURE_S__* PictureFromBmp(const void* image, int size)
{
    if (!image || size < static_cast<int>(kBmpHeaderBytes))
        return nullptr;
    const auto* p = static_cast<const uint8_t*>(image);
    if (p[0] != 'B' || p[1] != 'M')
        return nullptr;
    const int32_t width = static_cast<int32_t>(LoadLe32(p + 18));
    const int32_t rawHeight = static_cast<int32_t>(LoadLe32(p + 22));
    if (width <= 0 || rawHeight == 0 || rawHeight == INT32_MIN || LoadLe16(p + 26) == 0 || LoadLe16(p + 28) != 24 ||
        LoadLe32(p + 30) != 0)
        return nullptr;
    const int height = rawHeight < 0 ? -rawHeight : rawHeight;
    const uint64_t offset = LoadLe32(p + 10) < kBmpHeaderBytes ? kBmpHeaderBytes : LoadLe32(p + 10);
    const uint64_t row = BmpRowBytes(static_cast<uint64_t>(width));
    // Every row must lie inside the given bytes; a shorter buffer is refused.
    if (offset + row * static_cast<uint64_t>(height) > static_cast<uint64_t>(size))
        return nullptr;

    const VQFrameHead head = MakeVideoFrameHead(
        VQ_FRAME_I, 1 /* H.264 */, 0, 0, 0, VQVideoHead{static_cast<uint16_t>(width), static_cast<uint16_t>(height), 25, 0, 0});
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
