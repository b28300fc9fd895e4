/*
 * Draws the current record through OpenGL. VQ_GL_Build compiles the programs and fills the mesh
 * buffers once, and VQ_GL_Release undoes it. Render stores the window rectangle in m_win, from
 * which the passes work out their viewports, then draws either the angle setup view or the
 * channels, the highlight frame and the outlines, in that order. Program 0 dewarps, 1 to 4 draw
 * lines, and 5 shows the picture flat for Flip. Rendering also changes the record: it steps
 * transitions and times out the outlines.
 */
#include "fisheye/fish_passes.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "fisheye/fish_mesh.h"
#include "fisheye/fish_rules.h"
#include "fisheye/pipeline.h"

namespace vqfish {

namespace {

constexpr double kOutlineHideSeconds = 10.0;
constexpr int kNineChannels = 9;

// Needs the owning program in use, since glUniform calls write to the current program; the same
// holds for SetFloat.
void SetMatrix(GLint loc, const Matrix4f& m) {
  if (loc < 0) return;
  const Matrix4f t = m.Transpose();  // GL takes columns
  glUniformMatrix4fv(loc, 1, GL_FALSE, &t.m[0][0]);
}

void SetFloat(GLint loc, float v) {
  if (loc >= 0) glUniform1f(loc, v);
}

// Viewport values come from records that may have been stored by anyone: NaN and values
// beyond int range are brought into range before the conversion.
GLint ToGlInt(double v) {
  // Any ordered comparison with NaN is false, so the negated test catches it together with the
  // large negative values, and v != v then tells the two apart.
  if (!(v > -1e9)) return v != v ? 0 : -1000000000;
  if (v > 1e9) return 1000000000;
  return GLint(v);
}

void SafeViewport(double x, double y, double w, double h) {
  // GL refuses a negative size with an error and keeps the old viewport, so such sizes become 0.
  const GLint iw = ToGlInt(w), ih = ToGlInt(h);
  glViewport(ToGlInt(x), ToGlInt(y), iw < 0 ? 0 : iw, ih < 0 ? 0 : ih);
}

bool IsHalfPanoramas(int combType) { return combType == 4 || combType == 17; }

void BuildProgram(int index, vqFISH_PROGRAM_S& p) {
  const std::string vs = fishVertexSource(index);
  const std::string fs = fishFragmentSource(index);
  p.vertexShader = VQ_COMMON_CreateShader(vs.c_str(), GL_VERTEX_SHADER);
  p.fragmentShader = VQ_COMMON_CreateShader(fs.c_str(), GL_FRAGMENT_SHADER);
  p.program = VQ_COMMON_CreateProgram(p.vertexShader, p.fragmentShader, &p.linked);
  if (!p.linked) return;
  const GLuint id = p.program;
  p.s32Location[0] = glGetAttribLocation(id, "Map");
  p.s32Location[1] = glGetAttribLocation(id, "Postion");
  for (GLint loc : p.s32Location)
    if (loc >= 0) glEnableVertexAttribArray(GLuint(loc));
  p.rotPos = glGetUniformLocation(id, "mRotPos");
  glUseProgram(id);
  if (index == 0) {
    p.rotText = glGetUniformLocation(id, "mRotText");
    p.vec4Para = glGetUniformLocation(id, "fVec4Para");
    p.cylindPara = glGetUniformLocation(id, "fCylindPara");
    p.mountMode = glGetUniformLocation(id, "fMountMode");
  }
  if (index >= 1 && index <= 4) {
    p.color = glGetUniformLocation(id, "vColor");
    p.mount = glGetUniformLocation(id, "fMount");
    p.k = glGetUniformLocation(id, "fK");
    p.rangeType = glGetUniformLocation(id, "fRangeType");
  }
  if (index == 0 || index == 5) {
    const char* samplers[3] = {"gSamplerY", "gSamplerU", "gSamplerV"};
    // Sampler i reads texture unit i, where BindPlanes puts plane i. The value stays with the
    // program, so setting it once is enough, but the program has to be in use here.
    for (int i = 0; i < 3; ++i) {
      const GLint loc = glGetUniformLocation(id, samplers[i]);
      if (loc >= 0) glUniform1i(loc, i);
    }
  }
  glUseProgram(0);
}

double WallSeconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

void VQ_GL_Build(vqFISH_SAHDER_S& gl) {
  if (gl.built) return;
  // Attribute enables and the index buffer binding belong to the bound vertex array object, so it
  // has to exist before the programs and meshes are built.
  glGenVertexArrays(1, &gl.vao);
  glBindVertexArray(gl.vao);
  for (int i = 0; i < kFishProgramCount; ++i) BuildProgram(i, gl.prog[i]);
  for (int i = 0; i < 3; ++i)
    gl.textures[i] = VQ_COMMON_CreateTexture(GL_TEXTURE0 + i, GL_TEXTURE_2D, GL_CLAMP_TO_EDGE,
                                             GL_LINEAR);
  glActiveTexture(GL_TEXTURE0);
  for (int model = 0; model < vqFISHEYE_MODEL_NUM; ++model) {
    const FishMesh mesh = fishModelMesh(model);
    if (!mesh.vertices.empty())
      gl.vbo[model] = VQ_COMMON_CreateBuffer(GL_ARRAY_BUFFER, mesh.vertices.size() * 4,
                                             mesh.vertices.data());
    if (!mesh.indices.empty())
      gl.ibo[model] = VQ_COMMON_CreateBuffer(GL_ELEMENT_ARRAY_BUFFER, mesh.indices.size() * 2,
                                             mesh.indices.data());
  }
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  gl.built = true;
}

void VQ_GL_Release(vqFISH_SAHDER_S& gl) {
  if (!gl.built) return;
  glBindVertexArray(0);
  for (int i = 0; i < vqFISHEYE_MODEL_NUM; ++i) {
    VQ_COMMON_DestroyBuffer(gl.vbo[i]);
    VQ_COMMON_DestroyBuffer(gl.ibo[i]);
  }
  for (GLuint t : gl.textures) VQ_COMMON_DestroyTexture(t);
  for (auto& p : gl.prog) {
    VQ_COMMON_DestroyShader(p.vertexShader);
    VQ_COMMON_DestroyShader(p.fragmentShader);
    VQ_COMMON_DestroyProgram(p.program);
  }
  if (gl.vao != 0) glDeleteVertexArrays(1, &gl.vao);
  // Resetting the whole struct puts handles at 0, locations at -1 and built at false, so a
  // repeated release returns early and a later build starts afresh.
  gl = vqFISH_SAHDER_S();
  std::printf("GL Release End!\n");
}

FishGlPasses::FishGlPasses() : m_now(&WallSeconds) {}

void FishGlPasses::Build(CFishCorrect&) { VQ_GL_Build(m_gl); }

void FishGlPasses::Release() { VQ_GL_Release(m_gl); }

void FishGlPasses::BindMesh(const vqFISH_PROGRAM_S& p, int vertexModel, int indexModel) {
  glBindVertexArray(m_gl.vao);
  // glVertexAttribPointer records the buffer bound at that moment, so the vertex buffer has to be
  // bound before the loop. Map sits at byte 0 and Postion at byte 12 of the 24-byte vertex.
  glBindBuffer(GL_ARRAY_BUFFER, m_gl.vbo[vertexModel]);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m_gl.ibo[indexModel]);
  for (int i = 0; i < 2; ++i) {
    const GLint loc = p.s32Location[i];
    if (loc < 0) continue;
    glEnableVertexAttribArray(GLuint(loc));
    glVertexAttribPointer(GLuint(loc), 3, GL_FLOAT, GL_FALSE, kFishVertexBytes,
                          reinterpret_cast<const void*>(uintptr_t(12 * i)));
  }
}

// Bindings are context state that other drawing can change, so the passes that sample the picture
// call this before they draw. Unit 0 is left active.
void FishGlPasses::BindPlanes() {
  for (int i = 0; i < 3; ++i) {
    glActiveTexture(GL_TEXTURE0 + i);
    glBindTexture(GL_TEXTURE_2D, kFishPlaneTexture[i]);
  }
  glActiveTexture(GL_TEXTURE0);
}

// fViewport holds fractions of the window: in an 800 by 600 window at (0, 0), {0.5, 0, 0.5, 0.5}
// gives a 400 by 300 area at x = 400. GL counts y from the bottom.
void FishGlPasses::ChannelViewport(const vqFISHEYE_CHN_ATTR_S& c) {
  const double W = m_win.s32Width, H = m_win.s32Height;
  SafeViewport(m_win.s32X + c.fViewport[0] * W, m_win.s32Y + c.fViewport[1] * H,
               c.fViewport[2] * W, c.fViewport[3] * H);
}

void FishGlPasses::SetDewarpUniforms(const FishChnMatrices& m, const vqFISHEYE_ATTR_S& a,
                                     int combType, vqFISHEYE_MOUNT_MODE_E mount) {
  const vqFISH_PROGRAM_S& p = m_gl.prog[0];
  SetMatrix(p.rotPos, m.rotPos);
  SetMatrix(p.rotText, m.rotText);
  if (p.vec4Para >= 0)
    glUniform4f(p.vec4Para, float(a.stTransSrc.enModel), float(a.stTransDst.enModel),
                m.progress, m.zoom);
  SetFloat(p.cylindPara, IsHalfPanoramas(combType) ? 2.0f : 1.0f);
  const vqFISHEYE_MODEL_E src = a.stTransSrc.enModel;
  const bool flipRows = mount == vqFISHEYE_MOUNT_MODE_0 && src != vqFISHEYE_MODEL_SPHERE &&
                        src != vqFISHEYE_MODEL_HEMISPHERE;
  SetFloat(p.mountMode, flipRows ? 0.0f : 1.0f);
}

void FishGlPasses::Render(CFishCorrect& owner, vqFISHEYE_ATTR_S& a, vqFISH_OUT_INFO_S* out) {
  m_win = owner.EglInfo();
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  glDisable(GL_CULL_FACE);
  const double since = m_now() - (double(a.stActionTime.s64Sec) +
                                  double(a.stActionTime.s64USec) / 1e6);
  // Clearing the flag ahead of the passes hides the outlines in this very frame. A stamp in the
  // future gives a negative age and hides nothing.
  if (since > kOutlineHideSeconds) a.bOutlineShow = 0;
  if (!m_gl.built) return;

  const int n = fishUsableChn(a);
  int fullChn = -1;
  for (int c = 0; c < n && fullChn < 0; ++c)
    if (a.astChn[c].bFullView) fullChn = c;

  if (owner.InitAngle().bEnable) {
    InitAngleView(owner);
  } else {
    DrawChannels(owner, a, fullChn);
    DrawHighlight(a);
    DrawOutlines(a, fullChn);
  }
  glDisable(GL_CULL_FACE);
  glFinish();
  if (out != nullptr && out->bSnap) ReadSnapshot(out);
}

void FishGlPasses::DrawChannels(CFishCorrect& owner, vqFISHEYE_ATTR_S& a, int fullChn) {
  const vqFISH_PROGRAM_S& p = m_gl.prog[0];
  if (!p.linked) return;
  glUseProgram(p.program);
  BindPlanes();
  BindMesh(p, vqFISHEYE_MODEL_HEMISPHERE, vqFISHEYE_MODEL_HEMISPHERE);
  const int combType = a.enCombType;
  const vqFISHEYE_MOUNT_MODE_E mount = a.enMountMode;
  const float wall = owner.InitAngle().fAngle;
  const int n = fishUsableChn(a);
  for (int c = 0; c < n; ++c) {
    // Must come before fishRotMatrix, which reads the transition source this call fills. It also
    // runs for channels that a full view then skips.
    if (!fishStepTransition(a, c)) continue;
    const FishChnMatrices m = fishRotMatrix(a, mount, wall);
    if (m.cullBack) {
      glEnable(GL_CULL_FACE);
      glCullFace(GL_BACK);
    } else {
      glDisable(GL_CULL_FACE);
    }
    SetDewarpUniforms(m, a, combType, mount);
    // A half panorama fills the lower half of the window with the channel's view and the upper
    // half with the same view turned by 180 degrees; at a height of 600 the upper one starts at y0
    // + 300.
    if (IsHalfPanoramas(combType)) {
      const int x0 = m_win.s32X, y0 = m_win.s32Y, W = m_win.s32Width, H = m_win.s32Height;
      SafeViewport(x0, y0, W, H / 2);
      glDrawElements(GL_TRIANGLES, kFishGridIndices, GL_UNSIGNED_SHORT, nullptr);
      // The turn goes into a copy, because the record's transition source and target have to stay
      // as they are for the next step.
      vqFISHEYE_ATTR_S turned = a;
      turned.stTransSrc.fPan += 180.0f;
      turned.stTransDst.fPan += 180.0f;
      SetDewarpUniforms(fishRotMatrix(turned, mount, wall), turned, combType, mount);
      SafeViewport(x0, double(y0) + H / 2, W, H / 2);
      glDrawElements(GL_TRIANGLES, kFishGridIndices, GL_UNSIGNED_SHORT, nullptr);
      continue;
    }
    if (fullChn >= 0) {
      if (c != fullChn) continue;
      glViewport(m_win.s32X, m_win.s32Y, m_win.s32Width, m_win.s32Height);
    } else {
      ChannelViewport(a.astChn[c]);
    }
    // Leaves off the last 100 cells, the outer ring of the hemisphere from 74.25 to 75 degrees,
    // which the half panoramas above do draw.
    glDrawElements(GL_TRIANGLES, kFishGridIndicesInner, GL_UNSIGNED_SHORT, nullptr);
  }
  glDisable(GL_CULL_FACE);
}

// Frames the highlighted channel, except when it is the overview itself or some channel is in full
// view. Without an overview, the frame appears in four-channel layouts only.
void FishGlPasses::DrawHighlight(const vqFISHEYE_ATTR_S& a) {
  const int n = fishUsableChn(a);
  const int hl = a.u8HighlightChn;
  bool anyFull = false;
  for (int c = 0; c < n; ++c) anyFull |= a.astChn[c].bFullView != 0;
  if (!a.bOutlineShow || hl >= n || hl == a.u8OverviewChn || anyFull ||
      !(a.bHasOverview || a.u8ChnNum == 4))
    return;
  const vqFISH_PROGRAM_S& p = m_gl.prog[4];
  if (!p.linked) return;
  glUseProgram(p.program);
  BindMesh(p, vqFISHEYE_MODEL_RECT, vqFISHEYE_MODEL_RECT);
  ChannelViewport(a.astChn[hl]);
  SetMatrix(p.rotPos, Matrix4f(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1));
  if (p.color >= 0) glUniform4fv(p.color, 1, fishChnColor(hl));
  SetFloat(p.mount, 1.0f);
  SetFloat(p.k, a.astChn[hl].fZoom);
  SetFloat(p.rangeType, 1.0f);
  glDrawElements(GL_LINE_LOOP, 4, GL_UNSIGNED_SHORT, nullptr);
}

// Marks on the overview where the field of each PTZ channel lies: one border band per channel,
// turned by that channel's pan and tilt.
void FishGlPasses::DrawOutlines(const vqFISHEYE_ATTR_S& a, int fullChn) {
  const int n = fishUsableChn(a);
  const int ov = a.u8OverviewChn;
  if (!a.bOutlineShow || !a.bHasOverview || ov >= n) return;
  if (fullChn >= 0 && fullChn != ov) return;
  const int program = a.s32OutlineProgram;
  // Program 0 is the dewarp program, so an s32OutlineProgram of 0 draws no outlines.
  if (program < 1 || program > 4) return;
  const vqFISH_PROGRAM_S& p = m_gl.prog[program];
  if (!p.linked) return;
  glUseProgram(p.program);
  const bool nine = a.u8ChnNum == kNineChannels;
  float mountSign = 1.0f;
  // Culling is for program 2, and with nine channels just for mount mode 0. mountSign becomes -1
  // when program 2 meets that mode and stays 1 otherwise.
  if (program == 2 && (!nine || a.enMountMode == vqFISHEYE_MOUNT_MODE_0)) {
    glEnable(GL_CULL_FACE);
    glCullFace(GL_BACK);
    mountSign = a.enMountMode == vqFISHEYE_MOUNT_MODE_0 ? -1.0f : 1.0f;
  }
  BindMesh(p, vqFISHEYE_MODEL_RING, vqFISHEYE_MODEL_RING);
  if (fullChn >= 0)
    glViewport(m_win.s32X, m_win.s32Y, m_win.s32Width, m_win.s32Height);
  else
    ChannelViewport(a.astChn[ov]);
  for (int c = 0; c < n; ++c) {
    const vqFISHEYE_CHN_ATTR_S& chn = a.astChn[c];
    if (chn.enModel != vqFISHEYE_MODEL_PTZ) continue;
    SetMatrix(p.rotPos, fishRotMatrixRange(program, a.enMountMode, chn.fPan, chn.fTilt));
    if (p.color >= 0) glUniform4fv(p.color, 1, fishChnColor(c));
    SetFloat(p.mount, mountSign);
    SetFloat(p.k, chn.fZoom);
    SetFloat(p.rangeType, nine ? 1.0f : 0.0f);
    const bool highlighted = c == a.u8HighlightChn;
    // Bands 1 to 4 are 1, 2, 6 and 8 cells wide, so the highlighted channel gets the broader one
    // of its pair; band 4 starts at byte 2 * 2,400 * 3 = 14,400.
    const int band = nine ? (highlighted ? 4 : 3) : (highlighted ? 2 : 1);
    glDrawElements(GL_TRIANGLES, kFishBandIndices, GL_UNSIGNED_SHORT,
                   reinterpret_cast<const void*>(uintptr_t(fishBandByteOffset(band))));
  }
  glDisable(GL_CULL_FACE);
}

// Shows the picture under the mount mode and angle being set up. It fills a temporary record, so
// the live one keeps its views.
void FishGlPasses::InitAngleView(CFishCorrect& owner) {
  const vqFISHEYE_INITANGLE_S& ia = owner.InitAngle();
  const vqFISH_PROGRAM_S& p = m_gl.prog[0];
  if (!p.linked) return;
  vqFISHEYE_ATTR_S view;
  std::memset(&view, 0, sizeof(view));
  vqFISHEYE_CHN_ATTR_S& c = view.stTransSrc;
  c.enModel = vqFISHEYE_MODEL_HEMISPHERE;
  c.fZoom = 1.0f;
  c.fBaseAngle = 180.0f;
  c.fOrtho[0] = -1;
  c.fOrtho[1] = 1;
  c.fOrtho[2] = -1;
  c.fOrtho[3] = 1;
  c.fNear = -10.0f;
  c.fFar = 100.0f;
  view.stTransDst = c;
  const FishChnMatrices m = fishRotMatrix(view, ia.enMountMode, ia.fAngle);
  glUseProgram(p.program);
  BindPlanes();
  BindMesh(p, vqFISHEYE_MODEL_HEMISPHERE, vqFISHEYE_MODEL_HEMISPHERE);
  SetMatrix(p.rotPos, m.rotPos);
  SetMatrix(p.rotText, m.rotText);
  if (p.vec4Para >= 0) glUniform4f(p.vec4Para, 5, 5, 0, 1);
  SetFloat(p.cylindPara, 1.0f);
  SetFloat(p.mountMode, 1.0f);
  // fY counts from the top and GL from the bottom: with a height of 600, fY 50 and fHeight 200,
  // the lower edge is at 350.
  SafeViewport(ia.fX, double(m_win.s32Height) - ia.fY - ia.fHeight, ia.fWidth, ia.fHeight);
  glDrawElements(GL_TRIANGLES, kFishGridIndicesInner, GL_UNSIGNED_SHORT, nullptr);
}

void FishGlPasses::ReadSnapshot(vqFISH_OUT_INFO_S* out) {
  // A width of 1918 becomes 1920. Rows of width * 3 bytes are then a multiple of 4, so the pack
  // alignment adds no padding and the stride is exact.
  const int64_t width = (int64_t(m_win.s32Width) + 3) / 4 * 4;
  const int64_t height = m_win.s32Height;
  if (width <= 0 || height <= 0 || width * height * 3 > (int64_t(1) << 30)) return;
  const GLsizeiptr bytes = GLsizeiptr(width * height * 3);
  GLuint pbo = 0;
  glGenBuffers(1, &pbo);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, pbo);
  glBufferData(GL_PIXEL_PACK_BUFFER, bytes, nullptr, GL_STREAM_READ);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels(m_win.s32X, m_win.s32Y, GLsizei(width), GLsizei(height), GL_BGR,
               GL_UNSIGNED_BYTE, nullptr);
  const void* mapped = glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, bytes, GL_MAP_READ_BIT);
  if (mapped != nullptr) {
    // The mapping ends below; the caller gets a copy that stays until the next snapshot.
    const uint8_t* src = static_cast<const uint8_t*>(mapped);
    m_snapshot.assign(src, src + bytes);
    glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
    vqIMAGE_S& img = out->stFishImgOut[0];
    img.pDataAddr[0] = m_snapshot.data();
    img.width[0] = int32_t(width);
    img.height[0] = int32_t(height);
    img.stride[0] = int32_t(width * 3);
  }
  // Left bound, the buffer would catch later pixel reads meant for client memory.
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  glDeleteBuffers(1, &pbo);
}

