/*
 * Draws I420 pictures in a core-profile view and lets the host add lines, rectangles and RGBA
 * pictures on top. Update drives a frame: it locks the context, crops to a square when a fisheye
 * layout is on, uploads the planes, runs DrawFisheye or DrawPlain, and presents. DrawPlain calls
 * the host's WrapperDraw, the point where the public draw methods fit, as they neither lock the
 * context nor present. The fisheye session is made in FishSetMode, initialised by its first
 * fisheye frame, and saved and dropped by clearGLContext.
 */
#include "view/MacRenderImplView.h"

#include <cstring>
#include <new>
#include <vector>

namespace vqview {

namespace {

// Intrinsic parameters the fisheye handle starts with.
const vqFISH_INTRIC_PARA_S kIntrinsic{{1.0f, 1.0f, 1.0f}, 0.0f, 0};

void PutPoint(vq_texture& t, int index, float x, float y) {
  t.point_data_[index * 2] = x;
  t.point_data_[index * 2 + 1] = y;
}

// One byte per pixel makes the byte stride usable as row length. Storage is made anew when
// allocate is set; otherwise the size must fit what the texture already has.
void SetTexture(GLuint texture, int width, int height, int stride, const uint8_t* data,
                bool allocate) {
  glBindTexture(GL_TEXTURE_2D, texture);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, stride);
  if (allocate)
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, width, height, 0, GL_RED, GL_UNSIGNED_BYTE, data);
  else
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RED, GL_UNSIGNED_BYTE, data);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

bool PictureUsable(const MacPicture& p) {
  if (p.width <= 0 || p.height <= 0 || p.width > 16384 || p.height > 16384) return false;
  for (int i = 0; i < 3; ++i)
    if (p.data[i] == nullptr || p.stride[i] < (i == 0 ? p.width : p.width / 2)) return false;
  // Below 2 the halved chroma planes would have no pixels.
  return p.width >= 2 && p.height >= 2;
}

}  // namespace

std::unique_ptr<MacRenderImplView> MacRenderImplView::initParent(vqplat::WindowHandle parent,
                                                                 IMacRenderHost* host,
                                                                 MacViewOptions options,
                                                                 std::string* error) {
  auto view = vqplat::View::create(parent, vqplat::GlProfile::Core32, error);
  if (!view) return nullptr;
  std::unique_ptr<MacRenderImplView> self(
      new MacRenderImplView(std::move(view), host, std::move(options)));
  MacRenderImplView* raw = self.get();
  // A redraw updates the viewport and sets init_over_, without which Update draws nothing; the
  // picture itself comes back with the next Update.
  self->m_view->set_redraw_handler([raw] { raw->reshape(); });
  return self;
}

MacRenderImplView::MacRenderImplView(std::unique_ptr<vqplat::View> view, IMacRenderHost* host,
                                     MacViewOptions options)
    : m_view(std::move(view)), base_render_(host), m_options(std::move(options)) {
  if (m_options.store == nullptr) m_options.store = &FishParamStore::Shared();
  if (!m_options.fishFactory) m_options.fishFactory = &MakeDefaultFishEyeSession;
  vq_texture_full_quad(texture_yuv_, kDrawYuv);
  shader_yuv_.type_ = kDrawYuv;
  texture_normal_.type_ = kDrawColor;
  texture_normal_.count_ = 0;
  shader_normal_.type_ = kDrawColor;
  for (vq_texture& t : texture_rgba_) vq_texture_full_quad(t, kDrawRgba);
  shader_rgba_.type_ = kDrawRgba;
  // The picture's textures are the first of the context: the fisheye passes sample the
  // textures named 1, 2 and 3.
  if (m_view->lock()) {
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (int i = 0; i < 3; ++i) {
      glGenTextures(1, &texture_yuv_.textures_[i]);
      glBindTexture(GL_TEXTURE_2D, texture_yuv_.textures_[i]);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    texture_yuv_.init_ = true;
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_STENCIL_TEST);
    m_view->unlock();
  }
}

MacRenderImplView::~MacRenderImplView() {
  m_view->set_redraw_handler(nullptr);
  // Stands outside the lock below because it locks the context itself. It may ask the host for the
  // settings key, so the host must still exist when the view is destroyed.
  clearGLContext();
  if (m_view->lock()) {
    release_texture(texture_yuv_);
    release_texture(texture_normal_);
    for (vq_texture& t : texture_rgba_) release_texture(t);
    release_shader(shader_yuv_);
    release_shader(shader_normal_);
    release_shader(shader_rgba_);
    m_view->unlock();
  }
}

