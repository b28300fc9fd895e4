/*
 * Draws I420 pictures into one native view with OpenGL, as a textured quad or through a fisheye
 * session. initParent makes the view, builds the GL objects and installs a redraw handler; after
 * that both new pictures and redraws end in drawFrame. FishSetMode creates the session and notes
 * the wanted layout, which Init_ passes on when the next picture arrives. The drawing mutex is
 * taken before the context lock and m_fishMutex, and is not held across calls to methods that take
 * it themselves, since std::mutex is not recursive.
 */
#include "view/FishEyeAppleRenderImplView.h"

#include <cstring>

#include "view/FishEyeCSession.h"
#include "platform/vq_main_queue.h"

namespace vqview {

namespace {

// Means no layout. Both type fields start with it, so a first picture without an earlier
// FishSetMode finds them equal and Init_ sends no mode.
constexpr int kNoFishEye = vqFISHEYE_COMB_TYPE_NUM;
constexpr int kMaxPictureSide = 16384;
const vqFISH_INTRIC_PARA_S kIntrinsic{{1.0f, 1.0f, 1.0f}, 0.0f, 0};

// Position x, y and texture s, t of the full-view quad.
const float kQuad[16] = {-1, -1, 0, 1, 1, -1, 1, 1, 1, 1, 1, 0, -1, 1, 0, 0};

const char kVertex[] = R"(#version 150
in vec2 position;
in vec2 texcoord;
out vec2 v_texcoord;
void main() {
  gl_Position = vec4(position.x, position.y, 0.0, 1.0);
  v_texcoord = texcoord;
}
)";

// One mutex for every fisheye view: the engine's passes share GL state assumptions.
std::mutex& DrawMutex() {
  static std::mutex m;
  return m;
}

GLuint CreateShader(GLenum type, const char* source) {
  const GLuint shader = glCreateShader(type);
  if (shader == 0) return 0;
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok != GL_TRUE) {
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

GLuint CreateProgram(GLuint vertex, GLuint fragment) {
  if (vertex == 0 || fragment == 0) return 0;
  const GLuint program = glCreateProgram();
  if (program == 0) return 0;
  glAttachShader(program, vertex);
  glAttachShader(program, fragment);
  glLinkProgram(program);
  GLint ok = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (ok != GL_TRUE) {
    glDeleteProgram(program);
    return 0;
  }
  return program;
}

// A side of at least 2 keeps the halved U and V planes at 1 or more. The pointers carry no length,
// so the caller must supply the full rows.
bool PictureUsable(const MacPicture& p) {
  if (p.width < 2 || p.height < 2 || p.width > kMaxPictureSide || p.height > kMaxPictureSide)
    return false;
  for (int i = 0; i < 3; ++i)
    if (p.data[i] == nullptr || p.stride[i] < (i == 0 ? p.width : p.width / 2)) return false;
  return true;
}

}  // namespace

std::unique_ptr<FishEyeAppleRenderImplView> FishEyeAppleRenderImplView::initParent(
    vqplat::WindowHandle parent, IMacRenderHost* render, FishViewOptions options,
    std::string* error) {
  auto view = vqplat::View::create(parent, vqplat::GlProfile::Core32, error);
  if (!view) return nullptr;
  std::unique_ptr<FishEyeAppleRenderImplView> self(
      new FishEyeAppleRenderImplView(std::move(view), render, std::move(options)));
  if (!self->InitOpenGL_()) {
    if (error) *error = "fisheye view: GL set-up failed";
    return nullptr;
  }
  // The handler captures the bare pointer: moving the unique_ptr out to the caller does not move
  // the object, and the destructor clears the handler before the object goes.
  FishEyeAppleRenderImplView* raw = self.get();
  self->m_view->set_redraw_handler([raw] {
    raw->reshape();
    raw->drawRect();
  });
  // Sets the view size now, because drawFrame would otherwise use the 0 x 0 start values until the
  // first redraw.
  self->reshape();
  return self;
}

FishEyeAppleRenderImplView::FishEyeAppleRenderImplView(std::unique_ptr<vqplat::View> view,
                                                       IMacRenderHost* render,
                                                       FishViewOptions options)
    : m_view(std::move(view)),
      m_pBaseRender(render),
      m_options(std::move(options)),
      m_preFishEyeType(kNoFishEye),
      m_curFishEyeType(kNoFishEye) {
  if (!m_options.fishFactory) m_options.fishFactory = &MakeFishEyeCSession;
}

FishEyeAppleRenderImplView::~FishEyeAppleRenderImplView() {
  // No redraw may run into a view that is going away.
  m_view->set_redraw_handler(nullptr);
  vqplat::main_queue().cancel_redraw(m_view.get());
  UnInit_();
}

// setupProgram must come before setupVertices, which needs the attribute locations it looks up.
// m_bIsInitialized is set on full success alone; while it is false drawFrame returns -1 and
// UnInit_ does nothing.
bool FishEyeAppleRenderImplView::InitOpenGL_() {
  std::lock_guard<std::mutex> draw(DrawMutex());
  if (!m_view->lock()) return false;
  glDisable(GL_DITHER);
  // The textures first: the engine samples the context's textures named 1, 2 and 3.
  const bool ok = setupTextures() && setupProgram() && setupVertices();
  if (ok) {
    glUseProgram(m_nProgram);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    m_bIsInitialized = true;
  }
  m_view->unlock();
  return ok;
}

bool FishEyeAppleRenderImplView::setupProgram() {
  const GLuint vs = CreateShader(GL_VERTEX_SHADER, kVertex);
  const GLuint fs = CreateShader(GL_FRAGMENT_SHADER, vq_yuv_fragment_source());
  m_nProgram = CreateProgram(vs, fs);
  if (vs) glDeleteShader(vs);
  if (fs) glDeleteShader(fs);
  if (m_nProgram == 0) return false;
  m_nPosition = glGetAttribLocation(m_nProgram, "position");
  m_nTexcoord = glGetAttribLocation(m_nProgram, "texcoord");
  m_YSampler = glGetUniformLocation(m_nProgram, "s_textureY");
  m_USampler = glGetUniformLocation(m_nProgram, "s_textureU");
  m_VSampler = glGetUniformLocation(m_nProgram, "s_textureV");
  return m_nPosition >= 0 && m_nTexcoord >= 0 && m_YSampler >= 0 && m_USampler >= 0 &&
         m_VSampler >= 0;
}

// Texture i stays paired with unit i: 0 is Y, 1 is U, 2 is V. No storage is made here, since the
// picture size is not known until Init_.
bool FishEyeAppleRenderImplView::setupTextures() {
  glGenTextures(3, m_nTextureYUV);
  for (int i = 0; i < 3; ++i) {
    glActiveTexture(GL_TEXTURE0 + i);
    glBindTexture(GL_TEXTURE_2D, m_nTextureYUV[i]);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  }
  glActiveTexture(GL_TEXTURE0);
  return true;
}

bool FishEyeAppleRenderImplView::setupVertices() {
  glGenVertexArrays(1, &VAO);
  if (VAO == 0) return false;
  glGenBuffers(1, &VBO);
  if (VBO == 0) {
    glDeleteVertexArrays(1, &VAO);
    VAO = 0;
    return false;
  }
  glBindVertexArray(VAO);
  glBindBuffer(GL_ARRAY_BUFFER, VBO);
  glBufferData(GL_ARRAY_BUFFER, sizeof(kQuad), kQuad, GL_DYNAMIC_DRAW);
  // A vertex is 4 floats, 16 bytes: position at offset 0 and texture coordinates at offset 8. The
  // VAO records this together with the VBO bound now, so drawFrame need bind just the VAO.
  const GLsizei stride = 4 * sizeof(float);
  glEnableVertexAttribArray(GLuint(m_nPosition));
  glVertexAttribPointer(GLuint(m_nPosition), 2, GL_FLOAT, GL_FALSE, stride, nullptr);
  glEnableVertexAttribArray(GLuint(m_nTexcoord));
  glVertexAttribPointer(GLuint(m_nTexcoord), 2, GL_FLOAT, GL_FALSE, stride,
                        reinterpret_cast<const void*>(2 * sizeof(float)));
  glBindVertexArray(0);
  return true;
}

// Runs with the context current and for new pictures only; a redraw without a picture skips it, so
// it does not apply a new layout. The first picture gets storage because the kept size starts at 0
// x 0.
bool FishEyeAppleRenderImplView::Init_(int width, int height) {
  if (width == m_nPicWidth && height == m_nPicHeight && m_curFishEyeType == m_preFishEyeType)
    return true;
  if (width != m_nPicWidth || height != m_nPicHeight) {
    m_nPicWidth = width;
    m_nPicHeight = height;
    const int ws[3] = {width, width / 2, width / 2};
    const int hs[3] = {height, height / 2, height / 2};
    for (int i = 0; i < 3; ++i) {
      glActiveTexture(GL_TEXTURE0 + i);
      glBindTexture(GL_TEXTURE_2D, m_nTextureYUV[i]);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, ws[i], hs[i], 0, GL_RED, GL_UNSIGNED_BYTE, nullptr);
    }
    ++m_textureAllocations;
  }
  if (m_curFishEyeType != m_preFishEyeType) {
    if (m_pFishEyeHandle) m_pFishEyeHandle->SetMode(m_curFishEyeType);
    m_preFishEyeType = m_curFishEyeType;
  }
  return true;
}

