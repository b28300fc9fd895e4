/*
 * Keeps the state that renderers share and leaves the drawing to derived classes; the drawing
 * calls here just answer -1. UpdateBase takes a picture and hands it to the virtual Update, after
 * a copy to system memory where needed. Proportion, view area, picture size and draw callback are
 * stored under m_viewLock, and GetPicRectAndBltRect works out from them which part of the picture
 * goes where in the view. Overlay pictures and texts sit in numbered slots.
 */
#include "render/BaseRender.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "render/vq_png.h"

CBaseRender::CBaseRender(uintptr_t window, bool fisheye, bool directHardwarePictures)
    : m_hWnd(window), m_bDirectHardwarePictures(directHardwarePictures), m_bFisheye(fisheye)
{
}

CBaseRender::~CBaseRender()
{
    for (int slot = 0; slot <= kLastPictureSlot; ++slot)
        CBaseRender::DeletePicture(slot);
}

int CBaseRender::Update(__VQ_PICTURE_S__*, bool&) { return -1; }

int CBaseRender::RenderActualProportion(int mode)
{
    std::lock_guard<std::mutex> lock(m_viewLock);
    // Stored unchecked: GetPicRectAndBltRect treats a mode it does not know as filling the whole
    // view.
    m_nProportionMode = mode;
    m_bProportionChanged = true;
    return 0;
}

int CBaseRender::FishSetMode(vqFISHEYE_COMB_TYPE_E) { return -1; }
int CBaseRender::FishControl(_FISH_CONTROL_REQ_S_*) { return -1; }
int CBaseRender::SetColor(const vq_color*) { return -1; }
int CBaseRender::DrawLine(const vq_rect*, int) { return -1; }
int CBaseRender::DrawRect(const vq_rect*, int) { return -1; }
int CBaseRender::DrawSolidRect(const vq_rect*, int, float) { return -1; }
int CBaseRender::DrawHollowCircle(const vq_rect*, int) { return -1; }
int CBaseRender::DrawText(const char*, const vq_rect*) { return -1; }

int CBaseRender::UploadPictureFromMemory(const void* data, int length)
{
    if (!data || length <= 0)
        return -1;
    int slot = kFirstPictureSlot;
    // A slot is free while its data is null, and the lowest free one is taken. Its number is the
    // handle for DeletePicture and DrawPicture; with all slots in use the result is -1.
    while (slot <= kLastPictureSlot && m_pictures[slot].data)
        ++slot;
    if (slot > kLastPictureSlot)
        return -1;
    auto* copy = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(length)));
    if (!copy)
        return -1;
    std::memcpy(copy, data, static_cast<size_t>(length));
    OverlayPicture& picture = m_pictures[slot];
    picture.data = copy;
    picture.length = length;
    picture.decoded = vq_png::read_rgba_from_memory(copy, static_cast<size_t>(length), sizeof(VQPngHeader));
    return slot;
}

int CBaseRender::DeletePicture(int slot)
{
    if (slot < kFirstPictureSlot || slot > kLastPictureSlot)
        return 0;
    OverlayPicture& picture = m_pictures[slot];
    // free accepts null, so an empty slot may be deleted again; the reset then makes the slot
    // available to UploadPictureFromMemory.
    std::free(picture.data);
    std::free(picture.decoded);
    picture = OverlayPicture{};
    return 0;
}

int CBaseRender::DrawPicture(int, const vq_rect*, float) { return -1; }
void CBaseRender::RenderNotify(uintptr_t) {}

int CBaseRender::SetZoomCallback(const VQPlayZoomCallbackParam* param)
{
    m_pZoomCallback = param ? param->callback : nullptr;
    m_pZoomUser = param ? param->user : nullptr;
    return 0;
}

void CBaseRender::FishNotify() {}
int CBaseRender::SurfaceChange(uintptr_t) { return -1; }
int CBaseRender::WindowInZoomStatus() { return 0; }
int CBaseRender::SetScaleSize(int) { return -1; }
int CBaseRender::VideoMouseEvent(int, float, float, float) { return -1; }

int CBaseRender::UpdateBase(__VQ_PICTURE_S__* picture, bool& unused)
{
    // Pictures in system memory, and a null one, go straight on; so do hardware pictures when the
    // renderer takes them itself.
    if (!picture || !picture->dec.hardwareFrame || m_bDirectHardwarePictures)
        return Update(picture, unused);
    __VQ_PICTURE_S__* copy = vq::AllocPicture(picture->head, picture->dec.width, picture->dec.height);
    if (!copy)
        return -1;
    int result = -1;
    if (vq::CopyToPicture(picture->dec, copy)) {
        copy->dec.channel = picture->dec.channel;
        copy->dec.placeholder = picture->dec.placeholder;
        copy->dec.libraryPicture = picture->dec.libraryPicture;
        // The copy lives just for this call, so Update must be finished with its planes when it
        // returns.
        result = Update(copy, unused);
    }
    ZKFreePicture(copy);
    return result;
}