std::string MacRenderImplView::SettingsKey() const {
  if (base_render_ == nullptr) return std::string();
  return FishParamStore::MakeKey(base_render_->FisheyeKeyText(),
                                 base_render_->FisheyeKeyNumber());
}

void MacRenderImplView::clearGLContext() {
  if (!m_fish_handle) return;
  const bool locked = m_view->lock();
  vqFISHEYE_ATTR_S current;
  std::memset(&current, 0, sizeof(current));
  current.enCombType = vqFISHEYE_COMB_TYPE_NUM;
  if (locked) m_fish_handle->Release(&current);
  m_fish_handle.reset();
  if (locked) m_view->unlock();
  // A session that has not drawn was not given the saved record, so saving its state would
  // overwrite the window's settings.
  if (m_fish_eye_init) {
    // A write failure is not fatal: the window starts with defaults next time.
    m_options.store->Save(m_options.settingsFolder, SettingsKey(), current);
  }
  m_correct_fisheye_yuv_.reset();
  m_correct_fisheye_yuv_size_ = 0;
  m_fish_eye_init = false;
  m_current_fisheye_mode = kNoFisheye;
  m_last_fisheye_mode = kNoFisheye;
}

void MacRenderImplView::reshape() {
  if (!m_view->lock()) return;
  ReshapeLocked();
  m_view->unlock();
}

void MacRenderImplView::ReshapeLocked() {
  const vqplat::ViewSize size = m_view->size();
  m_frame_width = size.width;
  m_frame_height = size.height;
  MacRect blt;
  if (base_render_ && base_render_->PictureSizeKnown() &&
      base_render_->GetPicRectAndBltRect(m_frame_width, m_frame_height, &blt)) {
    // GL counts y from the bottom, the rectangle from the top: in a view 600 high, top 50 and
    // bottom 450 give y 150 and height 400.
    glViewport(blt.left, m_frame_height - blt.bottom, blt.right - blt.left,
               blt.bottom - blt.top);
  } else {
    glViewport(0, 0, m_frame_width, m_frame_height);
  }
  init_over_ = true;
}

// Sets the wanted mode for the next Update and makes the session if needed; Init waits for
// DrawFisheye, where the context is current. The no-fisheye mode leaves an existing session alone,
// so a later layout goes on with it.
int MacRenderImplView::FishSetMode(int combType) {
  if (combType != kNoFisheye && !m_fish_handle) {
    m_fish_handle = m_options.fishFactory();
    if (!m_fish_handle) return -1;
  }
  m_current_fisheye_mode = combType;
  return 0;
}

// Gives 0 for an accepted request and -1 for a refused one or a missing session, unlike
// FishEyeAppleRenderImplView, where acceptance is 1.
int MacRenderImplView::FishControl(const void* request) {
  if (!m_fish_handle) return -1;
  return m_fish_handle->UIControl(request) ? 0 : -1;
}

void MacRenderImplView::UploadPlanes(const MacPicture& p) {
  // A switch between plain and fisheye also changes the size for a non-square source: 1920 x 1080
  // becomes 1080 x 1080 after the crop, so storage is made again.
  const bool allocate = texture_yuv_.tex_width_ != p.width || texture_yuv_.tex_height_ != p.height;
  const int ws[3] = {p.width, p.width / 2, p.width / 2};
  const int hs[3] = {p.height, p.height / 2, p.height / 2};
  for (int i = 0; i < 3; ++i)
    SetTexture(texture_yuv_.textures_[i], ws[i], hs[i], p.stride[i], p.data[i], allocate);
  texture_yuv_.tex_width_ = p.width;
  texture_yuv_.tex_height_ = p.height;
}