// Needs the program in use, because glUniform1i writes to the current program, and storage from
// Init_ of at least this size.
void FishEyeAppleRenderImplView::drawPlane(GLint sampler, int unit, const uint8_t* plane,
                                           int width, int height, int stride) {
  glUniform1i(sampler, unit);
  glActiveTexture(GL_TEXTURE0 + unit);
  glBindTexture(GL_TEXTURE_2D, m_nTextureYUV[unit]);
  // Row length counts pixels, which are single bytes here: for width 1280 and stride 1344 GL reads
  // 1280 bytes and steps 1344. It goes back to 0 afterwards, since planes without padding leave it
  // untouched.
  if (stride != width) glPixelStorei(GL_UNPACK_ROW_LENGTH, stride);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RED, GL_UNSIGNED_BYTE, plane);
  if (stride != width) glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

int FishEyeAppleRenderImplView::drawFrame(const MacPicture* picture) {
  if (picture != nullptr && !PictureUsable(*picture)) return -1;
  std::lock_guard<std::mutex> draw(DrawMutex());
  if (!m_bIsInitialized || !m_view->lock()) return -1;
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  // Set again per frame, as the fisheye passes run in this same context. Alignment 1 matters for
  // odd chroma rows: with the default of 4, GL would step 484 bytes over a 481-byte row.
  glUseProgram(m_nProgram);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  if (picture != nullptr) {
    Init_(picture->width, picture->height);
    m_bHasFrameRecevied = true;
    const int w = picture->width, h = picture->height;
    drawPlane(m_YSampler, 0, picture->data[0], w, h, picture->stride[0]);
    drawPlane(m_USampler, 1, picture->data[1], w / 2, h / 2, picture->stride[1]);
    drawPlane(m_VSampler, 2, picture->data[2], w / 2, h / 2, picture->stride[2]);
  }
  glBindVertexArray(VAO);
  // The presence of the session decides, not the layout: once FishSetMode has made one, the quad
  // is no longer drawn. m_stFishImgIn is not filled here; the pixels reach the engine through the
  // three textures.
  if (m_pFishEyeHandle) {
    m_pFishEyeHandle->Correct(&m_stFishImgIn, &m_stFishOutInfo,
                              {0.0f, 0.0f, m_fWidth, m_fHeight});
  } else {
    glUniform1i(m_YSampler, 0);
    glUniform1i(m_USampler, 1);
    glUniform1i(m_VSampler, 2);
    for (int i = 0; i < 3; ++i) {
      glActiveTexture(GL_TEXTURE0 + i);
      glBindTexture(GL_TEXTURE_2D, m_nTextureYUV[i]);
    }
    glViewport(0, 0, GLsizei(m_fWidth), GLsizei(m_fHeight));
    glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
  }
  glBindVertexArray(0);
  m_view->present();
  m_view->unlock();
  return 0;
}

