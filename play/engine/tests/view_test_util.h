// Pictures for the view tests: ffmpeg's smptebars decoded to raw I420, ffmpeg's own rgb24
// conversion of the same frame, and error measures against a read-back view.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "decode/Picture.h"
#include "media_fixture.h"
#include "platform/vq_offscreen.h"

namespace vqviewtest {

// The block comes from calloc, so it must go back through free; unique_ptr's default deleter would
// call delete on it.
struct PictureFree {
    void operator()(__VQ_PICTURE_S__* p) const { std::free(p); }
};
using PicturePtr = std::unique_ptr<__VQ_PICTURE_S__, PictureFree>;

// A software picture block with planes of the given row padding.
inline PicturePtr MakePicture(int w, int h, int pad, const uint8_t* y, const uint8_t* u, const uint8_t* v)
{
    // Header and planes share one allocation, so freeing the picture frees its planes too. Chroma
    // sides round up to cover an odd last column or row: 5x3 with pad 2 gives s0 = 7, s1 = 3 + 2 =
    // 5 and ch = 2, hence 7 * 3 + 2 * 5 * 2 = 41 bytes after the header.
    const int s0 = w + pad, s1 = (w + 1) / 2 + pad, ch = (h + 1) / 2;
    const size_t bytes = sizeof(__VQ_PICTURE_S__) + static_cast<size_t>(s0) * h + 2 * static_cast<size_t>(s1) * ch;
    PicturePtr p(static_cast<__VQ_PICTURE_S__*>(std::calloc(1, bytes)));
    uint8_t* out = reinterpret_cast<uint8_t*>(p.get()) + sizeof(__VQ_PICTURE_S__);
    p->dec.plane0 = out;
    p->dec.plane1 = out + static_cast<size_t>(s0) * h;
    p->dec.plane2 = p->dec.plane1 + static_cast<size_t>(s1) * ch;
    p->dec.width = w;
    p->dec.height = h;
    p->dec.stride0 = s0;
    p->dec.stride1 = s1;
    const int cw = (w + 1) / 2;
    // The source rows are tight while the target rows lie a stride apart, so each row is copied on
    // its own. The padding keeps the zeros from calloc.
    for (int r = 0; r < h; ++r)
        std::memcpy(p->dec.plane0 + static_cast<size_t>(r) * s0, y + static_cast<size_t>(r) * w, w);
    for (int r = 0; r < ch; ++r) {
        std::memcpy(p->dec.plane1 + static_cast<size_t>(r) * s1, u + static_cast<size_t>(r) * cw, cw);
        std::memcpy(p->dec.plane2 + static_cast<size_t>(r) * s1, v + static_cast<size_t>(r) * cw, cw);
    }
    return p;
}

// Limited-range black is luma 16 with both chroma values at 128, so one buffer serves as U and V.
// MakePicture copies it, so the vectors may go on return.
inline PicturePtr BlackPicture(int w, int h)
{
    std::vector<uint8_t> y(static_cast<size_t>(w) * h, 16), c(static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2), 128);
    return MakePicture(w, h, 0, y.data(), c.data(), c.data());
}

struct I420Fixture {
    bool ok = false;
    int w = 0, h = 0;
    std::string i420;                // Y, U, V planes, tight
    std::vector<uint8_t> ffmpegRgb;  // ffmpeg's rgb24 of the same frame
    PicturePtr Picture(int pad) const
    {
        const auto* y = reinterpret_cast<const uint8_t*>(i420.data());
        // A quarter of the luma size fits a chroma plane only when w and h are even: 4x2 has 8
        // luma bytes and 2 in each chroma plane. The pointers rely on i420 having its full size,
        // so check ok first.
        const size_t luma = static_cast<size_t>(w) * h, chroma = luma / 4;
        return MakePicture(w, h, pad, y, y + luma, y + luma + chroma);
    }
};

// One smptebars frame: decoded to I420 by ffmpeg, and that I420 converted to rgb24 by ffmpeg.
inline I420Fixture SmpteBars(int w, int h)
{
    I420Fixture f;
    f.w = w;
    f.h = h;
    vqtest::TempDir dir;
    const std::string raw = dir.file("bars.yuv");
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    int status = -1;
    vqtest::RunCapture({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "smptebars=size=" + size, "-frames:v", "1",
                        "-pix_fmt", "yuv420p", "-f", "rawvideo", raw},
                       &status);
    if (status != 0)
        return f;
    std::ifstream in(raw, std::ios::binary);
    f.i420.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Raw video carries no header, so size and pixel format are given again. Reading the file just
    // written ties the RGB to the same I420 bytes.
    const std::string rgb = vqtest::RunCapture({"ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "yuv420p",
                                                "-video_size", size, "-i", raw, "-f", "rawvideo", "-pix_fmt", "rgb24",
                                                "-"},
                                               &status);
    f.ffmpegRgb.assign(rgb.begin(), rgb.end());
    // Sizes are checked as well as the exit status: 4x2 needs 12 bytes of I420 and 24 of RGB.
    f.ok = status == 0 && f.i420.size() == static_cast<size_t>(w) * h * 3 / 2 &&
           f.ffmpegRgb.size() == static_cast<size_t>(w) * h * 3;
    return f;
}

// Mean absolute difference per channel between a read-back RGBA picture and packed RGB.
inline double MeanAbsError(const vqplat::RgbaPicture& shown, const std::vector<uint8_t>& rgb)
{
    // A size mismatch returns a huge error, so a test expecting a small one fails and rgb is not
    // read past its end.
    if (rgb.size() != static_cast<size_t>(shown.width) * shown.height * 3)
        return 1e9;
    double sum = 0;
    for (int y = 0; y < shown.height; ++y)
        for (int x = 0; x < shown.width; ++x) {
            const uint8_t* p = shown.at(x, y);
            const uint8_t* q = &rgb[(static_cast<size_t>(y) * shown.width + x) * 3];
            for (int c = 0; c < 3; ++c)
                sum += std::abs(int(p[c]) - int(q[c]));
        }
    return sum / (static_cast<double>(shown.width) * shown.height * 3);
}

} // namespace vqviewtest