// Returns 0 also when the picture is skipped, so the result does not tell whether a frame was
// shown.
int MacRenderImplView::Update(const MacPicture& picture) {
  if (!init_over_ || !PictureUsable(picture)) return 0;
  if (!m_view->lock()) return 0;
  const vqplat::ViewSize size = m_view->size();
  if (size.width != m_frame_width || size.height != m_frame_height) ReshapeLocked();
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);

  const bool fisheye = m_current_fisheye_mode != kNoFisheye && m_fish_handle;
  MacPicture p = picture;
  if (fisheye && p.width != p.height) {
    // Enough for the uncropped picture and so for the square: 1920 x 1080 asks for 3110456 bytes,
    // the square takes 1749600. The buffer is kept for later frames and grows when a larger
    // picture comes.
    const uint64_t need = uint64_t(p.width) * uint64_t(p.height) * 3 / 2 + 56;
    if (m_correct_fisheye_yuv_size_ < need) {
      m_correct_fisheye_yuv_.reset(new (std::nothrow) uint8_t[need]);
      m_correct_fisheye_yuv_size_ = m_correct_fisheye_yuv_ ? size_t(need) : 0;
    }
    MacPicture square;
    // If the buffer or the crop fails, the picture goes on uncropped. On success p points into the
    // kept buffer, which stays valid through the drawing below.
    if (m_correct_fisheye_yuv_size_ > 0 &&
        base_render_->CorrectFishEyeFrame(p, m_correct_fisheye_yuv_.get(),
                                          m_correct_fisheye_yuv_size_, &square))
      p = square;
  }
  UploadPlanes(p);
  if (fisheye) DrawFisheye(p);
  else DrawPlain(p);
  m_view->present();
  m_view->unlock();
  return 0;
}

void MacRenderImplView::DrawFisheye(const MacPicture& p) {
  glBindBuffer(GL_ARRAY_BUFFER, shader_yuv_.vertex_buffer_);
  shader_yuv_.reset_status_ = false;
  if (!m_fish_eye_init) {
    vqFISHEYE_ATTR_S saved;
    // A saved record wins over the layout asked for in FishSetMode; both mode fields take its
    // type, so no SetMode follows. Without one, the requested mode goes to Init and, as
    // m_last_fisheye_mode is untouched, through SetMode too if the two differ.
    const bool found = m_options.store->Load(m_options.settingsFolder, SettingsKey(), &saved);
    if (found) {
      m_fish_handle->Init(kIntrinsic, &saved, saved.enCombType);
      m_current_fisheye_mode = saved.enCombType;
      m_last_fisheye_mode = saved.enCombType;
    } else {
      m_fish_handle->Init(kIntrinsic, nullptr, m_current_fisheye_mode);
    }
    m_fish_eye_init = true;
  }
  if (m_current_fisheye_mode != m_last_fisheye_mode) {
    m_fish_handle->SetMode(m_current_fisheye_mode);
    m_last_fisheye_mode = m_current_fisheye_mode;
  }
  m_stFishImgIn = vqIMAGE_S{};
  for (int i = 0; i < 3; ++i) {
    m_stFishImgIn.pDataAddr[i] = const_cast<uint8_t*>(p.data[i]);
    m_stFishImgIn.width[i] = i == 0 ? p.width : p.width / 2;
    m_stFishImgIn.height[i] = i == 0 ? p.height : p.height / 2;
    m_stFishImgIn.stride[i] = p.stride[i];
  }
  // The range is the whole view, not the host's target rectangle: the proportion setting plays no
  // part here.
  m_fish_handle->Correct(&m_stFishImgIn, &m_stFishOutInfo,
                         {0.0f, 0.0f, float(m_frame_width), float(m_frame_height)});
}

