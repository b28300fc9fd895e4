/*
 * Draws I420 pictures into a window with OpenGL: three one-byte textures hold the planes and a
 * fragment shader makes RGB of them. Update checks a frame, sizes and fills the textures and
 * draws; drawRect and DrawPicture draw again from the same textures. All three lock the view and
 * meet in DrawLocked, which clears, draws the picture, runs the user callback, draws the texts and
 * presents. Bounds, zoom rectangle and text marks are kept from one draw to the next to tell what
 * has changed.
 */
#include "render/AppleRenderImplView.h"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <cstdio>
#include <cstring>

#include "platform/vq_main_queue.h"

namespace {

constexpr int kMaxPictureSide = 16384;

// The engine's one colour conversion (RgbConvert.h: BT.601 limited range as libyuv's
// I420ToRGB24 computes it), step for step in its integer form, so that the screen equals
// snapshots and callbacks: y1 = (y * 0x0101 * 18997) >> 16, then each channel is
// (y1 + its chroma terms - 1160) >> 6, clamped. y * 257 * 18997 / 65536 is split as
// 74 y + y * 32565 / 65536 so that every step stays exact in 32-bit floats. The chroma
// planes are sampled without filtering, as the conversion repeats each chroma sample
// over its 2 x 2 pixels; chromaScale maps a pixel to chroma sample x / 2 also for odd
// sizes, where the chroma plane is half a sample wider than half the picture.
const char kI420Fragment[] = R"(#version 120
uniform sampler2D planeY;
uniform sampler2D planeU;
uniform sampler2D planeV;
uniform vec2 chromaScale;
float channel(float v) { return clamp(floor(v / 64.0), 0.0, 255.0) / 255.0; }
void main() {
  vec2 at = gl_TexCoord[0].st;
  vec2 chromaAt = at * chromaScale;
  float y = floor(texture2D(planeY, at).r * 255.0 + 0.5);
  float u = floor(texture2D(planeU, chromaAt).r * 255.0 + 0.5) - 128.0;
  float v = floor(texture2D(planeV, chromaAt).r * 255.0 + 0.5) - 128.0;
  float y1 = 74.0 * y + floor(y * 32565.0 / 65536.0) - 1160.0;
  gl_FragColor = vec4(channel(y1 + 102.0 * v), channel(y1 - 25.0 * u - 52.0 * v), channel(y1 + 128.0 * u), 1.0);
}
)";

GLuint CompileFragment(const char* source)
{
    const GLuint shader = glCreateShader(GL_FRAGMENT_SHADER);
    if (!shader)
        return 0;
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok != GL_TRUE) {
        char log[256] = {};
        glGetShaderInfoLog(shader, sizeof log, nullptr, log);
        std::printf("[view] picture shader did not compile: %s\n", log);
        glDeleteShader(shader);
        return 0;
    }
    return shader;
}

} // namespace

std::unique_ptr<AppleRenderImplView> AppleRenderImplView::initParent(uintptr_t parent, CBaseRender* render,
                                                                     std::string* error)
{
    auto view = vqplat::View::create(parent, vqplat::GlProfile::Compatibility, error);
    if (!view)
        return nullptr;
    std::unique_ptr<AppleRenderImplView> self(new AppleRenderImplView(std::move(view), render));
    if (!self->InitOpenGL_()) {
        if (error)
            *error = "the view's GL context could not be set up";
        return nullptr;
    }
    AppleRenderImplView* raw = self.get();
    // Set last, so no redraw reaches a view whose GL set-up is not finished. The raw pointer holds
    // because the destructor clears the handler and cancels redraws before it releases anything.
    self->m_view->set_redraw_handler([raw] { raw->drawRect(); });
    return self;
}

AppleRenderImplView::AppleRenderImplView(std::unique_ptr<vqplat::View> view, CBaseRender* render)
    : m_view(std::move(view)), m_pBaseRender(render)
{
}

AppleRenderImplView::~AppleRenderImplView()
{
    // No redraw may run on this object any more: stop new ones, wait for a running one.
    m_view->set_redraw_handler(nullptr);
    vqplat::main_queue().cancel_redraw(m_view.get());
    // The GL objects go while the view still exists. m_view is reset ahead of m_text's own
    // destructor, so the texts must already have been released in UnInit_.
    UnInit_();
    m_view.reset();
}