int CBaseRender::SetOsdString(int slot, const __osd_info_t& info)
{
    if (slot < 0 || slot >= kOsdSlots)
        return -1;
    m_osdInfo[slot] = info;
    m_bOsdEnabled[slot] = true;
    return 0;
}

int CBaseRender::RemoveOsdstring(int slot)
{
    if (slot < 0 || slot >= kOsdSlots)
        return -1;
    // The info stays in the slot, so a caller of GetAllOsdstring must look at the enabled flags
    // too.
    m_bOsdEnabled[slot] = false;
    return 0;
}

int CBaseRender::GetAllOsdstring(__osd_info_t* infos, bool* enabled)
{
    if (infos)
        std::memcpy(infos, m_osdInfo, sizeof m_osdInfo);
    if (enabled)
        std::memcpy(enabled, m_bOsdEnabled, sizeof m_bOsdEnabled);
    return 0;
}

int CBaseRender::RegisterDrawFun(VQRenderDrawFun callback, void* user, uintptr_t window)
{
    // A window of 0 stands for this renderer's own; a handle other than m_hWnd is refused.
    if (window != 0 && window != m_hWnd)
        return -1;
    std::lock_guard<std::mutex> lock(m_viewLock);
    m_pDrawFun = callback;
    m_pDrawUser = callback ? user : nullptr;
    return 0;
}

void CBaseRender::GetDrawFun(VQRenderDrawFun* callback, void** user) const
{
    std::lock_guard<std::mutex> lock(m_viewLock);
    *callback = m_pDrawFun;
    *user = m_pDrawUser;
}

int CBaseRender::AdjustViewArea(int left, int right, int top, int bottom)
{
    std::lock_guard<std::mutex> lock(m_viewLock);
    // The arguments come as left, right, top, bottom, but a RECT is filled left, top, right,
    // bottom.
    m_viewArea = {left, top, right, bottom};
    m_bViewAreaActive = (right - left != m_nPicWidth) || (bottom - top != m_nPicHeight);
    ++m_nViewAreaChangeCount;
    return 0;
}

void CBaseRender::SetPictureSize(int width, int height)
{
    std::lock_guard<std::mutex> lock(m_viewLock);
    m_nPicWidth = width;
    m_nPicHeight = height;
}

void CBaseRender::GetPictureSize(int* width, int* height) const
{
    std::lock_guard<std::mutex> lock(m_viewLock);
    *width = m_nPicWidth;
    *height = m_nPicHeight;
}

namespace {

// Moves both edges inwards by half the excess (each half truncated).
void split_excess(int64_t excess, int* low, int* high)
{
    const int64_t half = excess / 2;
    *low = static_cast<int>(*low + half);
    *high = static_cast<int>(*high - half);
}

// Fits an aspect of num:den into the target (the whole view before the call).
void fit_aspect(int64_t num, int64_t den, int64_t vw, int64_t vh, RECT* target)
{
    // Cross-multiplying compares the ratios without rounding. For 16:9 in 800 x 600, 600 * 16 =
    // 9600 exceeds 800 * 9 = 7200: the fitting height is 450, the excess 150, and top and bottom
    // become 75 and 525. In 1000 x 400 the fitting width is 711, the excess 289, and left and
    // right become 144 and 856.
    if (vh * num > vw * den)
        split_excess(vh - vw * den / num, &target->top, &target->bottom);
    else
        split_excess(vw - vh * num / den, &target->left, &target->right);
}

} // namespace

void CBaseRender::GetPicRectAndBltRect(RECT* pic, RECT* target, const RECT* view) const
{
    int width, height, mode;
    bool areaActive;
    RECT area;
    {
        // Takes one consistent set of values; the arithmetic then runs without holding up the
        // setters.
        std::lock_guard<std::mutex> lock(m_viewLock);
        width = m_nPicWidth;
        height = m_nPicHeight;
        mode = m_nProportionMode;
        areaActive = m_bViewAreaActive;
        area = m_viewArea;
    }
    *pic = {0, 0, width, height};
    // With no picture size yet, target is left untouched, so the caller must have filled it.
    if (width == 0 || height == 0)
        return;
    int64_t w = width;
    int64_t h = height;
    if (areaActive) {
        if (area.left > 0 && area.left < width) {
            pic->left = area.left;
            w = width - area.left;
        }
        // Each value is used as a distance cut from its own edge, and a cut that would leave
        // nothing is ignored. With width 1920, left 480 and right 480 give 480 to 1440; with right
        // 1500 the 1440 columns remaining are too few, so the right edge stays at 1920.
        if (area.right > 0 && w - area.right > 0) {
            pic->right = width - area.right;
            w -= area.right;
        }
        if (area.top > 0 && area.top < height) {
            pic->top = area.top;
            h = height - area.top;
        }
        if (area.bottom > 0 && h - area.bottom > 0) {
            pic->bottom = height - area.bottom;
            h -= area.bottom;
        }
    }
    *target = *view;
    const int64_t vw = static_cast<int64_t>(view->right) - view->left;
    const int64_t vh = static_cast<int64_t>(view->bottom) - view->top;
    switch (mode) {
    case VQPLAY_PROPORTION_16_9:
        fit_aspect(16, 9, vw, vh, target);
        break;
    case VQPLAY_PROPORTION_4_3:
        fit_aspect(4, 3, vw, vh, target);
        break;
    case VQPLAY_PROPORTION_PICTURE:
        // Uses the part left after the cuts, so a zoomed area keeps its own proportion. From a
        // positive size the cuts leave w and h at least 1, so neither division is by zero.
        if (w * vh > h * vw)
            split_excess(vh - h * vw / w, &target->top, &target->bottom);
        else
            split_excess(vw - w * vh / h, &target->left, &target->right);
        break;
    default:
        break;
    }
}