void MacRenderImplView::DrawPlain(const MacPicture& p) {
  if (m_last_fisheye_mode != kNoFisheye) {
    // Back from the fisheye passes, which bound their own programs and buffers.
    shader_yuv_.reset_status_ = true;
    shader_normal_.reset_status_ = true;
    shader_rgba_.reset_status_ = true;
    glViewport(0, 0, m_frame_width, m_frame_height);
    m_last_fisheye_mode = m_current_fisheye_mode;
  }
  IMacRenderHost* host = base_render_;
  if (host) {
    host->SetPictureSize(p.width, p.height);
    const int proportion = host->ProportionMode();
    // A placeholder leaves last_video_proportion_ alone, so the next real picture applies the new
    // proportion.
    if (!p.placeholder && proportion != last_video_proportion_) {
      MacRect blt;
      if (host->GetPicRectAndBltRect(m_frame_width, m_frame_height, &blt))
        glViewport(blt.left, m_frame_height - blt.bottom, blt.right - blt.left,
                   blt.bottom - blt.top);
      last_video_proportion_ = proportion;
    }
    if (proportion != 0) {
      glClearColor(0, 0, 0, 1);
      glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    }
    const int zoomCount = host->ZoomChangeCount();
    // The matrix is worked out again when the zoom counter has moved, and starts from identity, so
    // a cleared or empty area shows the full picture.
    if (zoomCount != last_clip_picture_) {
      float* m = texture_yuv_.transform_;
      static const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
      std::memcpy(m, kIdentity, sizeof(kIdentity));
      MacRect area;
      if (host->ViewArea(&area) && area.right != area.left && area.bottom != area.top) {
        const float w = float(p.width), h = float(p.height);
        // Scale and shift that spread the area over the view. For width 1920 and an area from 960
        // to 1920, sx is 2 and m[12] is 2 * (1920 - 960 - 1920) / 1920 = -1: clip x 0, the area's
        // left edge, goes to -1 and 1 stays 1. The y shift has the opposite sign because area rows
        // grow downwards.
        const float sx = w / float(area.right - area.left);
        const float sy = h / float(area.bottom - area.top);
        m[0] = sx;
        m[5] = sy;
        m[12] = sx * (w - area.left - area.right) / w;
        m[13] = sy * (area.top + area.bottom - h) / h;
      }
      texture_yuv_.transform_changed_ = true;
      last_clip_picture_ = zoomCount;
    }
  }
  draw_texture(texture_yuv_, shader_yuv_);
  // Last before present and with the context current, so what the host draws lies over the
  // picture.
  if (host) host->WrapperDraw();
}

// Applies to lines, outlines and filled rectangles alike until the next call, as they share
// texture_normal_.
int MacRenderImplView::SetColor(const vq_color* color) {
  if (color == nullptr) return -1;
  texture_normal_.r_ = color->red;
  texture_normal_.g_ = color->green;
  texture_normal_.b_ = color->blue;
  return 0;
}

// The two corners serve as end points. One GL_LINES draw covers the whole set: 3 lines make 6
// vertices and a point_count_ of 48, which is in bytes.
int MacRenderImplView::DrawLine(const vq_rect* rects, int count) {
  if (count < 0 || count > kMaxLines || (count > 0 && rects == nullptr)) return -1;
  vq_texture& t = texture_normal_;
  for (int i = 0; i < count; ++i) {
    PutPoint(t, 2 * i, rects[i].left, rects[i].top);
    PutPoint(t, 2 * i + 1, rects[i].right, rects[i].bottom);
  }
  t.mode_ = GL_LINES;
  t.element_count_ = 2 * count;
  t.element_loop_count_ = 1;
  t.point_count_ = count * 4 * int(sizeof(float));
  t.vertex_changed_ = true;
  t.enable_blend_ = false;
  draw_texture(t, shader_normal_);
  return 0;
}

int MacRenderImplView::DrawRect(const vq_rect* rects, int count) {
  if (count < 0 || count > kMaxRects || (count > 0 && rects == nullptr)) return -1;
  vq_texture& t = texture_normal_;
  for (int i = 0; i < count; ++i) {
    const vq_rect& r = rects[i];
    PutPoint(t, 4 * i, r.left, r.top);
    PutPoint(t, 4 * i + 1, r.right, r.top);
    PutPoint(t, 4 * i + 2, r.right, r.bottom);
    PutPoint(t, 4 * i + 3, r.left, r.bottom);
  }
  // A line loop closes on its own first vertex, so rectangles cannot share one; hence 4 vertices
  // per loop and one loop per rectangle.
  t.mode_ = GL_LINE_LOOP;
  t.element_count_ = count > 0 ? 4 : 0;
  t.element_loop_count_ = count;
  t.point_count_ = count * 8 * int(sizeof(float));
  t.vertex_changed_ = true;
  t.enable_blend_ = false;
  draw_texture(t, shader_normal_);
  return 0;
}

