#include "view/FishEyeCSession.h"

#include "fisheye/fisheye_api.h"

namespace vqview {

namespace {

class FishEyeCSession : public IFishEyeSession {
 public:
  explicit FishEyeCSession(FISHEYE_HANDLE h) : m_handle(h) {}
  // The owner releases with its context current; this is the last resort.
  ~FishEyeCSession() override {
    if (m_handle) fishEyeRealese(&m_handle);
  }
  bool Init(const vqFISH_INTRIC_PARA_S& para, const vqFISHEYE_ATTR_S* saved,
            int combType) override {
    return saved ? fishEyeInitV1(m_handle, &para, saved, combType)
                 : fishEyeInit(m_handle, &para, combType);
  }
  void SetMode(int combType) override { fishEyeSetMode(m_handle, combType); }
  void Correct(vqIMAGE_S* image, vqFISH_OUT_INFO_S* out,
               const vqFISH_RENDER_RANGE_S& range) override {
    fishEyeCorrect(m_handle, image, out, range);
  }
  void Release(vqFISHEYE_ATTR_S* current) override {
    if (m_handle) fishEyeRealeseV1(&m_handle, current);
    m_handle = nullptr;
  }
  bool UIControl(const void* request) override {
    // The request is in and out: the engine writes the window size and the pressed channel.
    return fishEyeUIControl(m_handle,
                            static_cast<_FISH_CONTROL_REQ_S_*>(const_cast<void*>(request)));
  }

 private:
  FISHEYE_HANDLE m_handle;
};

}  // namespace

std::unique_ptr<IFishEyeSession> MakeFishEyeCSession() {
  FISHEYE_HANDLE h = fishEyeCreate();
  if (h == nullptr) return nullptr;
  return std::make_unique<FishEyeCSession>(h);
}

}  // namespace vqview
