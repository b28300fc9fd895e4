/*
 * Shows a stream's pictures through one of three outputs: Update tries the render callback first,
 * then the picture callback, and last the renderer owned here. Callbacks, their user pointers and
 * the placeholder picture are guarded by m_callbackLock, the renderer and its fisheye mode by
 * m_lock. A renderer is tied to its window and can be replaced at run time, so its settings are
 * carried over by MoveRenderSettings, either straight to the next renderer or by way of m_saved,
 * which ReleaseRenderer fills and BindWindow reads.
 */
#include "stream/StreamRender.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "render/AppleRender.h"
#include "render/RgbConvert.h"
#include "render/SafariRender.h"

namespace vq {

namespace {

constexpr int kRenderKindApple = VQPLAY_RENDER_CORE_PROFILE;
constexpr uint16_t kFisheyePictureBit = VQ_PICTURE_FLAG_FISHEYE;
constexpr int kRendererNoFisheye = 0;

} // namespace

// Settings are copied, but overlay pictures change owner. The two view locks are taken one after
// the other, never together, so no lock order between renderers arises.
void MoveRenderSettings(CBaseRender& from, CBaseRender& to)
{
    // Without this, the picture loop would delete each picture and then keep its stale pointers.
    if (&from == &to)
        return;
    for (int i = 0; i < CBaseRender::kOsdSlots; ++i) {
        to.m_bOsdEnabled[i] = from.m_bOsdEnabled[i];
        to.m_osdInfo[i] = from.m_osdInfo[i];
    }
    int mode;
    VQRenderDrawFun drawFun;
    void* drawUser;
    {
        std::lock_guard<std::mutex> lock(from.m_viewLock);
        mode = from.m_nProportionMode;
        drawFun = from.m_pDrawFun;
        drawUser = from.m_pDrawUser;
    }
    {
        std::lock_guard<std::mutex> lock(to.m_viewLock);
        to.m_pDrawFun = drawFun;
        to.m_pDrawUser = drawUser;
        to.m_nProportionMode = mode;
        // Marks the proportion as changed so that the target does not treat the copied mode as one
        // already applied.
        to.m_bProportionChanged = true;
    }
    to.m_pWrapperDraw = from.m_pWrapperDraw;
    to.m_pWrapperUser = from.m_pWrapperUser;
    to.m_pZoomCallback = from.m_pZoomCallback;
    to.m_pZoomUser = from.m_pZoomUser;
    to.SetFisheyeKey(from.m_fisheyeKeyText, from.m_nFisheyeKeyNumber);
    for (int slot = 0; slot <= CBaseRender::kLastPictureSlot; ++slot) {
        // An empty source slot leaves the target's picture in that slot alone.
        if (!from.m_pictures[slot].data && !from.m_pictures[slot].decoded)
            continue;
        to.DeletePicture(slot);
        to.m_pictures[slot] = from.m_pictures[slot];
        // Clearing the source slot leaves one owner; otherwise both renderers would hold the same
        // picture.
        from.m_pictures[slot] = CBaseRender::OverlayPicture{};
    }
}

VideoRenderWrapper::VideoRenderWrapper(int renderKind) : m_renderKind(renderKind) {}

// Frees the placeholder only if TakePlaceholder has not handed it out before.
VideoRenderWrapper::~VideoRenderWrapper()
{
    ZKFreePicture(m_placeholder);
}

// The caller holds m_lock and owns the result. Only the Safari renderer is built for or against
// fisheye, which is why FishSetMode may have to replace it.
CBaseRender* VideoRenderWrapper::CreateRendererLocked(bool fisheye)
{
    if (m_renderKind == kRenderKindApple)
        return new CAppleRender(m_window, false);
    return new CSafariRender(m_window, fisheye);
}

void VideoRenderWrapper::BindWindow(uintptr_t window, const char* text, int number)
{
    {
        // Held only for the key; the other overload takes the same lock itself.
        vq_mutex_guard lock(m_lock);
        m_text = text ? text : "";
        m_number = number;
    }
    BindWindow(window);
}

void VideoRenderWrapper::BindWindow(uintptr_t window)
{
    vq_mutex_guard lock(m_lock);
    m_window = window;
    // The old renderer goes before a new one is made for the window. Its settings survive only if
    // ReleaseRenderer put them aside first.
    m_render.reset();
    if (!window)
        return;
    m_render.reset(CreateRendererLocked(m_wantedFishMode != VQ_FISHEYE_COMB_NONE));
    if (m_saved)
        MoveRenderSettings(*m_saved, *m_render);
    // Comes after the move, which would otherwise overwrite this key with the saved one.
    m_render->SetFisheyeKey(m_text, m_number);
}

uintptr_t VideoRenderWrapper::Window()
{
    return m_window.load();
}

// A registered picture callback counts as a window too, and the marker stays set when a later
// registration passes a null callback.
bool VideoRenderWrapper::HasWindow()
{
    if (m_window.load())
        return true;
    vq_mutex_guard lock(m_callbackLock);
    return m_windowMarker;
}

bool VideoRenderWrapper::HasRenderer()
{
    vq_mutex_guard lock(m_lock);
    return m_render != nullptr;
}

// Returns 0 when done, 1 when the render callback keeps the picture, so the caller must let go of
// it, and -2 for any other callback result, which the stream player counts as a resource shortage.
int VideoRenderWrapper::Update(__VQ_PICTURE_S__* picture, bool real)
{
    RenderCallback renderCallback;
    void* renderUser;
    VQPlayPictureCallback pictureCallback;
    void* pictureUser;
    {
        // The callbacks are copied here and called without the lock, so they may call the setters;
        // one that has just been replaced can still get this picture.
        vq_mutex_guard lock(m_callbackLock);
        renderCallback = m_renderCallback;
        renderUser = m_renderUser;
        pictureCallback = m_pictureCallback;
        pictureUser = m_pictureUser;
    }
    if (renderCallback) {
        const int rc = renderCallback(picture, renderUser, real ? 1 : 0);
        return rc == 0 ? 0 : rc == 1 ? 1 : -2;
    }
    if (pictureCallback && picture) {
        std::vector<uint8_t> bmp;
        // If the conversion fails, the callback still runs, with a null, zero-sized record. The
        // bitmap lives only until the callback returns.
        VQPlayPictureRecord record{nullptr, 0, 0};
        if (BuildCallbackBmp(*picture, &bmp))
            record = {bmp.data(), static_cast<int>(bmp.size()), picture->head.Time};
        pictureCallback(&record, pictureUser);
        return 0;
    }
    if (!picture)
        return 0;

    picture->dec.channel = picture->head.Channel;
    const bool fisheye = (picture->head.VideoHead.PictureFlags & kFisheyePictureBit) != 0;
    MessageCallback message = nullptr;
    void* messageUser = nullptr;
    VQPlayFrameInfoCallback frameInfo = nullptr;
    void* frameInfoUser = nullptr;
    char json[96];
    {
        vq_mutex_guard lock(m_callbackLock);
        // Only a change of the fisheye bit is reported, not every picture.
        if (fisheye != m_fisheyeStream) {
            m_fisheyeStream = fisheye;
            message = m_msgCallback;
            messageUser = m_msgUser;
        }
        const int width = picture->head.VideoHead.Width;
        const int height = picture->head.VideoHead.Height;
        // Black and placeholder pictures arrive with real false and do not count as a size change.
        // The size is remembered only while a callback is set, so one registered in mid-stream
        // still gets the current size.
        if (real && m_frameInfoCallback && (width != m_reportedWidth || height != m_reportedHeight)) {
            m_reportedWidth = width;
            m_reportedHeight = height;
            frameInfo = m_frameInfoCallback;
            frameInfoUser = m_frameInfoUser;
            // Two int values of at most 11 characters plus 35 fixed ones need 58 bytes with the
            // terminator, which fits the 96.
            std::snprintf(json, sizeof json, "{\"frame_info\":{\"width\":%d,\"height\":%d}}", width, height);
        }
    }
    if (message)
        message(fisheye ? VQPLAY_MSG_FISHEYE_ON : VQPLAY_MSG_FISHEYE_OFF, messageUser);
    if (frameInfo)
        frameInfo(json, frameInfoUser);

    vq_mutex_guard lock(m_lock);
    if (!m_render)
        return 0;
    const int none = m_renderKind == kRenderKindApple ? VQ_FISHEYE_COMB_NONE : kRendererNoFisheye;
    // Ordinary pictures switch a running fisheye mode off but leave m_wantedFishMode, so the next
    // fisheye picture brings the mode back.
    if (!fisheye || m_wantedFishMode == VQ_FISHEYE_COMB_NONE) {
        if (m_fishMode != none && m_fishMode != VQ_FISHEYE_COMB_NONE) {
            m_render->FishSetMode(none);
            m_fishMode = VQ_FISHEYE_COMB_NONE;
        }
    } else if (m_fishMode != m_wantedFishMode) {
        m_render->FishSetMode(m_wantedFishMode);
        m_fishMode = m_wantedFishMode;
    }
    bool unused = false;
    m_render->UpdateBase(picture, unused);
    return 0;
}

int VideoRenderWrapper::RegisterPictureCallback(const PictureCallbackParam* param)
{
    __VQ_PICTURE_S__* old = nullptr;
    __VQ_PICTURE_S__* made = nullptr;
    // Decoded before the lock is taken, so a large bitmap does not hold up Update.
    if (param && param->bmp && param->bmpSize > 0)
        made = PictureFromBmp(param->bmp, param->bmpSize);
    {
        vq_mutex_guard lock(m_callbackLock);
        old = m_placeholder;
        m_placeholder = nullptr;
        // A null param drops the placeholder but keeps the callback registered earlier.
        if (param) {
            m_pictureCallback = param->callback;
            m_pictureUser = param->user;
            if (param->callback)
                m_windowMarker = true;
            m_placeholder = made;
        }
    }
    ZKFreePicture(old);
    return 0;
}

// Ownership passes to the caller, who must free the picture.
__VQ_PICTURE_S__* VideoRenderWrapper::TakePlaceholder()
{
    vq_mutex_guard lock(m_callbackLock);
    __VQ_PICTURE_S__* p = m_placeholder;
    m_placeholder = nullptr;
    return p;
}

// The pointer is only lent: a new registration frees the picture behind it.
__VQ_PICTURE_S__* VideoRenderWrapper::Placeholder()
{
    vq_mutex_guard lock(m_callbackLock);
    return m_placeholder;
}

void VideoRenderWrapper::SetMessageCallback(MessageCallback callback, void* user)
{
    vq_mutex_guard lock(m_callbackLock);
    m_msgCallback = callback;
    m_msgUser = user;
}

void VideoRenderWrapper::SetFrameInfoCallback(VQPlayFrameInfoCallback callback, void* user)
{
    vq_mutex_guard lock(m_callbackLock);
    m_frameInfoCallback = callback;
    m_frameInfoUser = user;
}

void VideoRenderWrapper::SetRenderCallback(RenderCallback callback, void* user)
{
    vq_mutex_guard lock(m_callbackLock);
    m_renderCallback = callback;
    m_renderUser = user;
}

void VideoRenderWrapper::ReleaseRenderer()
{
    vq_mutex_guard lock(m_lock);
    if (!m_render)
        return;
    // The windowless holder is made once and reused by later releases.
    if (!m_saved)
        m_saved = std::make_unique<CBaseRender>(0, false, false);
    MoveRenderSettings(*m_render, *m_saved);
    m_render.reset();
    // The next renderer starts without a mode; the wanted one is kept for Update to apply.
    m_fishMode = VQ_FISHEYE_COMB_NONE;
}

int VideoRenderWrapper::FishSetMode(int mode)
{
    vq_mutex_guard lock(m_lock);
    // Here the mode is only remembered, and Update applies it at the first fisheye picture; a mode
    // already running changes at once.
    if (m_renderKind == kRenderKindApple || !m_window) {
        m_wantedFishMode = mode;
        if (m_render && m_fishMode != VQ_FISHEYE_COMB_NONE) {
            m_render->FishSetMode(mode);
            m_fishMode = mode;
        }
        return 0;
    }
    const bool needFisheye = mode != VQ_FISHEYE_COMB_NONE;
    if (!m_render || m_render->m_bFisheye != needFisheye) {
        // The new renderer is built while the old one still exists, because settings and overlay
        // pictures move directly between them; the assignment below then destroys the old one.
        std::unique_ptr<CBaseRender> next(CreateRendererLocked(needFisheye));
        if (m_render)
            MoveRenderSettings(*m_render, *next);
        else if (m_saved)
            MoveRenderSettings(*m_saved, *next);
        next->SetFisheyeKey(m_text, m_number);
        m_render = std::move(next);
    }
    m_wantedFishMode = mode;
    m_render->FishSetMode(mode);
    m_fishMode = mode;
    return 0;
}

// Without a renderer this and the calls below return 0 and store nothing, so a caller cannot tell
// that case from success.
int VideoRenderWrapper::SetOsdString(int slot, const __osd_info_t& info)
{
    vq_mutex_guard lock(m_lock);
    return m_render ? m_render->SetOsdString(slot, info) : 0;
}

int VideoRenderWrapper::RemoveOsdstring(int slot)
{
    vq_mutex_guard lock(m_lock);
    return m_render ? m_render->RemoveOsdstring(slot) : 0;
}

int VideoRenderWrapper::GetAllOsdstring(__osd_info_t* infos, bool* enabled)
{
    vq_mutex_guard lock(m_lock);
    return m_render ? m_render->GetAllOsdstring(infos, enabled) : 0;
}

int VideoRenderWrapper::RegisterDrawFun(VQRenderDrawFun callback, void* user)
{
    vq_mutex_guard lock(m_lock);
    return m_render ? m_render->RegisterDrawFun(callback, user, 0) : 0;
}

int VideoRenderWrapper::GetPlayPicSize(int* width, int* height)
{
    vq_mutex_guard lock(m_lock);
    // The outputs stay untouched here, so callers should initialise them.
    if (!m_render)
        return 0;
    int w = 0, h = 0;
    m_render->GetPictureSize(&w, &h);
    if (width)
        *width = w;
    if (height)
        *height = h;
    return 0;
}

int VideoRenderWrapper::FishControl(_FISH_CONTROL_REQ_S_* request)
{
    vq_mutex_guard lock(m_lock);
    // Requests are ignored until a fisheye mode is actually running, not merely wanted.
    if (!m_render || m_fishMode == VQ_FISHEYE_COMB_NONE)
        return 0;
    return m_render->FishControl(request);
}

int VideoRenderWrapper::RenderActualProportion(int mode)
{
    vq_mutex_guard lock(m_lock);
    return m_render ? m_render->RenderActualProportion(mode) : 0;
}

} // namespace vq
