// The two renderers as bridges: which view each gets, what they forward to it, and what
// they answer without one.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "render/AppleRender.h"
#include "render/SafariRender.h"

namespace {

// A view that records the calls it gets.
class FakeView : public IRenderView {
public:
    // The log is borrowed, so it has to outlive the view, whose destructor still writes to it. The
    // updateResult value is what Update answers.
    explicit FakeView(std::vector<std::string>* log, int updateResult = 0) : m_log(log), m_result(updateResult) {}
    // Puts the moment the renderer lets go of its view into the same ordered log as the calls.
    ~FakeView() override { m_log->push_back("destroyed"); }
    int Update(__VQ_DEC_FRAME_S__* f) override
    {
        m_log->push_back("Update " + std::to_string(f->width));
        return m_result;
    }
    // The argument is both logged and returned, so one check on the result shows that the mode
    // went in and the answer came back unchanged.
    int FishSetMode(vqFISHEYE_COMB_TYPE_E m) override { return note("FishSetMode", m); }
    int FishControl(_FISH_CONTROL_REQ_S_*) override { return note("FishControl", 0); }
    // Answers 1 so that a forwarded answer differs from the 0 a renderer gives when it does not
    // ask its view.
    int WindowInZoomStatus() override { return note("WindowInZoomStatus", 1); }
    int SetColor(const vq_color*) override { return note("SetColor", 0); }
    int DrawLine(const vq_rect*, int n) override { return note("DrawLine", n); }
    int DrawRect(const vq_rect*, int n) override { return note("DrawRect", n); }
    int DrawSolidRect(const vq_rect*, int n, float) override { return note("DrawSolidRect", n); }
    // This -1 equals the answer of a renderer without a view, so here only the log entry proves
    // that the call was forwarded.
    int DrawHollowCircle(const vq_rect*, int) override { return note("DrawHollowCircle", -1); }
    int DrawText(const char*, const vq_rect*) override { return note("DrawText", -1); }
    int DeletePicture(int slot) override { return note("DeletePicture", slot); }
    int DrawPicture(int slot, const vq_rect*, float) override { return note("DrawPicture", slot); }

private:
    int note(const char* what, int value)
    {
        m_log->push_back(std::string(what) + " " + std::to_string(value));
        return value;
    }
    std::vector<std::string>* m_log;
    int m_result;
};

class BridgeTest : public ::testing::Test {
protected:
    // The registered factories outlast a test, but their lambdas hold a pointer to this fixture.
    // Clearing both keeps a later test from calling into a destroyed one, and gives the test
    // without a view its empty start.
    void TearDown() override
    {
        SetMacRenderViewFactory(nullptr);
        SetFishEyeRenderViewFactory(nullptr);
    }
    std::vector<std::string> m_log;
    uintptr_t m_window = 0;
    CBaseRender* m_owner = nullptr;
    // The factory notes its arguments in the fixture on each call, so m_window and m_owner
    // describe the view made last.
    RenderViewFactory Factory(int updateResult = 0)
    {
        return [this, updateResult](uintptr_t window, CBaseRender* owner) {
            m_window = window;
            m_owner = owner;
            return std::make_unique<FakeView>(&m_log, updateResult);
        };
    }
};

TEST_F(BridgeTest, AppleRenderForwardsToTheCoreView)
{
    SetMacRenderViewFactory(Factory());
    {
        // The renderer lives in an inner scope so that "destroyed" is already in the log when the
        // whole log is compared.
        CAppleRender render(0x77, false);
        ASSERT_NE(render.view(), nullptr);
        EXPECT_EQ(m_window, 0x77u);
        EXPECT_EQ(m_owner, &render);
        vq_rect r{0, 0, 1, 1};
        vq_color c{1, 1, 1};
        EXPECT_EQ(render.FishSetMode(5), 5);
        EXPECT_EQ(render.WindowInZoomStatus(), 1);
        EXPECT_EQ(render.SetColor(&c), 0);
        EXPECT_EQ(render.DrawLine(&r, 3), 3);
        EXPECT_EQ(render.DrawRect(&r, 2), 2);
        EXPECT_EQ(render.DrawSolidRect(&r, 4, 0.5f), 4);
        EXPECT_EQ(render.DrawHollowCircle(&r, 1), -1);
        EXPECT_EQ(render.DrawText("t", &r), -1);
        EXPECT_EQ(render.DrawPicture(9, &r, 1.f), 9);
        const unsigned char junk[4] = {1, 2, 3, 4};
        // The first upload gets slot 1. It leaves no entry in the expected log, because the view
        // is not told about it.
        EXPECT_EQ(render.UploadPictureFromMemory(junk, 4), 1); // the renderer keeps the bytes
        EXPECT_EQ(render.DeletePicture(1), 1);                 // the view's answer
        // Deleting works on both sides: the view was called, and the renderer's own slot is empty
        // too.
        EXPECT_EQ(render.m_pictures[1].data, nullptr);
        VQFrameHead head{};
        __VQ_PICTURE_S__* picture = vq::AllocPicture(head, 32, 16);
        bool unused = false;
        // The 0 is the fake's updateResult passed through. The picture stays with the caller, who
        // frees it below.
        EXPECT_EQ(render.UpdateBase(picture, unused), 0);
        ZKFreePicture(picture);
    }
    // Comparing the full list also catches an extra, repeated or reordered call, which the
    // separate result checks would miss.
    const std::vector<std::string> want = {"FishSetMode 5", "WindowInZoomStatus 1", "SetColor 0", "DrawLine 3",
                                           "DrawRect 2", "DrawSolidRect 4", "DrawHollowCircle -1", "DrawText -1",
                                           "DrawPicture 9", "DeletePicture 1", "Update 32", "destroyed"};
    EXPECT_EQ(m_log, want);
}

TEST_F(BridgeTest, SafariRenderTakesTheFisheyeViewWhenAsked)
{
    SetFishEyeRenderViewFactory(Factory());
    CSafariRender render(0x55, true);
    ASSERT_NE(render.view(), nullptr);
    EXPECT_EQ(m_owner, &render);
    EXPECT_EQ(render.FishSetMode(7), 7);
    EXPECT_EQ(render.WindowInZoomStatus(), 0); // not asked of the view
    vq_rect r{0, 0, 1, 1};
    // The fake would have answered 1 here, so -1 can only be the renderer's own refusal.
    EXPECT_EQ(render.DrawLine(&r, 1), -1);     // no primitives on this renderer
}

TEST_F(BridgeTest, WithoutAViewEverythingRefuses)
{
    CAppleRender apple(0x77, false); // no core view registered
    CSafariRender fisheye(0x55, true);
    EXPECT_EQ(apple.view(), nullptr);
    EXPECT_EQ(fisheye.view(), nullptr);
    vq_rect r{0, 0, 1, 1};
    vq_color c{1, 1, 1};
    bool unused = false;
    VQFrameHead head{};
    __VQ_PICTURE_S__* picture = vq::AllocPicture(head, 8, 8);
    // Both renderers get the same picture and it is freed once at the end, so a refused update
    // must not release it.
    EXPECT_EQ(apple.UpdateBase(picture, unused), -1);
    EXPECT_EQ(fisheye.UpdateBase(picture, unused), -1);
    EXPECT_EQ(apple.FishSetMode(1), -1);
    EXPECT_EQ(apple.FishControl(nullptr), -1);
    EXPECT_EQ(apple.SetColor(&c), -1);
    EXPECT_EQ(apple.DrawLine(&r, 1), -1);
    EXPECT_EQ(apple.DrawPicture(1, &r, 1.f), -1);
    // Two calls answer 0 instead of -1 without a view: the zoom status, and deleting from slot 3,
    // which was never filled.
    EXPECT_EQ(apple.WindowInZoomStatus(), 0);
    EXPECT_EQ(apple.DeletePicture(3), 0);
    EXPECT_EQ(fisheye.FishControl(nullptr), -1);
    ZKFreePicture(picture);
}

} // namespace
