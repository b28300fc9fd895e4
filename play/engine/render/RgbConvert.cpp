#include "render/RgbConvert.h"

#include <libyuv/convert_argb.h>

namespace vq {

bool I420ToRgb(const __VQ_DEC_FRAME_S__& f, uint8_t* rgb, int rgbStride)
{
    if (!rgb || !f.plane0 || !f.plane1 || !f.plane2 || f.width <= 0 || f.height <= 0)
        return false;
    // I420ToRAW is I420ToRGB24's matrix with the chroma planes exchanged: it writes red
    // first, as GL_RGB and the picture files expect. Exchanging the planes alone and
    // keeping I420ToRGB24's constants would weigh red with the blue coefficient.
    return libyuv::I420ToRAW(f.plane0, f.stride0, f.plane1, f.stride1, f.plane2, f.stride1, rgb, rgbStride, f.width,
                             f.height) == 0;
}

} // namespace vq
