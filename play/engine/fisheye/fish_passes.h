// The GL side of CFishCorrect: the seven programs, the meshes of models 0 to 10 in static
// buffers, and the passes that draw the current record every frame. Everything here runs on
// the thread that holds the owning view's GL context (a 3.2 core context). The picture is
// not uploaded here: the passes sample the context's textures named 1, 2 and 3 as the Y, U
// and V planes, which the view creates first.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "fisheye/FishCorrect.h"
#include "fisheye/fish_gl.h"
#include "fisheye/fish_matrix.h"
#include "fisheye/fish_shaders.h"

namespace vqfish {

// One program with the locations the passes use (-1 where the program has none).
struct vqFISH_PROGRAM_S {
  GLuint vertexShader = 0;
  GLuint fragmentShader = 0;
  GLuint program = 0;
  bool linked = false;
  GLint s32Location[2] = {-1, -1};  // "Map", "Postion"
  GLint rotPos = -1, rotText = -1, vec4Para = -1, cylindPara = -1, mountMode = -1;
  GLint color = -1, mount = -1, k = -1, rangeType = -1;
};

struct vqFISH_SAHDER_S {
  vqFISH_PROGRAM_S prog[kFishProgramCount];
  GLuint vbo[vqFISHEYE_MODEL_NUM] = {};
  GLuint ibo[vqFISHEYE_MODEL_NUM] = {};
  GLuint textures[3] = {};
  GLuint vao = 0;
  bool built = false;
};

// The texture names the passes sample as Y, U and V.
constexpr GLuint kFishPlaneTexture[3] = {1, 2, 3};

void VQ_GL_Build(vqFISH_SAHDER_S& gl);
void VQ_GL_Release(vqFISH_SAHDER_S& gl);

class FishGlPasses : public IFishEyePasses {
 public:
  FishGlPasses();
  ~FishGlPasses() override = default;

  void Build(CFishCorrect& owner) override;
  void Release() override;
  void Render(CFishCorrect& owner, vqFISHEYE_ATTR_S& attr, vqFISH_OUT_INFO_S* out) override;
  void Flip(CFishCorrect& owner, const vqFISHEYE_ATTR_S& attr) override;

  // Wall-clock seconds since 1970 as the mouse controller stamps its actions (a seam for
  // tests of the 10 s outline time-out).
  void SetWallClock(std::function<double()> now) { m_now = std::move(now); }
  const vqFISH_SAHDER_S& Objects() const { return m_gl; }
  // The last snapshot: BGR rows bottom to top as GL reads them, width rounded up to 4.
  const std::vector<uint8_t>& SnapshotPixels() const { return m_snapshot; }

 private:
  void BindMesh(const vqFISH_PROGRAM_S& p, int vertexModel, int indexModel);
  void BindPlanes();
  void SetDewarpUniforms(const FishChnMatrices& m, const vqFISHEYE_ATTR_S& a,
                         int combType, vqFISHEYE_MOUNT_MODE_E mount);
  void DrawChannels(CFishCorrect& owner, vqFISHEYE_ATTR_S& a, int fullChn);
  void DrawHighlight(const vqFISHEYE_ATTR_S& a);
  void DrawOutlines(const vqFISHEYE_ATTR_S& a, int fullChn);
  void InitAngleView(CFishCorrect& owner);
  void ReadSnapshot(vqFISH_OUT_INFO_S* out);
  void ChannelViewport(const vqFISHEYE_CHN_ATTR_S& c);

  vqFISH_SAHDER_S m_gl;
  std::function<double()> m_now;
  std::vector<uint8_t> m_snapshot;
  zkEGL_INFO_S m_win{};
};

}  // namespace vqfish