bool AppleRenderImplView::InitOpenGL_()
{
    if (!m_view->lock())
        return false;
    const bool ok = setupProgram();
    if (ok) {
        setupTextures();
        glGetIntegerv(GL_MAX_TEXTURE_SIZE, &m_nMaxTextureSide);
        glDisable(GL_DITHER);
        glDisable(GL_ALPHA_TEST);
        glDisable(GL_BLEND);
        glDisable(GL_STENCIL_TEST);
        glDisable(GL_FOG);
        glDisable(GL_DEPTH_TEST);
        glEnable(GL_TEXTURE_2D);
        // With the default of 4, a row of 5 bytes would be read as if it took 8.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glClearColor(0.f, 0.f, 0.f, 1.f);
        m_bIsInitialized = true;
    }
    m_view->unlock();
    return ok;
}

bool AppleRenderImplView::setupProgram()
{
    const GLuint fragment = CompileFragment(kI420Fragment);
    if (!fragment)
        return false;
    // Only a fragment stage: the quad keeps the fixed-function vertex path and projection.
    const GLuint program = glCreateProgram();
    glAttachShader(program, fragment);
    glLinkProgram(program);
    glDeleteShader(fragment); // freed with the program
    GLint linked = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (linked != GL_TRUE) {
        std::printf("[view] picture shader did not link\n");
        glDeleteProgram(program);
        return false;
    }
    // glUniform acts on the program in use. The numbers below are texture units and must match the
    // units to which DrawQuad binds Y, U and V; left unset, all three samplers would read unit 0.
    glUseProgram(program);
    glUniform1i(glGetUniformLocation(program, "planeY"), 0);
    glUniform1i(glGetUniformLocation(program, "planeU"), 1);
    glUniform1i(glGetUniformLocation(program, "planeV"), 2);
    m_nChromaScale = glGetUniformLocation(program, "chromaScale");
    glUniform2f(m_nChromaScale, 1.f, 1.f);
    glUseProgram(0);
    m_nProgram = program;
    return true;
}

void AppleRenderImplView::setupTextures()
{
    glGenTextures(3, m_nTextures);
    for (int plane = 0; plane < 3; ++plane) {
        glBindTexture(GL_TEXTURE_2D, m_nTextures[plane]);
        // Luma is filtered when scaled; chroma is repeated over its pixels, as the CPU
        // conversion does.
        const GLint filter = plane == 0 ? GL_LINEAR : GL_NEAREST;
        // The default minifying filter expects mipmaps, which these textures do not have, so it
        // must be replaced. Clamping keeps the picture's edges from blending with the opposite
        // side.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
}

bool AppleRenderImplView::SizeTextures(int width, int height)
{
    if (width == m_nPicWidth && height == m_nPicHeight)
        return true;
    // Refused before any state changes, so the textures keep the old picture and it can still be
    // redrawn.
    if (width > m_nMaxTextureSide || height > m_nMaxTextureSide)
        return false;
    const int cw = vq::ChromaWidth(width);
    const int ch = vq::ChromaHeight(height);
    for (int plane = 0; plane < 3; ++plane) {
        glBindTexture(GL_TEXTURE_2D, m_nTextures[plane]);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, plane ? cw : width, plane ? ch : height, 0, GL_RED, GL_UNSIGNED_BYTE,
                     nullptr);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    glUseProgram(m_nProgram);
    // The picture side over twice the chroma side. For width 5 with 3 chroma samples this is 5 /
    // 6: the centre of pixel 4 lies at 0.9, times 5 / 6 gives 0.75, and 0.75 * 3 = 2.25 falls in
    // sample 2, which is 4 / 2.
    glUniform2f(m_nChromaScale, static_cast<float>(width) / (2.f * cw), static_cast<float>(height) / (2.f * ch));
    glUseProgram(0);
    ++m_specifications;
    m_nPicWidth = width;
    m_nPicHeight = height;
    m_rectAdjustPic = {0, 0, width, height};
    // The new storage has no defined content, so it must not be drawn until UploadPlanes has
    // filled it.
    m_bHasPicture = false;
    // The renderer works out zoom and proportion from this size, so it must know it before
    // DrawLocked asks for the rectangles.
    if (m_pBaseRender)
        m_pBaseRender->SetPictureSize(width, height);
    return true;
}

void AppleRenderImplView::UploadPlanes(const __VQ_DEC_FRAME_S__& frame)
{
    // The decoder's rows as they are, padding skipped by the row length: no copy and no
    // conversion on the CPU.
    const int cw = vq::ChromaWidth(frame.width);
    const int ch = vq::ChromaHeight(frame.height);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    const struct {
        const uint8_t* data;
        int stride, width, height;
    } planes[3] = {{frame.plane0, frame.stride0, frame.width, frame.height},
                   {frame.plane1, frame.stride1, cw, ch},
                   {frame.plane2, frame.stride1, cw, ch}};
    for (int plane = 0; plane < 3; ++plane) {
        glBindTexture(GL_TEXTURE_2D, m_nTextures[plane]);
        // Row length counts pixels, and with one byte per pixel the stride in bytes serves
        // directly. Width 1918 with stride 1920 skips 2 bytes after each row.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, planes[plane].stride);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, planes[plane].width, planes[plane].height, GL_RED, GL_UNSIGNED_BYTE,
                        planes[plane].data);
    }
    // This is state of the whole context: left set, later uploads in it would step by the wrong
    // row length.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
    m_bHasPicture = true;
}

