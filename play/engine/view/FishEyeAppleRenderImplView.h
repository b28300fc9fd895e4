// The fisheye view of the picture renderer: uploads each I420 picture into three one-channel
// textures and draws it as a plain full-view quad, or, once a fisheye layout was chosen,
// hands the frame to the fisheye engine, which samples those same textures. Pictures are
// drawn on the render thread (Update) and redrawn on the main queue (drawRect); both go
// through drawFrame, which one mutex for all such views and the view's context lock
// serialise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "view/MacRenderHost.h"
#include "view/vq_gl_draw.h"
#include "platform/vq_view.h"

namespace vqview {

struct FishViewOptions {
  FishEyeSessionFactory fishFactory;  // default: MakeFishEyeCSession
};

class FishEyeAppleRenderImplView {
 public:
  // The view on the window handle with its GL resources, or null (with the reason) when GL
  // cannot be set up. `render` is the owning renderer; it is kept, not owned.
  static std::unique_ptr<FishEyeAppleRenderImplView> initParent(
      vqplat::WindowHandle parent, IMacRenderHost* render, FishViewOptions options = {},
      std::string* error = nullptr);
  ~FishEyeAppleRenderImplView();  // UnInit_
  FishEyeAppleRenderImplView(const FishEyeAppleRenderImplView&) = delete;
  FishEyeAppleRenderImplView& operator=(const FishEyeAppleRenderImplView&) = delete;

  int Update(const MacPicture* picture) { return drawFrame(picture); }
  // Draws now: the picture, or the current textures again when null. 0, or -1 when the
  // picture cannot be taken or the context cannot be made current.
  int drawFrame(const MacPicture* picture);
  // Creates the fisheye handle on first use; the layout applies with the next picture.
  int FishSetMode(int combType);
  // -1 without a fisheye handle, else 1 when the engine took the request and 0 when not.
  int FishControl(void* request);
  void reshape();
  // The main queue's redraw: the current textures again once a picture was received.
  void drawRect();
  bool UnInit_();

  vqplat::View& view() { return *m_view; }
  bool HasFishEyeHandle() const;
  int RequestedFishEyeType() const;
  int AppliedFishEyeType() const;
  // Texture storage made so far (once per picture size).
  int TextureAllocations() const;
  // Snapshots: with the flag set, the engine reads each dewarped frame back into a copy
  // that FishOutInfo().stFishImgOut[0] points to until the next snapshot.
  void SetSnapshot(bool on);
  vqFISH_OUT_INFO_S FishOutInfo() const;

 private:
  FishEyeAppleRenderImplView(std::unique_ptr<vqplat::View> view, IMacRenderHost* render,
                             FishViewOptions options);
  bool InitOpenGL_();
  bool setupProgram();
  bool setupTextures();
  bool setupVertices();
  bool Init_(int width, int height);
  void drawPlane(GLint sampler, int unit, const uint8_t* plane, int width, int height,
                 int stride);

  std::unique_ptr<vqplat::View> m_view;
  bool m_bIsInitialized = false;
  bool m_bHasFrameRecevied = false;
  IMacRenderHost* m_pBaseRender;
  FishViewOptions m_options;
  GLuint m_nProgram = 0;
  GLuint m_nTextureYUV[3] = {};
  GLint m_nPosition = -1;
  GLint m_nTexcoord = -1;
  GLint m_YSampler = -1;
  GLint m_USampler = -1;
  GLint m_VSampler = -1;
  GLuint VAO = 0;
  GLuint VBO = 0;
  int m_nPicWidth = 0;
  int m_nPicHeight = 0;
  std::unique_ptr<uint8_t[]> m_planeBuffer;  // released in UnInit_; nothing fills it
  size_t m_planeBufferSize = 0;
  std::unique_ptr<IFishEyeSession> m_pFishEyeHandle;
  int m_preFishEyeType;
  int m_curFishEyeType;
  vqIMAGE_S m_stFishImgIn{};
  vqFISH_OUT_INFO_S m_stFishOutInfo{};
  float m_fWidth = 0.0f;
  float m_fHeight = 0.0f;
  int m_textureAllocations = 0;
  // Guards the handle pointer for the mouse requests, which do not wait for drawing. It is
  // changed only with the drawing mutex held too (drawing mutex first).
  mutable std::mutex m_fishMutex;
};

}  // namespace vqview
