/*
 * Forwards picture updates and fisheye commands to one owned view, which is picked at construction
 * and kept until destruction. Without a view these calls return -1.
 */
#include "render/SafariRender.h"

#include "render/AppleRenderImplView.h"
#include "render/SnapshotWriter.h"

CSafariRender::CSafariRender(uintptr_t window, bool fisheye) : CBaseRender(window, fisheye, false)
{
    if (fisheye)
        m_view = CreateFishEyeRenderView(window, this);
    else
        m_view = AppleRenderImplView::initParent(window, this);
}

CSafariRender::~CSafariRender()
{
    // The view leaves its window before the renderer's state it reads goes away.
    m_view.reset();
}

int CSafariRender::Update(__VQ_PICTURE_S__* picture, bool&)
{
    if (!m_view || !picture)
        return -1;
    // The view gets a pointer into the caller's picture, not a copy, and ownership stays with the
    // caller.
    return m_view->Update(&picture->dec);
}

int CSafariRender::FishSetMode(vqFISHEYE_COMB_TYPE_E mode) { return m_view ? m_view->FishSetMode(mode) : -1; }

int CSafariRender::FishControl(_FISH_CONTROL_REQ_S_* request) { return m_view ? m_view->FishControl(request) : -1; }

// Answers 0 without asking the view, even when the view has its own WindowInZoomStatus.
int CSafariRender::WindowInZoomStatus() { return 0; }

int CSafariRender::SaveImageWithoutLock(const __VQ_DEC_FRAME_S__& frame, const _CAPTURE_CALLBACK_PARAM_* request,
                                        const uint8_t* rgb)
{
    return vq::SaveRgbSnapshot(frame, request, rgb);
}
