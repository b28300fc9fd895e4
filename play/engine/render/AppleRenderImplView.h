// The plain picture view of the player's windows. Each picture is drawn at once on the
// thread that hands it over, under the view's own lock and context only, so that views
// draw in parallel and a slow view never holds up another. The decoder's three planes go
// to the GPU as they are (textures updated in place) and a shader turns them into RGB
// with the engine's one colour conversion; the main queue only draws again what the
// textures hold (expose, resize). Texts, the user draw callback and digital zoom (by
// cropping with the projection) are drawn with the picture.
#pragma once

#include <atomic>
#include <memory>
#include <string>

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

    // Render thread: uploads the picture's planes and draws it now; 0, or -1 when the
    // picture is not a drawable I420 picture or the view's context is gone.
    int Update(__VQ_DEC_FRAME_S__* frame) override;
    int FishSetMode(vqFISHEYE_COMB_TYPE_E) override { return -1; }
    int FishControl(_FISH_CONTROL_REQ_S_*) override { return -1; }

    // The redraw of the main queue (expose, resize): the last picture again.
    void drawRect();
    // Draws what the textures hold now, on any thread; `onMain` says whether this runs
    // on the main queue.
    void DrawPicture(bool onMain);

    vqplat::View& view() { return *m_view; }
    // Times the plane textures were given storage (a new picture size); pictures of the
    // same size are written into the existing textures.
    int TextureSpecifications() const { return m_specifications.load(); }
    // Pictures drawn from Update.
    int PicturesDrawn() const { return m_drawn.load(); }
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
    bool setupProgram();
    void setupTextures();
    // With the view locked: storage for pictures of the size (only when it changed).
    bool SizeTextures(int width, int height);
    void UploadPlanes(const __VQ_DEC_FRAME_S__& frame);
    void DrawLocked(bool onMain);
    void DrawQuad(int xMargin, int yMargin);
    void DrawUserCallback(int xMargin, int yMargin);
    void DrawText(bool onMain);
    void setViewPort();
    void reshape(const vqplat::ViewSize& size);
    void removeAllOsd();
    void UnInit_();

    std::unique_ptr<vqplat::View> m_view;
    CBaseRender* m_pBaseRender;
    // Everything below is used with the view locked.
    bool m_bIsInitialized = false;
    bool m_bHasPicture = false;
    unsigned m_nTextures[3] = {0, 0, 0}; // Y, U, V
    unsigned m_nProgram = 0;
    int m_nChromaScale = -1; // uniform location
    int m_nMaxTextureSide = 0;
    int m_nPicWidth = 0;
    int m_nPicHeight = 0;
    vqplat::ViewSize m_curBounds;
    IntRect m_rectAdjustPic;
    bool m_nTextHasAddtoSuper[CBaseRender::kOsdSlots] = {};
    struct Point {
        int x = 0, y = 0;
    };
    Point m_nTextPrePoint[CBaseRender::kOsdSlots];
    vqplat::TextLayer m_text{CBaseRender::kOsdSlots};
    std::atomic<int> m_specifications{0};
    std::atomic<int> m_drawn{0};
};