// Returns 0 in every case. The wanted type is kept even when no session could be made, and the
// next call then tries the factory again.
int FishEyeAppleRenderImplView::FishSetMode(int combType) {
  std::lock_guard<std::mutex> draw(DrawMutex());
  if (!m_pFishEyeHandle && m_bIsInitialized && m_view->lock()) {
    std::unique_ptr<IFishEyeSession> fish = m_options.fishFactory();
    // The type requested so far: 41 the first time, which the engine refuses; the new type
    // applies with the next picture.
    if (fish) fish->Init(kIntrinsic, nullptr, m_curFishEyeType);
    {
      // The factory and Init have run by now, so m_fishMutex is held for the pointer swap alone
      // and FishControl does not wait for engine set-up.
      std::lock_guard<std::mutex> lock(m_fishMutex);
      m_pFishEyeHandle = std::move(fish);
    }
    m_view->unlock();
  }
  m_curFishEyeType = combType;
  return 0;
}

// Holding m_fishMutex through the request keeps UnInit_ from destroying the session in the middle
// of it.
int FishEyeAppleRenderImplView::FishControl(void* request) {
  std::lock_guard<std::mutex> lock(m_fishMutex);
  if (!m_pFishEyeHandle) return -1;
  return m_pFishEyeHandle->UIControl(request) ? 1 : 0;
}

