#include "platform/picture_encoders.h"
#include "toolkit/vq_bmp_writer.h"

namespace vqplat::encode {

namespace {

// Still-picture files: bottom row first, 72 dpi, any size the format's 32-bit length
// field holds.
constexpr vq::BmpLayout kStillLayout{vq::BmpRows::BottomUp, 2835, 0xffffffffu};

} // namespace

bool bmp(const uint8_t* rgb, int width, int height, std::vector<uint8_t>* out, std::string* error)
{
    const size_t stride = static_cast<size_t>(width) * 3;
    if (!vq::WriteBmp24(rgb, stride, width, height, kStillLayout, out)) {
        *error = "BMP: picture too large";
        return false;
    }
    return true;
}

} // namespace vqplat::encode
