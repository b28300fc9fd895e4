#include "render/AppleRenderImplView.h"

#include <GL/gl.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/vq_main_queue.h"
#include "render/RgbConvert.h"

namespace {

// Serialises the drawing of all plain picture views.
std::mutex g_draw_mutex;

constexpr int kMaxPictureSide = 16384;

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
            *error = "the view's GL context could not be made current";
        return nullptr;
    }
    AppleRenderImplView* raw = self.get();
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
    UnInit_();
    m_view.reset();
}

bool AppleRenderImplView::InitOpenGL_()
{
    if (!m_view->lock())
        return false;
    setupTextures();
    glDisable(GL_DITHER);
    glDisable(GL_ALPHA_TEST);
    glDisable(GL_BLEND);
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_FOG);
    glDisable(GL_DEPTH_TEST);
    glEnable(GL_TEXTURE_2D);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glClearColor(0.f, 0.f, 0.f, 1.f);
    m_view->unlock();
    m_bIsInitialized = true;
    return true;
}

void AppleRenderImplView::setupTextures()
{
    glActiveTexture(GL_TEXTURE0);
    glGenTextures(1, m_nTexture);
    glBindTexture(GL_TEXTURE_2D, m_nTexture[0]);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
}

bool AppleRenderImplView::Init_(int width, int height, int stride)
{
    if (width <= 0 || height <= 0 || width > kMaxPictureSide || height > kMaxPictureSide || stride < width)
        return false;
    std::lock_guard<std::mutex> lock(m_Mutex);
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    // Packed I420 of the size (chroma rounded up, as odd sizes need).
    const size_t packed = pixels + 2 * static_cast<size_t>(vq::ChromaWidth(width)) * vq::ChromaHeight(height);
    const bool same = width == m_nPicWidth && height == m_nPicHeight;
    if (same && (stride == width || m_pPixelsTemp.size() >= packed))
        return true;
    try {
        if (!same)
            m_pPixels.assign(pixels * 4, 0);
        if (stride != width && m_pPixelsTemp.size() < packed)
            m_pPixelsTemp.assign(std::max(packed, pixels * 2), 0);
    } catch (const std::bad_alloc&) {
        m_pPixels.clear();
        m_pPixelsTemp.clear();
        m_nPicWidth = m_nPicHeight = 0;
        return false;
    }
    m_nPicWidth = width;
    m_nPicHeight = height;
    m_rectRawPic = {0, 0, width, height};
    m_rectAdjustPic = {0, 0, width, height};
    if (m_pBaseRender)
        m_pBaseRender->SetPictureSize(width, height);
    return true;
}

int AppleRenderImplView::Update(__VQ_DEC_FRAME_S__* frame)
{
    if (!frame || !frame->plane0 || !frame->plane1 || !frame->plane2 || frame->stride0 < frame->width ||
        frame->stride1 < vq::ChromaWidth(frame->width))
        return -1;
    if (!Init_(frame->width, frame->height, frame->stride0))
        return -1;
    const int w = frame->width;
    const int h = frame->height;
    __VQ_DEC_FRAME_S__ tight = *frame;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (frame->stride0 != w) {
            // Rows with padding are packed first.
            if (m_pPixelsTemp.empty())
                return -1;
            const int cw = vq::ChromaWidth(w);
            const int ch = h > 1 ? vq::ChromaHeight(h) : 1;
            uint8_t* out = m_pPixelsTemp.data();
            tight.plane0 = out;
            for (int y = 0; y < h; ++y)
                std::memcpy(out + static_cast<size_t>(y) * w, frame->plane0 + static_cast<size_t>(y) * frame->stride0, w);
            out += static_cast<size_t>(w) * h;
            tight.plane1 = out;
            for (int y = 0; y < ch; ++y)
                std::memcpy(out + static_cast<size_t>(y) * cw, frame->plane1 + static_cast<size_t>(y) * frame->stride1, cw);
            out += static_cast<size_t>(cw) * ch;
            tight.plane2 = out;
            for (int y = 0; y < ch; ++y)
                std::memcpy(out + static_cast<size_t>(y) * cw, frame->plane2 + static_cast<size_t>(y) * frame->stride1, cw);
            tight.stride0 = w;
            tight.stride1 = cw;
            ++m_repacks;
        }
        if (!vq::I420ToRgb(tight, m_pPixels.data(), w * 3))
            return -1;
    }
    m_bHasFrameRecevied = true;
    m_view->request_redraw();
    return 0;
}

