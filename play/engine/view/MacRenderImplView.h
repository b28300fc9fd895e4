// The core-profile view of the primitive renderer: draws each I420 picture at once on the
// calling render thread with a 3.2 core context, offers the renderer's draw primitives
// (lines, rectangles, filled rectangles, slot pictures), and dewarps fisheye pictures,
// keeping each window's fisheye parameters in "fisheye_param.txt".
#pragma once

#include <memory>
#include <string>

#include "view/FishParamStore.h"
#include "view/MacRenderHost.h"
#include "view/vq_gl_draw.h"
#include "platform/vq_view.h"

namespace vqview {

constexpr int kNoFisheye = vqFISHEYE_COMB_TYPE_NUM;  // 41
constexpr int kPictureSlots = 24;                    // slots 1 to 23 are used
constexpr int kMaxLines = kPointFloats / 4;          // 64
constexpr int kMaxRects = kPointFloats / 8;          // 32

struct MacViewOptions {
  std::string settingsFolder;             // folder of "fisheye_param.txt"; empty: none
  FishParamStore* store = nullptr;        // default: the process-wide store
  FishEyeSessionFactory fishFactory;      // default: MakeDefaultFishEyeSession
};

class MacRenderImplView {
 public:
  // The view on the window handle (an X window or an offscreen target), or null with the
  // reason when GL cannot be set up. The host must outlive the view.
  static std::unique_ptr<MacRenderImplView> initParent(vqplat::WindowHandle parent,
                                                       IMacRenderHost* host,
                                                       MacViewOptions options = {},
                                                       std::string* error = nullptr);
  // Saves the fisheye settings and releases the GL objects (clearGLContext).
  ~MacRenderImplView();
  MacRenderImplView(const MacRenderImplView&) = delete;
  MacRenderImplView& operator=(const MacRenderImplView&) = delete;

  // Draws the picture now and shows it; always 0. Nothing is drawn before the first reshape.
  int Update(const MacPicture& picture);
  // Takes the new size of the view; the view's redraw handler calls it on resize.
  void reshape();

  int FishSetMode(int combType);
  int FishControl(const void* request);
  bool WindowInZoomStatus() const { return false; }

  // Draw primitives, for the renderer's wrapper draw callback (context held by Update).
  int SetColor(const vq_color* color);
  int DrawLine(const vq_rect* rects, int count);
  int DrawRect(const vq_rect* rects, int count);
  int DrawSolidRect(const vq_rect* rects, int count, float alpha);
  int DrawHollowCircle(const vq_rect*, int) { return -1; }
  int DrawText(const void*, int) { return -1; }
  int UploadPictureFromMemory(int, const void*) { return 0; }
  int DeletePicture(int) { return 0; }
  int DrawPicture(int slot, const vq_rect* rect, float alpha);

  // Saves the fisheye record and drops the fisheye handle; both modes return to 41.
  void clearGLContext();

  vqplat::View& view() { return *m_view; }
  int CurrentFisheyeMode() const { return m_current_fisheye_mode; }
  // Uploads of slot pictures so far (each costs a texture upload).
  int RgbaUploadCount() const { return m_rgba_uploads; }

 private:
  MacRenderImplView(std::unique_ptr<vqplat::View> view, IMacRenderHost* host,
                    MacViewOptions options);
  void ReshapeLocked();
  void UploadPlanes(const MacPicture& p);
  void DrawFisheye(const MacPicture& p);
  void DrawPlain(const MacPicture& p);
  std::string SettingsKey() const;

  std::unique_ptr<vqplat::View> m_view;
  IMacRenderHost* base_render_;
  MacViewOptions m_options;
  vq_texture texture_yuv_;
  vq_shader shader_yuv_;
  vq_texture texture_normal_;
  vq_shader shader_normal_;
  vq_texture texture_rgba_[kPictureSlots];
  vq_shader shader_rgba_;
  std::unique_ptr<IFishEyeSession> m_fish_handle;
  std::unique_ptr<uint8_t[]> m_correct_fisheye_yuv_;
  size_t m_correct_fisheye_yuv_size_ = 0;
  vqIMAGE_S m_stFishImgIn{};
  vqFISH_OUT_INFO_S m_stFishOutInfo{};
  int m_last_fisheye_mode = kNoFisheye;
  int m_current_fisheye_mode = kNoFisheye;
  bool m_fish_eye_init = false;
  int m_frame_width = 0;
  int m_frame_height = 0;
  int last_video_proportion_ = -1;
  int last_clip_picture_ = -1;
  bool init_over_ = false;
  int m_rgba_uploads = 0;
};

}  // namespace vqview