int AppleRenderImplView::Update(__VQ_DEC_FRAME_S__* frame)
{
    // Both chroma planes are read with stride1, so one check covers them. A stride below the row's
    // width is refused because it is given to GL as the row length.
    if (!frame || !frame->plane0 || !frame->plane1 || !frame->plane2 || frame->width <= 0 || frame->height <= 0 ||
        frame->width > kMaxPictureSide || frame->height > kMaxPictureSide || frame->stride0 < frame->width ||
        frame->stride1 < vq::ChromaWidth(frame->width) || !m_pBaseRender)
        return -1;
    if (!m_view->lock())
        return -1;
    int result = -1;
    if (m_bIsInitialized && SizeTextures(frame->width, frame->height)) {
        UploadPlanes(*frame);
        DrawLocked(false);
        ++m_drawn;
        result = 0;
    }
    m_view->unlock();
    return result;
}

void AppleRenderImplView::drawRect()
{
    if (!m_pBaseRender || !m_view->lock())
        return;
    // Before the first picture the window is left as it is, whereas DrawPicture clears it and
    // draws the callback and texts even then.
    if (m_bIsInitialized && m_bHasPicture)
        DrawLocked(true);
    m_view->unlock();
}

void AppleRenderImplView::DrawPicture(bool onMain)
{
    if (!m_pBaseRender || !m_view->lock())
        return;
    if (m_bIsInitialized)
        DrawLocked(onMain);
    m_view->unlock();
}

void AppleRenderImplView::DrawLocked(bool onMain)
{
    const vqplat::ViewSize size = m_view->size();
    // Comes first because the projection, the quad and the texts all depend on m_curBounds.
    if (size.width != m_curBounds.width || size.height != m_curBounds.height)
        reshape(size);
    glViewport(0, 0, size.width, size.height);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    RECT pic{}, target{};
    const RECT whole{0, 0, size.width, size.height};
    // GetPicRectAndBltRect leaves target alone while no picture size is known, so it starts as the
    // whole view.
    target = whole;
    m_pBaseRender->GetPicRectAndBltRect(&pic, &target, &whole);
    // left and top serve as margins for both sides, because the renderer trims opposite edges
    // equally and the view starts at 0. A 16:9 proportion in an 800 x 600 view gives top 75 and
    // bottom 525, so yMargin is 75.
    if (m_bHasPicture)
        DrawQuad(target.left, target.top);
    DrawUserCallback(target.left, target.top);
    DrawText(onMain);
    const IntRect adjust{pic.left, pic.top, pic.right, pic.bottom};
    if (adjust != m_rectAdjustPic) {
        m_rectAdjustPic = adjust;
        setViewPort(); // from the next picture on
    }
    m_view->present();
}

void AppleRenderImplView::DrawQuad(int xMargin, int yMargin)
{
    const int w = m_curBounds.width;
    const int h = m_curBounds.height;
    // Counting down leaves unit 0 active at the end, the unit for which InitOpenGL_ enabled
    // texturing; the callback and the texts draw with it afterwards.
    for (int plane = 2; plane >= 0; --plane) {
        glActiveTexture(GL_TEXTURE0 + plane);
        glBindTexture(GL_TEXTURE_2D, m_nTextures[plane]);
    }
    glUseProgram(m_nProgram);
    glBegin(GL_QUADS);
    // Row 0 of a plane is the top of the picture, while y grows upwards here, so t = 0 goes to the
    // upper corners and t = 1 to the lower ones.
    glTexCoord2f(0.f, 1.f);
    glVertex2i(xMargin, yMargin);
    glTexCoord2f(0.f, 0.f);
    glVertex2i(xMargin, h - yMargin);
    glTexCoord2f(1.f, 0.f);
    glVertex2i(w - xMargin, h - yMargin);
    glTexCoord2f(1.f, 1.f);
    glVertex2i(w - xMargin, yMargin);
    glEnd();
    glUseProgram(0);
    for (int plane = 2; plane >= 0; --plane) {
        glActiveTexture(GL_TEXTURE0 + plane);
        glBindTexture(GL_TEXTURE_2D, 0);
    }
}

