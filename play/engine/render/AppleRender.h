// The renderer of render kind 4: a bridge to the core-profile view, which also draws the
// primitives (lines, rectangles, overlay pictures).
#pragma once

#include <memory>

#include "render/BaseRender.h"
#include "render/RenderView.h"

// The view is handed this object's address when it is created, so the object must stay where it is
// and outlive the view; the destructor resets m_view before the base is torn down.
class CAppleRender : public CBaseRender {
public:
    CAppleRender(uintptr_t window, bool fisheye);
    ~CAppleRender() override;

    int Update(__VQ_PICTURE_S__* picture, bool& unused) override;
    int FishSetMode(vqFISHEYE_COMB_TYPE_E mode) override;
    int FishControl(_FISH_CONTROL_REQ_S_* request) override;
    int WindowInZoomStatus() override;
    int SetColor(const vq_color* color) override;
    int DrawLine(const vq_rect* rects, int count) override;
    int DrawRect(const vq_rect* rects, int count) override;
    int DrawSolidRect(const vq_rect* rects, int count, float alpha) override;
    int DrawHollowCircle(const vq_rect* rects, int count) override;
    int DrawText(const char* text, const vq_rect* rect) override;
    int UploadPictureFromMemory(const void* data, int length) override;
    int DeletePicture(int slot) override;
    int DrawPicture(int slot, const vq_rect* rect, float alpha) override;

    static int SaveImageWithoutLock(const __VQ_DEC_FRAME_S__& frame, const _CAPTURE_CALLBACK_PARAM_* request,
                                    const uint8_t* rgb);

    // Still owned here, may be null, and is gone once the renderer is destroyed.
    IRenderView* view() const { return m_view.get(); }

private:
    std::unique_ptr<IRenderView> m_view;
    // Set by the first Update that returns 0; until then Update logs before and after each
    // picture.
    bool m_bFirstPictureDrawn = false;
};