int MacRenderImplView::DrawSolidRect(const vq_rect* rects, int count, float alpha) {
  if (count < 0 || count > kMaxRects || (count > 0 && rects == nullptr)) return -1;
  vq_texture& t = texture_normal_;
  for (int i = 0; i < count; ++i) {
    const vq_rect& r = rects[i];
    // Strip order, left to right and then down; DrawRect's order around the outline would leave
    // part of the rectangle unfilled.
    PutPoint(t, 4 * i, r.left, r.top);
    PutPoint(t, 4 * i + 1, r.right, r.top);
    PutPoint(t, 4 * i + 2, r.left, r.bottom);
    PutPoint(t, 4 * i + 3, r.right, r.bottom);
  }
  t.mode_ = GL_TRIANGLE_STRIP;
  t.element_count_ = count > 0 ? 4 : 0;
  t.element_loop_count_ = count;
  t.point_count_ = count * 8 * int(sizeof(float));
  t.vertex_changed_ = true;
  t.a_ = alpha;
  t.enable_blend_ = alpha != 1.0f;
  draw_texture(t, shader_normal_);
  return 0;
}

int MacRenderImplView::DrawPicture(int slot, const vq_rect* rect, float alpha) {
  if (slot < 1 || slot >= kPictureSlots || rect == nullptr || base_render_ == nullptr)
    return -1;
  MacSlotPicture pic;
  if (!base_render_->SlotPicture(slot, &pic) || pic.rgba == nullptr || pic.width <= 0 ||
      pic.height <= 0 || pic.width > 16384 || pic.height > 16384 ||
      int64_t(pic.stride) < int64_t(pic.width) * 4)
    return -1;
  vq_texture& t = texture_rgba_[slot];
  if (!t.init_) {
    glGenTextures(1, &t.textures_[0]);
    glBindTexture(GL_TEXTURE_2D, t.textures_[0]);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    t.init_ = true;
  }
  // Pixels go up again when the flag is unset or alpha has changed, because alpha is multiplied
  // into the uploaded pixels.
  if (!t.texture_rgba_uploaded_ || t.a_ != alpha) {
    const size_t rowBytes = size_t(pic.width) * 4;
    std::vector<uint8_t> faded;
    const uint8_t* data = pic.rgba;
    // Row length is in pixels of 4 bytes: stride 1284 gives 321, while 1282 gives 0 and sends the
    // rows through the packing below.
    int rowLength = pic.stride % 4 == 0 ? pic.stride / 4 : 0;
    if (pic.hasAlpha && alpha != 1.0f) {
      try {
        faded.resize(rowBytes * size_t(pic.height));
        for (int y = 0; y < pic.height; ++y) {
          uint8_t* dst = faded.data() + rowBytes * size_t(y);
          std::memcpy(dst, pic.rgba + size_t(y) * size_t(pic.stride), rowBytes);
          for (size_t x = 3; x < rowBytes; x += 4) dst[x] = uint8_t(dst[x] * alpha);
        }
        // Switched after the copy is complete, so an allocation failure leaves data and rowLength
        // describing the source rows.
        data = faded.data();
        rowLength = pic.width;
      } catch (const std::bad_alloc&) {
        faded.clear();  // the picture goes up unchanged
      }
    }
    std::vector<uint8_t> tight;
    if (rowLength == 0) {  // rows that are not whole pixels apart are packed first
      tight.resize(rowBytes * size_t(pic.height));
      for (int y = 0; y < pic.height; ++y)
        std::memcpy(tight.data() + rowBytes * size_t(y), pic.rgba + size_t(y) * size_t(pic.stride),
                    rowBytes);
      data = tight.data();
      rowLength = pic.width;
    }
    glBindTexture(GL_TEXTURE_2D, t.textures_[0]);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, rowLength);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, pic.width, pic.height, 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, data);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    t.texture_rgba_uploaded_ = true;
    t.a_ = alpha;
    ++m_rgba_uploads;
  }
  // x, y, s, t per corner; t 0 at the top edge puts the first uploaded row there.
  const float v[16] = {rect->left, rect->top, 0, 0, rect->right, rect->top, 1, 0,
                       rect->right, rect->bottom, 1, 1, rect->left, rect->bottom, 0, 1};
  std::memcpy(t.point_data_, v, sizeof(v));
  t.point_count_ = sizeof(v);
  t.mode_ = GL_TRIANGLE_FAN;
  t.element_count_ = 4;
  t.element_loop_count_ = 1;
  t.enable_blend_ = true;
  draw_texture(t, shader_rgba_);
  return 0;
}

}  // namespace vqview