void AppleRenderImplView::DrawUserCallback(int xMargin, int yMargin)
{
    VQRenderDrawFun callback = nullptr;
    void* user = nullptr;
    // The pair is copied under the renderer's lock and called after that lock is released, so the
    // callback itself may call RegisterDrawFun.
    m_pBaseRender->GetDrawFun(&callback, &user);
    if (!callback)
        return;
    glBindTexture(GL_TEXTURE_2D, 0);
    // The view stands in for the native context object: the callback draws into the
    // context that is current on this thread.
    callback(m_view.get(), static_cast<unsigned>(m_curBounds.width), static_cast<unsigned>(m_curBounds.height), user,
             static_cast<unsigned>(xMargin), static_cast<unsigned>(yMargin));
}

void AppleRenderImplView::DrawText(bool)
{
    // Every text is drawn inside the locked context of whichever thread draws, so the
    // main-queue flag needs no hand-off here.
    for (int slot = 0; slot < CBaseRender::kOsdSlots; ++slot) {
        const __osd_info_t& info = m_pBaseRender->m_osdInfo[slot];
        if (m_pBaseRender->m_bOsdEnabled[slot]) {
            if (m_nTextHasAddtoSuper[slot] && m_nTextPrePoint[slot].x == info.left &&
                m_nTextPrePoint[slot].y == info.top)
                continue;
            vqplat::TextItem item;
            // strnlen stops at the array's size, so a name that fills its field without a
            // terminator is not read past the end.
            item.font.assign(info.fontName, strnlen(info.fontName, sizeof info.fontName));
            item.size = info.fontSize;
            item.red = info.red;
            item.green = info.green;
            item.blue = info.blue;
            item.rect = {info.left, info.top, info.right, info.bottom};
            item.text.assign(info.text, strnlen(info.text, sizeof info.text));
            m_text.set(slot, item);
            m_nTextHasAddtoSuper[slot] = true;
            m_nTextPrePoint[slot] = {info.left, info.top};
        } else if (m_nTextHasAddtoSuper[slot]) {
            m_text.hide(slot);
            m_nTextHasAddtoSuper[slot] = false;
            m_nTextPrePoint[slot] = {};
        }
    }
    m_text.draw(m_curBounds.width, m_curBounds.height);
}

void AppleRenderImplView::setViewPort()
{
    const double vw = m_curBounds.width;
    const double vh = m_curBounds.height;
    glViewport(0, 0, m_curBounds.width, m_curBounds.height);
    const IntRect r = m_rectAdjustPic;
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // Without a usable crop or picture size one unit is one view pixel; this branch also keeps a
    // zero size out of the divisions below.
    if (r.left == r.right || r.top == r.bottom || m_nPicWidth <= 0 || m_nPicHeight <= 0) {
        glOrtho(0, vw, 0, vh, -1, 1);
    } else {
        const double pw = m_nPicWidth;
        const double ph = m_nPicHeight;
        // The quad stays in view pixels and the projection enlarges the cropped part. A 1920 x
        // 1080 picture cropped to left 480, right 1440, top 270, bottom 810 in an 800 x 600 view
        // gives x from 200 to 600 and y from 150 to 450, a zoom of 2. The y terms are turned round
        // since picture rows count downwards.
        glOrtho(r.left / pw * vw, r.right / pw * vw, (1 - r.bottom / ph) * vh, (1 - r.top / ph) * vh, -1, 1);
    }
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
}

void AppleRenderImplView::reshape(const vqplat::ViewSize& size)
{
    m_curBounds = size;
    setViewPort();
    // Clearing the marks makes the DrawText later in the same draw set each enabled text again.
    removeAllOsd();
}

void AppleRenderImplView::removeAllOsd()
{
    m_text.hide_all();
    for (int slot = 0; slot < CBaseRender::kOsdSlots; ++slot) {
        m_nTextHasAddtoSuper[slot] = false;
        m_nTextPrePoint[slot] = {};
    }
}

void AppleRenderImplView::UnInit_()
{
    // Without the lock there is no context to delete the GL objects in, so they are left alone.
    if (!m_view->lock())
        return;
    if (m_bIsInitialized) {
        removeAllOsd();
        m_text.release();
        glDeleteTextures(3, m_nTextures);
        glDeleteProgram(m_nProgram);
        m_nProgram = 0;
        m_bIsInitialized = false;
        m_bHasPicture = false;
    }
    m_view->unlock();
}
