#include "Picture.h"

#include <cstdlib>
#include <cstring>

#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>

extern "C" {
#include <libavutil/frame.h>
}

namespace {

constexpr size_t kSpareBytes = 8;
// Sizes far beyond any picture of a device (and beyond what the frame header can say)
// are refused before the block size is computed.
constexpr int kMaxDimension = 16384;

} // namespace

namespace vq {

size_t PictureBlockSize(int width, int height)
{
    if (width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension)
        return 0;
    const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
    const size_t chroma = static_cast<size_t>(ChromaWidth(width)) * static_cast<size_t>(ChromaHeight(height));
    return sizeof(__VQ_PICTURE_S__) + luma + 2 * chroma + kSpareBytes;
}

__VQ_PICTURE_S__* AllocPicture(const VQFrameHead& head, int width, int height)
{
    const size_t size = PictureBlockSize(width, height);
    if (size == 0)
        return nullptr;
    auto* picture = static_cast<__VQ_PICTURE_S__*>(std::malloc(size));
    if (!picture)
        return nullptr;
    std::memcpy(&picture->head, &head, sizeof head);
    std::memset(&picture->dec, 0, sizeof picture->dec);
    __VQ_DEC_FRAME_S__& dec = picture->dec;
    uint8_t* pixels = reinterpret_cast<uint8_t*>(picture) + sizeof(__VQ_PICTURE_S__);
    const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
    const size_t chroma = static_cast<size_t>(ChromaWidth(width)) * static_cast<size_t>(ChromaHeight(height));
    dec.plane0 = pixels;
    dec.plane1 = pixels + luma;
    dec.plane2 = pixels + luma + chroma;
    dec.width = width;
    dec.height = height;
    dec.stride0 = width;
    dec.stride1 = ChromaWidth(width);
    std::memset(pixels + luma + 2 * chroma, 0, kSpareBytes);
    return picture;
}

bool CopyToPicture(const __VQ_DEC_FRAME_S__& dec, __VQ_PICTURE_S__* picture)
{
    __VQ_DEC_FRAME_S__& out = picture->dec;
    if (!dec.plane0 || !dec.plane1)
        return false;
    if (dec.plane2) {
        return libyuv::I420Copy(dec.plane0, dec.stride0, dec.plane1, dec.stride1, dec.plane2, dec.stride1,
                                out.plane0, out.stride0, out.plane1, out.stride1, out.plane2, out.stride1,
                                out.width, out.height) == 0;
    }
    return libyuv::NV12ToI420(dec.plane0, dec.stride0, dec.plane1, dec.stride1, out.plane0, out.stride0,
                              out.plane1, out.stride1, out.plane2, out.stride1, out.width, out.height) == 0;
}

} // namespace vq

void ZKFreeAVFrame(void* hardwareFrame)
{
    if (!hardwareFrame)
        return;
    AVFrame* frame = static_cast<AVFrame*>(hardwareFrame);
    av_frame_free(&frame);
}

void ZKFreePicture(__VQ_PICTURE_S__* picture)
{
    if (!picture)
        return;
    ZKFreeAVFrame(picture->dec.hardwareFrame);
    std::free(picture);
}
