// What the core-profile view needs from the renderer that owns it (CAppleRender over
// CBaseRender) and the fisheye engine it dewarps with. Both are small interfaces so that the
// view is built and tested before those exist; the renderer implements IMacRenderHost and
// hands each decoded I420 picture to MacRenderImplView::Update.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "fisheye/fish_attr.h"

namespace vqview {

// A decoded I420 picture: Y of width x height, U and V of width / 2 x height / 2, each plane
// with its own row stride in bytes.
struct MacPicture {
  const uint8_t* data[3] = {};
  int stride[3] = {};
  int width = 0;
  int height = 0;
  bool placeholder = false;  // a stand-in picture: the proportion is not applied
};

// Rectangle in view pixels, from the top left.
struct MacRect {
  int left = 0, top = 0, right = 0, bottom = 0;
};

// A picture of the renderer's picture slots 1 to 23: RGBA rows.
struct MacSlotPicture {
  const uint8_t* rgba = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes per row, at least width x 4
  bool hasAlpha = false;
};

// The view's fractions-of-the-view coordinates, 0 to 1, y growing downwards.
struct vq_rect {
  float left, top, right, bottom;
};

struct vq_color {
  float red, green, blue;
};

class IMacRenderHost {
 public:
  virtual ~IMacRenderHost() = default;
  virtual void SetPictureSize(int width, int height) { (void)width, (void)height; }
  virtual bool PictureSizeKnown() const { return false; }
  // The picture's target rectangle inside a view of the given size (proportion and zoom).
  virtual bool GetPicRectAndBltRect(int viewWidth, int viewHeight, MacRect* blt) {
    (void)viewWidth, (void)viewHeight, (void)blt;
    return false;
  }
  virtual int ProportionMode() const { return 0; }
  // Counts every change of the digital zoom.
  virtual int ZoomChangeCount() const { return 0; }
  // The stored view area (left, top, right, bottom of the visible window) while it is active.
  virtual bool ViewArea(MacRect* area) const {
    (void)area;
    return false;
  }
  // The wrapper draw callback: called after the picture, before the buffer is shown; it may
  // call the view's draw primitives.
  virtual void WrapperDraw() {}
  // The window's fisheye key (key text, key number); an empty text means no settings.
  virtual std::string FisheyeKeyText() const { return std::string(); }
  virtual int FisheyeKeyNumber() const { return 0; }
  virtual bool SlotPicture(int slot, MacSlotPicture* out) const {
    (void)slot, (void)out;
    return false;
  }
  // Crops a picture to its centred square into `buffer` (size bytes); false when it does
  // not fit. The default is CropToCentredSquare.
  virtual bool CorrectFishEyeFrame(const MacPicture& in, uint8_t* buffer, size_t size,
                                   MacPicture* out);
};

// The centred square of an I420 picture (even side), packed into `buffer`.
bool CropToCentredSquare(const MacPicture& in, uint8_t* buffer, size_t size, MacPicture* out);

// One fisheye handle as the view uses it (the fishEye C functions over CFishCorrect). Every
// call is made with the view's context current.
class IFishEyeSession {
 public:
  virtual ~IFishEyeSession() = default;
  // `saved` (may be null) is the window's saved record of layout `combType`.
  virtual bool Init(const vqFISH_INTRIC_PARA_S& para, const vqFISHEYE_ATTR_S* saved,
                    int combType) = 0;
  virtual void SetMode(int combType) = 0;
  virtual void Correct(vqIMAGE_S* image, vqFISH_OUT_INFO_S* out,
                       const vqFISH_RENDER_RANGE_S& range) = 0;
  // Releases the GL objects and gives the current record.
  virtual void Release(vqFISHEYE_ATTR_S* current) = 0;
  // A mouse or PTZ request; false when refused.
  virtual bool UIControl(const void* request) = 0;
};

using FishEyeSessionFactory = std::function<std::unique_ptr<IFishEyeSession>()>;

// A handle of the fishEye functions (FishEyeCSession.h): the engine with its GL passes and its
// mouse controller; null when it cannot be made.
std::unique_ptr<IFishEyeSession> MakeDefaultFishEyeSession();

}  // namespace vqview
