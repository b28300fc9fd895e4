#include "MacRenderHost.h"

#include <cstring>

#include "FishCorrect.h"
#include "fish_passes.h"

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
    out->data[p] = planes[p];
    out->stride[p] = n;
  }
  out->width = side;
  out->height = side;
  out->placeholder = in.placeholder;
  return true;
}

namespace {

class DefaultSession : public IFishEyeSession {
 public:
  DefaultSession() {
    auto passes = std::make_unique<vqfish::FishGlPasses>();
    m_passes = passes.get();
    m_fish.SetPasses(std::move(passes));
  }
  bool Init(const vqFISH_INTRIC_PARA_S& para, const vqFISHEYE_ATTR_S* saved,
            int combType) override {
    if (saved != nullptr) m_fish.fishSetAttrAll(saved, combType);
    return m_fish.fishCorrectInit(para, combType);
  }
  void SetMode(int combType) override { m_fish.fishSetMode(combType); }
  void Correct(vqIMAGE_S* image, vqFISH_OUT_INFO_S* out,
               const vqFISH_RENDER_RANGE_S& range) override {
    m_fish.fishCorrect(image, out, range);
  }
  void Release(vqFISHEYE_ATTR_S* current) override {
    if (current) m_fish.fishGetParam(current);
    m_passes->Release();  // a second release (the engine's own, later) finds nothing left
  }
  bool UIControl(const void*) override { return false; }

 private:
  vqfish::CFishCorrect m_fish;
  vqfish::FishGlPasses* m_passes = nullptr;
};

}  // namespace

std::unique_ptr<IFishEyeSession> MakeDefaultFishEyeSession() {
  return std::make_unique<DefaultSession>();
}

}  // namespace vqview