void FishGlPasses::Flip(CFishCorrect& owner, const vqFISHEYE_ATTR_S& a) {
  m_win = owner.EglInfo();
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glDisable(GL_CULL_FACE);
  const vqFISH_PROGRAM_S& p = m_gl.prog[5];
  std::printf("(s32Location[0],s32Location[1]) is (%d,%d)\n", p.s32Location[0],
              p.s32Location[1]);
  if (!m_gl.built || !p.linked) return;
  glUseProgram(p.program);
  BindPlanes();
  BindMesh(p, vqFISHEYE_MODEL_QUAD, vqFISHEYE_MODEL_QUAD);
  Pipeline pipe;
  // The size test keeps the divisions below from meeting 0; when it fails, the transform of a
  // fresh Pipeline is used.
  if (a.u8ChnNum > 0 && m_win.s32Width > 0 && m_win.s32Height > 0) {
    const vqFISHEYE_CHN_ATTR_S& c = a.astChn[0];
    pipe.Scale(c.fZoom, c.fZoom, c.fZoom);
    // Pan and tilt are divided by the window size here: a pan of 96 in a 1920 wide window shifts
    // by 0.05, and a positive tilt goes negative in y.
    pipe.WorldPos(c.fPan / m_win.s32Width, -c.fTilt / m_win.s32Height, 0);
    pipe.Rotate(0, 180, 0);
  }
  SetMatrix(p.rotPos, pipe.GetWorldTrans());
  glViewport(m_win.s32X, m_win.s32Y, m_win.s32Width, m_win.s32Height);
  glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, nullptr);
  glFinish();
}

}  // namespace vqfish
