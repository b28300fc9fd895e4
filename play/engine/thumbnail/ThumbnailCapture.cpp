/*
 * Turns a decoded three-plane picture into the bytes a capture callback asked for. I420 is packed
 * straight from the planes; the other formats first go through one tight RGB buffer, which is then
 * encoded or reordered. The PNG path leaves the call to the snapshot writer and returns its
 * result, while the rest share the single call at the end.
 */
#include "thumbnail/ThumbnailCapture.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "render/RgbConvert.h"
#include "render/SnapshotWriter.h"
#include "platform/vq_picture_writer.h"

namespace vq {

namespace {

// Appends only the visible bytes of each row, dropping the stride padding; both chroma planes use
// stride1. A 4x2 picture gives 8 + 2 + 2 = 12 bytes.
bool PackedI420(const __VQ_DEC_FRAME_S__& p, std::vector<uint8_t>* out)
{
    const int cw = ChromaWidth(p.width), ch = ChromaHeight(p.height);
    out->clear();
    out->reserve(static_cast<size_t>(p.width) * p.height + 2 * static_cast<size_t>(cw) * ch);
    auto plane = [&](const uint8_t* base, int stride, int w, int h) {
        for (int y = 0; y < h; ++y)
            out->insert(out->end(), base + static_cast<size_t>(y) * stride, base + static_cast<size_t>(y) * stride + w);
    };
    plane(p.plane0, p.stride0, p.width, p.height);
    plane(p.plane1, p.stride1, cw, ch);
    plane(p.plane2, p.stride1, cw, ch);
    return true;
}

} // namespace

bool DeliverCapturedPicture(const __VQ_DEC_FRAME_S__& picture, int format, VQPlayCaptureCallback callback,
                            uint64_t time, void* user)
{
    // Sizes are checked before the casts to size_t below, where a negative one would become huge.
    if (!callback || !picture.plane0 || !picture.plane1 || !picture.plane2 || picture.width <= 0 ||
        picture.height <= 0 || picture.width > vqplat::kMaxPictureSide || picture.height > vqplat::kMaxPictureSide)
        return false;
    std::vector<uint8_t> bytes;
    if (format == kCaptureFormatI420) {
        PackedI420(picture, &bytes);
    } else {
        const size_t rowBytes = static_cast<size_t>(picture.width) * 3;
        std::vector<uint8_t> rgb(rowBytes * static_cast<size_t>(picture.height));
        if (!I420ToRgb(picture, rgb.data(), static_cast<int>(rowBytes)))
            return false;
        if (format == kCaptureFormatPng || format == kCaptureFormatJp2) {
            // The still-picture encoder calls the callback with the PNG bytes.
            _CAPTURE_CALLBACK_PARAM_ request{kCaptureToCaptureCallback, reinterpret_cast<void*>(callback), user,
                                             format, time};
            // Returns here so that the callback is not called a second time below.
            return SaveRgbSnapshot(picture, &request, rgb.data()) == 1;
        }
        if (format == kCaptureFormatBmp) {
            std::string error;
            if (!vqplat::encode_picture(vqplat::PictureFormat::Bmp, rgb.data(), picture.width, picture.height,
                                        &bytes, &error)) {
                std::printf("capture: BMP encoding failed: %s\n", error.c_str());
                return false;
            }
        } else if (format == kCaptureFormatRgb24) {
            // Swaps the outer bytes of each pixel: 10, 20, 30 becomes 30, 20, 10.
            for (size_t i = 0; i + 2 < rgb.size(); i += 3)
                std::swap(rgb[i], rgb[i + 2]); // blue, green, red as in a BMP
            bytes.swap(rgb);
        } else {
            return false;
        }
    }
    // The bytes live only until this function returns, so a callback that keeps them must copy
    // them.
    callback(bytes.data(), static_cast<int>(bytes.size()), time, user);
    return true;
}

} // namespace vq
