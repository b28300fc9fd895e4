// The renderer of every player window except render kind 4: a bridge to the plain picture
// view (or, for fisheye windows, to the fisheye view).
#pragma once

#include <memory>

#include "render/BaseRender.h"
#include "render/RenderView.h"

class CSafariRender : public CBaseRender {
public:
    CSafariRender(uintptr_t window, bool fisheye);
    ~CSafariRender() override;

    int Update(__VQ_PICTURE_S__* picture, bool& unused) override;
    int FishSetMode(vqFISHEYE_COMB_TYPE_E mode) override;
    int FishControl(_FISH_CONTROL_REQ_S_* request) override;
    int WindowInZoomStatus() override;

    // Encodes `rgb` (packed RGB24 of the frame's size) for the capture request: 1 when
    // delivered, 0 otherwise (see SnapshotWriter.h).
    static int SaveImageWithoutLock(const __VQ_DEC_FRAME_S__& frame, const _CAPTURE_CALLBACK_PARAM_* request,
                                    const uint8_t* rgb);

    IRenderView* view() const { return m_view.get(); }

private:
    std::unique_ptr<IRenderView> m_view;
};
