// What a renderer asks of its native view. The plain picture view implements it; the
// core-profile and fisheye views join through the factories below, which the code that
// builds those views registers (without one, a renderer has no view and returns -1).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "decode/Picture.h"
#include "VQPlayTypes.h"

class CBaseRender;

class IRenderView {
public:
    virtual ~IRenderView() = default;
    virtual int Update(__VQ_DEC_FRAME_S__* frame) = 0;
    virtual int FishSetMode(vqFISHEYE_COMB_TYPE_E) { return -1; }
    virtual int FishControl(_FISH_CONTROL_REQ_S_*) { return -1; }
    virtual int WindowInZoomStatus() { return 0; }
    virtual int SetColor(const vq_color*) { return -1; }
    virtual int DrawLine(const vq_rect*, int) { return -1; }
    virtual int DrawRect(const vq_rect*, int) { return -1; }
    virtual int DrawSolidRect(const vq_rect*, int, float) { return -1; }
    virtual int DrawHollowCircle(const vq_rect*, int) { return -1; }
    virtual int DrawText(const char*, const vq_rect*) { return -1; }
    virtual int DeletePicture(int) { return 0; }
    virtual int DrawPicture(int, const vq_rect*, float) { return -1; }
};

using RenderViewFactory = std::function<std::unique_ptr<IRenderView>(uintptr_t window, CBaseRender* render)>;

// The view of CAppleRender (core profile) and of a fisheye CSafariRender.
void SetMacRenderViewFactory(RenderViewFactory factory);
void SetFishEyeRenderViewFactory(RenderViewFactory factory);
std::unique_ptr<IRenderView> CreateMacRenderView(uintptr_t window, CBaseRender* render);
std::unique_ptr<IRenderView> CreateFishEyeRenderView(uintptr_t window, CBaseRender* render);
