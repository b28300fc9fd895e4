// The plain picture view of the player's windows: converts each I420 picture to packed
// RGB on the render thread, asks the main queue to redraw, and draws with the
// fixed-function pipeline there, with the renderer's on-screen texts, its user draw
// callback and digital zoom by cropping with the projection.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "render/BaseRender.h"
#include "render/RenderView.h"
#include "platform/vq_text.h"
#include "platform/vq_view.h"

class AppleRenderImplView : public IRenderView {
public:
    // The view inside the window handle (an X window id or an offscreen target), or null
    // with the reason when the handle is neither or GL cannot be set up. The renderer must
    // outlive the view.
    static std::unique_ptr<AppleRenderImplView> initParent(uintptr_t parent, CBaseRender* render,
                                                           std::string* error = nullptr);
    ~AppleRenderImplView() override;
    AppleRenderImplView(const AppleRenderImplView&) = delete;
    AppleRenderImplView& operator=(const AppleRenderImplView&) = delete;

    // Render thread: converts the picture and asks for a redraw; 0, or -1 when the buffers
    // cannot be had.
    int Update(__VQ_DEC_FRAME_S__* frame) override;
    int FishSetMode(vqFISHEYE_COMB_TYPE_E) override { return -1; }
    int FishControl(_FISH_CONTROL_REQ_S_*) override { return -1; }

    // Sizes the buffers for a picture; true when they fit.
    bool Init_(int width, int height, int stride);
    // The redraw of the main queue (expose, resize, a new picture).
    void drawRect();
    // Draws the current picture now; `onMain` says whether this runs on the main queue.
    void DrawPicture(bool onMain);

    vqplat::View& view() { return *m_view; }
    // Conversions that went through the repacking buffer (rows not tight).
    int RepackCount() const { return m_repacks.load(); }
    // Texts rasterised so far (a text is rasterised again only when it changed or moved).
    int TextRasterizations() const { return m_text.rasterizations(); }

private:
    struct IntRect {
        int left = 0, top = 0, right = 0, bottom = 0;
        bool operator!=(const IntRect& o) const
        {
            return left != o.left || top != o.top || right != o.right || bottom != o.bottom;
        }
    };

    AppleRenderImplView(std::unique_ptr<vqplat::View> view, CBaseRender* render);
    bool InitOpenGL_();
    void setupTextures();
    void DrawQuad(int xMargin, int yMargin);
    void DrawUserCallback(int xMargin, int yMargin);
    void DrawText(bool onMain);
    void setViewPort();
    void reshape(const vqplat::ViewSize& size);
    void removeAllOsd();
    void UnInit_();

    std::unique_ptr<vqplat::View> m_view;
    bool m_bIsInitialized = false;
    std::atomic<bool> m_bHasFrameRecevied{false};
    CBaseRender* m_pBaseRender;
    unsigned m_nTexture[1] = {0};
    int m_nPicWidth = 0;
    int m_nPicHeight = 0;
    std::vector<uint8_t> m_pPixels;
    std::vector<uint8_t> m_pPixelsTemp;
    std::mutex m_Mutex;
    vqplat::ViewSize m_curBounds;
    IntRect m_rectRawPic;
    IntRect m_rectAdjustPic;
    bool m_nTextHasAddtoSuper[CBaseRender::kOsdSlots] = {};
    struct Point {
        int x = 0, y = 0;
    };
    Point m_nTextPrePoint[CBaseRender::kOsdSlots];
    vqplat::TextLayer m_text{CBaseRender::kOsdSlots};
    std::atomic<int> m_repacks{0};
};
