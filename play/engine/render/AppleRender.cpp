/*
 * Passes the picture and drawing calls of a renderer on to one platform view, made in the
 * constructor and released first in the destructor. Pictures come in through the base's UpdateBase
 * and go on to the view as bare frame descriptions, while the bytes of overlay pictures are kept
 * by the base. Without a view the calls can still be made and answer with a failure or a neutral
 * 0.
 */
#include "render/AppleRender.h"

#include "core/PlayLog.h"
#include "render/SnapshotWriter.h"

// The false tells the base that this renderer takes no hardware pictures, so UpdateBase first
// copies them into system memory.
CAppleRender::CAppleRender(uintptr_t window, bool fisheye) : CBaseRender(window, fisheye, false)
{
    m_view = CreateMacRenderView(window, this);
}

CAppleRender::~CAppleRender()
{
    // The platform view leaves its window from any thread once its draw in flight is done;
    // it goes before the renderer state it reads.
    m_view.reset();
}

int CAppleRender::Update(__VQ_PICTURE_S__* picture, bool&)
{
    if (!m_view || !picture)
        return -1;
    if (!m_bFirstPictureDrawn)
        PlayLogPrintf("CAppleRender::Update begin channel %d", picture->dec.channel);
    const int result = m_view->Update(&picture->dec);
    if (!m_bFirstPictureDrawn) {
        PlayLogPrintf("CAppleRender::Update end channel %d result %d", picture->dec.channel, result);
        // A result of 0 ends the logging; a picture the view refuses leaves it on for the next
        // one.
        m_bFirstPictureDrawn = result == 0;
    }
    return result;
}

// A null view gives -1 for an action and 0 for the zoom query, the same answers as the base class
// gives.
int CAppleRender::FishSetMode(vqFISHEYE_COMB_TYPE_E mode) { return m_view ? m_view->FishSetMode(mode) : -1; }
int CAppleRender::FishControl(_FISH_CONTROL_REQ_S_* request) { return m_view ? m_view->FishControl(request) : -1; }
int CAppleRender::WindowInZoomStatus() { return m_view ? m_view->WindowInZoomStatus() : 0; }
int CAppleRender::SetColor(const vq_color* color) { return m_view ? m_view->SetColor(color) : -1; }
int CAppleRender::DrawLine(const vq_rect* rects, int count) { return m_view ? m_view->DrawLine(rects, count) : -1; }
int CAppleRender::DrawRect(const vq_rect* rects, int count) { return m_view ? m_view->DrawRect(rects, count) : -1; }

int CAppleRender::DrawSolidRect(const vq_rect* rects, int count, float alpha)
{
    return m_view ? m_view->DrawSolidRect(rects, count, alpha) : -1;
}

int CAppleRender::DrawHollowCircle(const vq_rect* rects, int count)
{
    return m_view ? m_view->DrawHollowCircle(rects, count) : -1;
}

int CAppleRender::DrawText(const char* text, const vq_rect* rect) { return m_view ? m_view->DrawText(text, rect) : -1; }

int CAppleRender::UploadPictureFromMemory(const void* data, int length)
{
    return CBaseRender::UploadPictureFromMemory(data, length);
}

int CAppleRender::DeletePicture(int slot)
{
    // The base frees the stored bytes and the slot first. With no view the result is 0, since the
    // base's part is done by then.
    CBaseRender::DeletePicture(slot);
    return m_view ? m_view->DeletePicture(slot) : 0;
}

int CAppleRender::DrawPicture(int slot, const vq_rect* rect, float alpha)
{
    return m_view ? m_view->DrawPicture(slot, rect, alpha) : -1;
}

int CAppleRender::SaveImageWithoutLock(const __VQ_DEC_FRAME_S__& frame, const _CAPTURE_CALLBACK_PARAM_* request,
                                       const uint8_t* rgb)
{
    return vq::SaveRgbSnapshot(frame, request, rgb);
}
