#include "StreamRender.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <libyuv/convert.h>

#include "AppleRender.h"
#include "RgbConvert.h"
#include "SafariRender.h"

namespace vq {

namespace {

constexpr uint32_t kBmpHeaderBytes = 54;
constexpr int kRenderKindApple = 4;
constexpr uint16_t kFisheyePictureBit = 1u << 13;
constexpr int kRendererNoFisheye = 0;

void PutU16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void PutU32(uint8_t* p, uint32_t v)
{
    PutU16(p, v & 0xffff);
    PutU16(p + 2, v >> 16);
}

uint32_t GetU32(const uint8_t* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t GetU16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint64_t BmpRowBytes(uint64_t width)
{
    return (width * 3 + 3) & ~uint64_t{3};
}

} // namespace

void MoveRenderSettings(CBaseRender& from, CBaseRender& to)
{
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
        to.m_bProportionChanged = true;
    }
    to.m_pWrapperDraw = from.m_pWrapperDraw;
    to.m_pWrapperUser = from.m_pWrapperUser;
    to.m_pZoomCallback = from.m_pZoomCallback;
    to.m_pZoomUser = from.m_pZoomUser;
    to.SetFisheyeKey(from.m_fisheyeKeyText, from.m_nFisheyeKeyNumber);
    for (int slot = 0; slot <= CBaseRender::kLastPictureSlot; ++slot) {
        if (!from.m_pictures[slot].data && !from.m_pictures[slot].decoded)
            continue;
        to.DeletePicture(slot);
        to.m_pictures[slot] = from.m_pictures[slot];
        from.m_pictures[slot] = CBaseRender::OverlayPicture{};
    }
}

bool BuildCallbackBmp(const __VQ_PICTURE_S__& picture, std::vector<uint8_t>* out)
{
    const __VQ_DEC_FRAME_S__& dec = picture.dec;
    if (dec.width <= 0 || dec.height <= 0 || !dec.plane0 || !dec.plane1 || !dec.plane2)
        return false;
    const uint64_t width = static_cast<uint64_t>(dec.width);
    const uint64_t height = static_cast<uint64_t>(dec.height);
    const uint64_t row = BmpRowBytes(width);
    const uint64_t pixels = row * height;
    const uint64_t total = kBmpHeaderBytes + pixels;
    if (total > 0x7fffffff)
        return false;
    std::vector<uint8_t> rgb(static_cast<size_t>(width * 3 * height));
    if (!I420ToRgb(dec, rgb.data(), static_cast<int>(width * 3)))
        return false;
    out->assign(static_cast<size_t>(total), 0);
    uint8_t* p = out->data();
    p[0] = 'B';
    p[1] = 'M';
    PutU32(p + 2, static_cast<uint32_t>(total));
    PutU32(p + 10, kBmpHeaderBytes);
    PutU32(p + 14, 40);
    PutU32(p + 18, static_cast<uint32_t>(width));
    PutU32(p + 22, static_cast<uint32_t>(-static_cast<int32_t>(height))); // rows top-down
    PutU16(p + 26, 1);
    PutU16(p + 28, 24);
    PutU32(p + 34, static_cast<uint32_t>(pixels));
    for (uint64_t y = 0; y < height; ++y) {
        const uint8_t* src = rgb.data() + y * width * 3;
        uint8_t* dst = p + kBmpHeaderBytes + y * row;
        for (uint64_t x = 0; x < width; ++x) {
            dst[3 * x] = src[3 * x + 2];
            dst[3 * x + 1] = src[3 * x + 1];
            dst[3 * x + 2] = src[3 * x];
        }
    }
    return true;
}

__VQ_PICTURE_S__* PictureFromBmp(const void* image, int size)
{
    if (!image || size < static_cast<int>(kBmpHeaderBytes))
        return nullptr;
    const auto* p = static_cast<const uint8_t*>(image);
    if (p[0] != 'B' || p[1] != 'M')
        return nullptr;
    const int32_t width = static_cast<int32_t>(GetU32(p + 18));
    const int32_t rawHeight = static_cast<int32_t>(GetU32(p + 22));
    if (width <= 0 || rawHeight == 0 || rawHeight == INT32_MIN || GetU16(p + 26) == 0 || GetU16(p + 28) != 24 ||
        GetU32(p + 30) != 0)
        return nullptr;
    const int height = rawHeight < 0 ? -rawHeight : rawHeight;
    const uint64_t offset = GetU32(p + 10) < kBmpHeaderBytes ? kBmpHeaderBytes : GetU32(p + 10);
    const uint64_t row = BmpRowBytes(static_cast<uint64_t>(width));
    // Every row must lie inside the given bytes; a shorter buffer is refused.
    if (offset + row * static_cast<uint64_t>(height) > static_cast<uint64_t>(size))
        return nullptr;

    VQFrameHead head{};
    std::memcpy(head.Magic, "ZKFm", 4);
    head.FrameType = VQ_FRAME_I;
    head.Codec = 1;
    head.VideoHead.Width = static_cast<uint16_t>(width);
    head.VideoHead.Height = static_cast<uint16_t>(height);
    head.VideoHead.FrameRate = 25;
    __VQ_PICTURE_S__* picture = AllocPicture(head, width, height);
    if (!picture)
        return nullptr;
    // A bottom-up image is read from its last row with a negative stride: the caller's
    // bytes are never changed.
    const uint8_t* first = p + offset;
    int stride = static_cast<int>(row);
    if (rawHeight > 0) {
        first = p + offset + row * static_cast<uint64_t>(height - 1);
        stride = -stride;
    }
    __VQ_DEC_FRAME_S__& dec = picture->dec;
    if (libyuv::RGB24ToI420(first, stride, dec.plane0, dec.stride0, dec.plane1, dec.stride1, dec.plane2, dec.stride1,
                            width, height) != 0) {
        ZKFreePicture(picture);
        return nullptr;
    }
    dec.libraryPicture = 1;
    dec.placeholder = 1;
    dec.channel = 0;
    return picture;
}

VideoRenderWrapper::VideoRenderWrapper(int renderKind) : m_renderKind(renderKind) {}

VideoRenderWrapper::~VideoRenderWrapper()
{
    ZKFreePicture(m_placeholder);
}

CBaseRender* VideoRenderWrapper::CreateRendererLocked(bool fisheye)
{
    if (m_renderKind == kRenderKindApple)
        return new CAppleRender(m_window, false);
    return new CSafariRender(m_window, fisheye);
}

void VideoRenderWrapper::BindWindow(uintptr_t window, const char* text, int number)
{
    {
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
    m_render.reset();
    if (!window)
        return;
    m_render.reset(CreateRendererLocked(m_wantedFishMode != VQ_FISHEYE_COMB_NONE));
    if (m_saved)
        MoveRenderSettings(*m_saved, *m_render);
    m_render->SetFisheyeKey(m_text, m_number);
}

uintptr_t VideoRenderWrapper::Window()
{
    return m_window.load();
}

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

int VideoRenderWrapper::Update(__VQ_PICTURE_S__* picture, bool real)
{
    RenderCallback renderCallback;
    void* renderUser;
    VQPlayPictureCallback pictureCallback;
    void* pictureUser;
    {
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
        if (fisheye != m_fisheyeStream) {
            m_fisheyeStream = fisheye;
            message = m_msgCallback;
            messageUser = m_msgUser;
        }
        const int width = picture->head.VideoHead.Width;
        const int height = picture->head.VideoHead.Height;
        if (real && m_frameInfoCallback && (width != m_reportedWidth || height != m_reportedHeight)) {
            m_reportedWidth = width;
            m_reportedHeight = height;
            frameInfo = m_frameInfoCallback;
            frameInfoUser = m_frameInfoUser;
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
    if (param && param->bmp && param->bmpSize > 0)
        made = PictureFromBmp(param->bmp, param->bmpSize);
    {
        vq_mutex_guard lock(m_callbackLock);
        old = m_placeholder;
        m_placeholder = nullptr;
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

__VQ_PICTURE_S__* VideoRenderWrapper::TakePlaceholder()
{
    vq_mutex_guard lock(m_callbackLock);
    __VQ_PICTURE_S__* p = m_placeholder;
    m_placeholder = nullptr;
    return p;
}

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
    if (!m_saved)
        m_saved = std::make_unique<CBaseRender>(0, false, false);
    MoveRenderSettings(*m_render, *m_saved);
    m_render.reset();
    m_fishMode = VQ_FISHEYE_COMB_NONE;
}

int VideoRenderWrapper::FishSetMode(int mode)
{
    vq_mutex_guard lock(m_lock);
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