// Cuts the centred square out of a frame. The caller must provide memory behind *dst for the
// planes: for 1920 x 1080 that is 1080 * 1080 + 2 * 540 * 540 = 1749600 bytes. src is still read
// after dst is overwritten, so they must be different frames.
bool CBaseRender::CorrectFishEyeFrame(const __VQ_DEC_FRAME_S__& src, __VQ_DEC_FRAME_S__* dst)
{
    if (!dst || !src.plane0 || !src.plane1 || !src.plane2 || src.width <= 0 || src.height <= 0)
        return false;
    const int small = std::min(src.width, src.height);
    const int side = small / 2 * 2;
    if (side == 0)
        return false;
    // Rounded down to even so that the chroma offset is exactly half. 1920 x 1078 gives 842 / 2 =
    // 421, then 420, and cgap 210.
    const int gap = std::abs(src.width - src.height) / 2 / 2 * 2;
    const int cgap = gap / 2;
    const int cside = side / 2;
    *dst = src;
    // The square exists in system memory alone; UpdateBase would take a set hardwareFrame for a
    // hardware picture.
    dst->hardwareFrame = nullptr;
    dst->width = dst->height = side;
    dst->stride0 = side;
    dst->stride1 = small / 2;
    uint8_t* out = reinterpret_cast<uint8_t*>(dst) + sizeof(*dst);
    dst->plane0 = out;
    dst->plane1 = out + static_cast<size_t>(side) * side;
    dst->plane2 = dst->plane1 + static_cast<size_t>(dst->stride1) * cside;
    const bool landscape = src.height < src.width;
    for (int y = 0; y < side; ++y) {
        // Landscape skips gap bytes in each row, otherwise gap rows are skipped from the top; a
        // square source has gap 0.
        const uint8_t* row = landscape ? src.plane0 + static_cast<size_t>(y) * src.stride0 + gap
                                       : src.plane0 + static_cast<size_t>(y + gap) * src.stride0;
        std::memcpy(dst->plane0 + static_cast<size_t>(y) * side, row, static_cast<size_t>(side));
    }
    const uint8_t* planes[2] = {src.plane1, src.plane2};
    uint8_t* outs[2] = {dst->plane1, dst->plane2};
    for (int p = 0; p < 2; ++p) {
        for (int y = 0; y < cside; ++y) {
            const uint8_t* row = landscape ? planes[p] + static_cast<size_t>(y) * src.stride1 + cgap
                                           : planes[p] + static_cast<size_t>(y + cgap) * src.stride1;
            std::memcpy(outs[p] + static_cast<size_t>(y) * dst->stride1, row, static_cast<size_t>(cside));
        }
    }
    return true;
}

bool CBaseRender::CorrectFishEyeFrame(const __VQ_PICTURE_S__& source, __VQ_PICTURE_S__* destination)
{
    if (!destination)
        return false;
    std::memcpy(&destination->head, &source.head, sizeof source.head);
    // The planes follow the description, which is the last member of the picture block.
    if (!CorrectFishEyeFrame(source.dec, &destination->dec))
        return false;
    // The header was copied with the source's size and must now give the square's.
    destination->head.VideoHead.Width = static_cast<uint16_t>(destination->dec.width);
    destination->head.VideoHead.Height = static_cast<uint16_t>(destination->dec.height);
    return true;
}

void CBaseRender::SetWrapperDrawCallback(VQRenderWrapperDrawFun callback, void* user)
{
    m_pWrapperDraw = callback;
    m_pWrapperUser = user;
}

void CBaseRender::SetFisheyeKey(const std::string& text, int number)
{
    m_fisheyeKeyText = text;
    m_nFisheyeKeyNumber = number;
}