void FishEyeAppleRenderImplView::reshape() {
  std::lock_guard<std::mutex> draw(DrawMutex());
  if (!m_view->lock()) return;
  const vqplat::ViewSize size = m_view->size();
  glViewport(0, 0, size.width, size.height);
  m_fWidth = float(size.width);
  m_fHeight = float(size.height);
  m_view->unlock();
}

void FishEyeAppleRenderImplView::drawRect() {
  bool received;
  {
    // The mutex is released before drawFrame, which takes it itself; holding it across the call
    // would deadlock.
    std::lock_guard<std::mutex> draw(DrawMutex());
    received = m_bHasFrameRecevied;
  }
  if (received) drawFrame(nullptr);
}

bool FishEyeAppleRenderImplView::UnInit_() {
  std::lock_guard<std::mutex> draw(DrawMutex());
  if (!m_bIsInitialized) return true;
  const bool locked = m_view->lock();
  {
    std::lock_guard<std::mutex> lock(m_fishMutex);
    // Releasing needs the context current. A session from MakeFishEyeCSession drops its handle
    // here, so the destructor run by reset finds nothing left to free.
    if (m_pFishEyeHandle && locked) m_pFishEyeHandle->Release(nullptr);
    m_pFishEyeHandle.reset();
  }
  if (locked) {
    if (m_nProgram) glDeleteProgram(m_nProgram);
    glDeleteTextures(3, m_nTextureYUV);
    if (VBO) glDeleteBuffers(1, &VBO);
    if (VAO) glDeleteVertexArrays(1, &VAO);
    m_view->unlock();
  }
  m_nProgram = 0;
  std::memset(m_nTextureYUV, 0, sizeof(m_nTextureYUV));
  VBO = VAO = 0;
  m_planeBuffer.reset();
  m_planeBufferSize = 0;
  m_bIsInitialized = false;
  m_bHasFrameRecevied = false;
  return true;
}

bool FishEyeAppleRenderImplView::HasFishEyeHandle() const {
  std::lock_guard<std::mutex> lock(m_fishMutex);
  return m_pFishEyeHandle != nullptr;
}

// Runs ahead of AppliedFishEyeType between FishSetMode and the next picture: after FishSetMode(3)
// on a new view this gives 3 and the other still the no-layout value.
int FishEyeAppleRenderImplView::RequestedFishEyeType() const {
  std::lock_guard<std::mutex> draw(DrawMutex());
  return m_curFishEyeType;
}

int FishEyeAppleRenderImplView::AppliedFishEyeType() const {
  std::lock_guard<std::mutex> draw(DrawMutex());
  return m_preFishEyeType;
}

// Counts storage changes, not distinct sizes: 1920 x 1080, 1280 x 720 and 1920 x 1080 again count
// 3.
int FishEyeAppleRenderImplView::TextureAllocations() const {
  std::lock_guard<std::mutex> draw(DrawMutex());
  return m_textureAllocations;
}

void FishEyeAppleRenderImplView::SetSnapshot(bool on) {
  std::lock_guard<std::mutex> draw(DrawMutex());
  m_stFishOutInfo.bSnap = on;
}

vqFISH_OUT_INFO_S FishEyeAppleRenderImplView::FishOutInfo() const {
  std::lock_guard<std::mutex> draw(DrawMutex());
  return m_stFishOutInfo;
}

}  // namespace vqview