void AppleRenderImplView::drawRect()
{
    if (m_bHasFrameRecevied && m_pBaseRender)
        DrawPicture(true);
}

void AppleRenderImplView::DrawPicture(bool onMain)
{
    std::lock_guard<std::mutex> drawing(g_draw_mutex);
    if (!m_view->lock())
        return;
    const vqplat::ViewSize size = m_view->size();
    if (size.width != m_curBounds.width || size.height != m_curBounds.height)
        reshape(size);
    glViewport(0, 0, size.width, size.height);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glBindTexture(GL_TEXTURE_2D, m_nTexture[0]);
    RECT pic{}, target{};
    const RECT whole{0, 0, size.width, size.height};
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        if (m_nPicWidth > 0 && !m_pPixels.empty())
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, m_nPicWidth, m_nPicHeight, 0, GL_RGB, GL_UNSIGNED_BYTE,
                         m_pPixels.data());
        target = whole;
        m_pBaseRender->GetPicRectAndBltRect(&pic, &target, &whole);
    }
    DrawQuad(target.left, target.top);
    DrawUserCallback(target.left, target.top);
    DrawText(onMain);
    const IntRect adjust{pic.left, pic.top, pic.right, pic.bottom};
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex); // Init_ resets it on the render thread
        changed = adjust != m_rectAdjustPic;
        if (changed)
            m_rectAdjustPic = adjust;
    }
    if (changed)
        setViewPort(); // from the next picture on
    m_view->present();
    m_view->unlock();
}

void AppleRenderImplView::DrawQuad(int xMargin, int yMargin)
{
    const int w = m_curBounds.width;
    const int h = m_curBounds.height;
    glEnable(GL_TEXTURE_2D);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    glBegin(GL_QUADS);
    glTexCoord2f(0.f, 1.f);
    glVertex2i(xMargin, yMargin);
    glTexCoord2f(0.f, 0.f);
    glVertex2i(xMargin, h - yMargin);
    glTexCoord2f(1.f, 0.f);
    glVertex2i(w - xMargin, h - yMargin);
    glTexCoord2f(1.f, 1.f);
    glVertex2i(w - xMargin, yMargin);
    glEnd();
}

void AppleRenderImplView::DrawUserCallback(int xMargin, int yMargin)
{
    VQRenderDrawFun callback = nullptr;
    void* user = nullptr;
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
    IntRect r;
    int picWidth = 0, picHeight = 0;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        r = m_rectAdjustPic;
        picWidth = m_nPicWidth;
        picHeight = m_nPicHeight;
    }
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    if (r.left == r.right || r.top == r.bottom || picWidth <= 0 || picHeight <= 0) {
        glOrtho(0, vw, 0, vh, -1, 1);
    } else {
        const double pw = picWidth;
        const double ph = picHeight;
        glOrtho(r.left / pw * vw, r.right / pw * vw, (1 - r.bottom / ph) * vh, (1 - r.top / ph) * vh, -1, 1);
    }
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
}

void AppleRenderImplView::reshape(const vqplat::ViewSize& size)
{
    m_curBounds = size;
    setViewPort();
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
    if (!m_bIsInitialized)
        return;
    std::lock_guard<std::mutex> drawing(g_draw_mutex);
    if (m_view->lock()) {
        removeAllOsd();
        m_text.release();
        glDeleteTextures(1, m_nTexture);
        m_view->unlock();
    }
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_pPixels.clear();
        m_pPixels.shrink_to_fit();
        m_pPixelsTemp.clear();
        m_pPixelsTemp.shrink_to_fit();
    }
    m_bIsInitialized = false;
    m_bHasFrameRecevied = false;
}
