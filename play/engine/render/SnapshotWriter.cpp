/*
 * Encodes a packed RGB picture and delivers it by the route that the request's kind selects. Both
 * callback kinds share one in-memory PNG encoding, while a file capture hands the pixels straight
 * to the file writer. Delivery is synchronous: a callback runs on the calling thread before the
 * function returns.
 */
#include "render/SnapshotWriter.h"

#include <cstdio>
#include <string>
#include <vector>

#include "platform/vq_picture_writer.h"

namespace vq {

int SaveRgbSnapshot(const __VQ_DEC_FRAME_S__& frame, const _CAPTURE_CALLBACK_PARAM_* request, const uint8_t* rgb)
{
    if (!rgb || !request)
        return 0;
    std::string error;
    switch (request->kind) {
    case kCaptureToBufferCallback:
    case kCaptureToCaptureCallback: {
        // The kind decides whether target is a function or a path, so each case checks it for null
        // before its own cast.
        if (!request->target)
            return 0;
        std::vector<uint8_t> png;
        if (!vqplat::encode_picture(vqplat::PictureFormat::Png, rgb, frame.width, frame.height, &png, &error)) {
            std::printf("snapshot: PNG encoding failed: %s\n", error.c_str());
            return 0;
        }
        const auto size = static_cast<unsigned int>(png.size());
        if (request->kind == kCaptureToBufferCallback) {
            auto callback = reinterpret_cast<VQPlayCaptureBufCallback>(request->target);
            // The bytes belong to the local vector and die on return, so a callback must copy what
            // it keeps. They are PNG whatever request->format says.
            callback(png.data(), size, request->format, request->user);
        } else {
            auto callback = reinterpret_cast<CaptureTimeCallback>(request->target);
            callback(png.data(), size, request->time, request->user);
        }
        return 1;
    }
    case kCaptureToFile: {
        if (!request->target)
            return 0;
        const char* path = static_cast<const char*>(request->target);
        // A format other than JPEG 2000 falls back to PNG; the path's extension is not looked at
        // here.
        const auto format = request->format == kCaptureFormatJpeg2000 ? vqplat::PictureFormat::Jpeg2000
                                                                      : vqplat::PictureFormat::Png;
        if (!vqplat::write_picture_file(path, format, rgb, frame.width, frame.height, &error)) {
            std::printf("snapshot: writing %s failed: %s\n", path, error.c_str());
            return 0;
        }
        return 1;
    }
    default:
        return 0;
    }
}

} // namespace vq
