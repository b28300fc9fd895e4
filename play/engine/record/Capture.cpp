/*
 * Turns one decoded I420 picture into BMP, RGB24 or I420 bytes and hands them to a callback or a
 * file, as the request's kind says. SaveImageWithoutLock settles the format, sends those three
 * through process_yuv_to_picture and passes other formats to CSafariRender with a converted RGB
 * copy. The bytes sit in a local buffer, so the pointer a callback receives is valid only during
 * the call.
 */
#include "record/Capture.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "record/RecordNaming.h"
#include "render/BmpPicture.h"
#include "render/RgbConvert.h"
#include "render/SafariRender.h"
#include "render/SnapshotWriter.h"
#include "platform/vq_picture_writer.h"

namespace vq {

namespace {

// Checked before any size is computed or plane read. Strides may exceed the picture's width but
// not fall short of it, and stride1 serves both chroma planes.
bool HasI420Planes(const __VQ_DEC_FRAME_S__& dec)
{
    return dec.plane0 && dec.plane1 && dec.plane2 && dec.width > 0 && dec.height > 0 &&
           dec.width <= vqplat::kMaxPictureSide && dec.height <= vqplat::kMaxPictureSide &&
           dec.stride0 >= dec.width && dec.stride1 >= ChromaWidth(dec.width);
}

// Packed RGB24 rows of the picture, red first (the one colour conversion of the engine).
bool ToRgb(const __VQ_DEC_FRAME_S__& dec, std::vector<uint8_t>* rgb)
{
    try {
        // Rows carry no padding: 1920x1080 takes 1920 * 1080 * 3 = 6220800 bytes, with a row step
        // of 5760.
        rgb->resize(static_cast<size_t>(dec.width) * static_cast<size_t>(dec.height) * 3);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return I420ToRgb(dec, rgb->data(), dec.width * 3);
}

// Copies whole strides, so padding goes out too: a picture 1918 wide with stride 1920 yields 1920
// bytes per row.
void AppendPlane(std::vector<uint8_t>* out, const uint8_t* plane, int stride, int rows)
{
    const size_t bytes = static_cast<size_t>(stride) * static_cast<size_t>(rows);
    out->insert(out->end(), plane, plane + bytes);
}

// The kind alone decides whether target is read as one of two callback types or as a path, so the
// caller must set both together. Calling a callback counts as success; a file succeeds only if the
// write does.
bool Deliver(const std::vector<uint8_t>& bytes, const _CAPTURE_CALLBACK_PARAM_& request, int format)
{
    auto* data = const_cast<unsigned char*>(bytes.data());
    const auto size = static_cast<unsigned int>(bytes.size());
    switch (request.kind) {
    case kCaptureToBufferCallback:
        if (!request.target)
            return false;
        reinterpret_cast<VQPlayCaptureBufCallback>(request.target)(data, size, format, request.user);
        return true;
    case kCaptureToCaptureCallback:
        if (!request.target)
            return false;
        reinterpret_cast<CaptureTimeCallback>(request.target)(data, size, request.time, request.user);
        return true;
    case kCaptureToFile:
        return request.target && vqplat::write_whole_file(static_cast<const char*>(request.target), bytes);
    default:
        return false;
    }
}

} // namespace

bool process_yuv_to_picture(const __VQ_DEC_FRAME_S__& dec, const _CAPTURE_CALLBACK_PARAM_& request, int format)
{
    if (!HasI420Planes(dec))
        return false;
    std::vector<uint8_t> bytes;
    // Running out of memory while converting becomes a plain false, before anything has reached
    // the target.
    try {
        switch (format) {
        case kCaptureFormatBmp: {
            __VQ_PICTURE_S__ picture{};
            picture.dec = dec;
            if (!BuildCallbackBmp(picture, &bytes))
                return false;
            break;
        }
        case kCaptureFormatRgb24:
            if (!ToRgb(dec, &bytes))
                return false;
            for (size_t i = 0; i + 2 < bytes.size(); i += 3)
                std::swap(bytes[i], bytes[i + 2]); // blue, green, red as in the BMP image
            break;
        case kCaptureFormatI420: {
            const int chromaRows = ChromaHeight(dec.height);
            // One allocation for all three planes: strides 640 and 320 with 480 luma and 240
            // chroma rows give 307200 + 2 * 76800 = 460800 bytes.
            bytes.reserve(static_cast<size_t>(dec.stride0) * dec.height +
                          2 * static_cast<size_t>(dec.stride1) * chromaRows);
            AppendPlane(&bytes, dec.plane0, dec.stride0, dec.height);
            AppendPlane(&bytes, dec.plane1, dec.stride1, chromaRows);
            AppendPlane(&bytes, dec.plane2, dec.stride1, chromaRows);
            break;
        }
        default:
            return false;
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return Deliver(bytes, request, format);
}

bool SaveImageWithoutLock(const __VQ_DEC_FRAME_S__* dec, _CAPTURE_CALLBACK_PARAM_& request)
{
    if (!dec)
        return false;
    if (request.kind == kCaptureToFile) {
        if (!request.target)
            return false;
        // For a file the path decides: the format the caller set is overwritten in its own
        // request.
        request.format = CaptureFormatForPath(static_cast<const char*>(request.target));
    }
    const int format = request.format;
    if (format == kCaptureFormatBmp || format == kCaptureFormatRgb24 || format == kCaptureFormatI420)
        return process_yuv_to_picture(*dec, request, format);
    if (!HasI420Planes(*dec))
        return false;
    // This copy stays red first, unlike the RGB24 capture, which is swapped to blue first.
    std::vector<uint8_t> rgb;
    if (!ToRgb(*dec, &rgb))
        return false;
    return CSafariRender::SaveImageWithoutLock(*dec, &request, rgb.data()) == 1;
}

} // namespace vq
