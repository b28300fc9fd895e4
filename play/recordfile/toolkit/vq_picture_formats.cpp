/*
 * Decides by a fixed list of FFmpeg pixel formats whether a picture can be shown.
 */
#include "toolkit/vq_picture_formats.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace vq {

bool PictureFormatShown(int format)
{
    switch (format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_NV12:
    case AV_PIX_FMT_NV21:
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_GRAY8:
    case AV_PIX_FMT_YUV420P10LE:
    case AV_PIX_FMT_YUV422P10LE:
    case AV_PIX_FMT_YUV444P10LE:
    case AV_PIX_FMT_YUV420P12LE:
    case AV_PIX_FMT_GRAY10LE:
    case AV_PIX_FMT_GRAY12LE:
        return true;
    // Unknown (negative) formats end here too, which is why FfmpegInput::Open tests for them
    // before asking.
    default:
        return false;
    }
}

} // namespace vq
