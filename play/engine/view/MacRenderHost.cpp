/*
 * Cuts the largest even-sided centred square out of an I420 picture, which is the host's default
 * crop, and forwards the default session factory to the one in FishEyeCSession.
 */
#include "view/MacRenderHost.h"

#include <cstring>

#include "view/FishEyeCSession.h"

namespace vqview {

bool IMacRenderHost::CorrectFishEyeFrame(const MacPicture& in, uint8_t* buffer, size_t size,
                                         MacPicture* out) {
  return CropToCentredSquare(in, buffer, size, out);
}

bool CropToCentredSquare(const MacPicture& in, uint8_t* buffer, size_t size, MacPicture* out) {
  if (in.width <= 0 || in.height <= 0 || buffer == nullptr || out == nullptr) return false;
  for (int i = 0; i < 3; ++i)
    if (in.data[i] == nullptr || in.stride[i] < (i == 0 ? in.width : in.width / 2)) return false;
  const int side = (in.width < in.height ? in.width : in.height) & ~1;
  const int half = side / 2;
  if (side <= 0) return false;
  const uint64_t need = uint64_t(side) * side + 2ull * half * half;
  if (need > size) return false;
  // For 1920 x 1080 the side is 1080, x0 is 420 and the chroma offset 210; the buffer needs
  // 1749600 bytes, with U at 1166400 and V at 1458000. Even offsets keep the halved chroma on the
  // same pixels as the luma.
  const int x0 = ((in.width - side) / 2) & ~1;
  const int y0 = ((in.height - side) / 2) & ~1;
  uint8_t* planes[3] = {buffer, buffer + size_t(side) * side,
                        buffer + size_t(side) * side + size_t(half) * half};
  for (int p = 0; p < 3; ++p) {
    const int n = p == 0 ? side : half;
    const int ox = p == 0 ? x0 : x0 / 2, oy = p == 0 ? y0 : y0 / 2;
    for (int r = 0; r < n; ++r)
      std::memcpy(planes[p] + size_t(r) * n,
                  in.data[p] + size_t(oy + r) * size_t(in.stride[p]) + size_t(ox), size_t(n));
    // The result points into buffer, which must outlive it.
    out->data[p] = planes[p];
    out->stride[p] = n;
  }
  out->width = side;
  out->height = side;
  out->placeholder = in.placeholder;
  return true;
}

std::unique_ptr<IFishEyeSession> MakeDefaultFishEyeSession() { return MakeFishEyeCSession(); }

}  // namespace vqview
