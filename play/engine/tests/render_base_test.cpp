// The renderer interface's own state: where the picture goes in the view, text slots,
// overlay slots, user draw callbacks, view areas and the fisheye square crop.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "render/BaseRender.h"
#include "render/SafariRender.h"
#include "render/vq_png.h"

namespace {

// The tests check the state CBaseRender keeps without drawing: picture size, proportion mode, view
// area, text and overlay slots, and callbacks. Rectangles are worked out from that state by
// GetPicRectAndBltRect, so a test sets the size and mode first and asks afterwards. Later tests
// cover picture memory: the square fisheye crop, the reuse of freed blocks, and the copy
// UpdateBase makes of a hardware picture before Update sees it. Where many inputs share one rule,
// a table of cases drives the test; a row of this type gives the picture, mode, optional zoom and
// view together with both expected rectangles.
struct RectCase {
    const char* name;
    int picW, picH;
    int mode;
    bool zoom;
    int areaLeft, areaRight, areaTop, areaBottom; // AdjustViewArea's argument order
    RECT view;
    RECT wantPic;
    RECT wantTarget;
};

bool Same(const RECT& a, const RECT& b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

std::string Show(const RECT& r)
{
    return "{" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom) + "}";
}

TEST(RenderBase, PictureAndTargetRectangles)
{
    // No case produces -7 by calculation, so a target that still holds it was not written.
    const RECT sentinel{-7, -7, -7, -7};
    // The excess is split in two with integer division and the same half is taken off both sides.
    // For an odd excess of 67 that is 33 each, which leaves a target 734 wide, one more than the
    // computed 733.
    const RectCase cases[] = {
        // 1920x1080 kept in proportion in a square view: excess 1000 - 562 = 438, half 219.
        {"keep 16:9 picture in square view", 1920, 1080, 1, false, 0, 0, 0, 0, {0, 0, 1000, 1000},
         {0, 0, 1920, 1080}, {0, 219, 1000, 781}},
        {"stretch", 1920, 1080, 0, false, 0, 0, 0, 0, {0, 0, 1000, 1000}, {0, 0, 1920, 1080}, {0, 0, 1000, 1000}},
        {"unknown mode stretches", 352, 288, 9, false, 0, 0, 0, 0, {0, 0, 640, 480}, {0, 0, 352, 288},
         {0, 0, 640, 480}},
        // 800 - 352 * 600 / 288 = 800 - 733 = 67, half 33.
        {"keep proportion, excess width", 352, 288, 1, false, 0, 0, 0, 0, {0, 0, 800, 600}, {0, 0, 352, 288},
         {33, 0, 767, 600}},
        {"16:9 in tall view", 100, 100, 3, false, 0, 0, 0, 0, {0, 0, 1600, 1200}, {0, 0, 100, 100},
         {0, 150, 1600, 1050}}, // 1600*9/16 = 900, excess 300
        {"16:9 in very wide view", 100, 100, 3, false, 0, 0, 0, 0, {0, 0, 1000, 400}, {0, 0, 100, 100},
         {144, 0, 856, 400}}, // 400*16/9 = 711, excess 289, half 144
        {"4:3 in wide view", 100, 100, 2, false, 0, 0, 0, 0, {0, 0, 1000, 600}, {0, 0, 100, 100},
         {100, 0, 900, 600}}, // 600*4/3 = 800, excess 200
        {"4:3 in tall view", 100, 100, 2, false, 0, 0, 0, 0, {0, 0, 600, 1000}, {0, 0, 100, 100},
         {0, 275, 600, 725}}, // 600*3/4 = 450, excess 550, half 275
        {"odd excess truncates each half", 1920, 1080, 1, false, 0, 0, 0, 0, {0, 0, 1001, 1001},
         {0, 0, 1920, 1080}, {0, 219, 1001, 782}}, // 1080*1001/1920 = 563, excess 438
        {"view not at origin", 1920, 1080, 1, false, 0, 0, 0, 0, {10, 20, 1010, 1020}, {0, 0, 1920, 1080},
         {10, 239, 1010, 801}},
        // Zoom: left 100, hidden right strip 200, top 50, hidden bottom strip 150.
        {"zoomed view area", 800, 600, 0, true, 100, 200, 50, 150, {0, 0, 400, 300}, {100, 50, 600, 450},
         {0, 0, 400, 300}},
        // The visible 500x400 window in a 1000x500 view: 1000 - 500*500/400 = 375, half 187.
        {"zoomed and kept in proportion", 800, 600, 1, true, 100, 200, 50, 150, {0, 0, 1000, 500},
         {100, 50, 600, 450}, {187, 0, 813, 500}},
        {"strips too wide are ignored", 800, 600, 0, true, 0, 900, 0, 700, {0, 0, 400, 300}, {0, 0, 800, 600},
         {0, 0, 400, 300}},
        {"left beyond the picture ignored", 800, 600, 0, true, 900, 0, 0, 0, {0, 0, 400, 300}, {0, 0, 800, 600},
         {0, 0, 400, 300}},
        {"zero-size picture leaves target", 0, 0, 1, false, 0, 0, 0, 0, {0, 0, 400, 300}, {0, 0, 0, 0}, sentinel},
        {"zero-height picture leaves target", 640, 0, 1, false, 0, 0, 0, 0, {0, 0, 400, 300}, {0, 0, 640, 0},
         sentinel},
    };
    for (const RectCase& c : cases) {
        // A new renderer for each case, so the mode and view area of one row cannot leak into the
        // next.
        CBaseRender render(0, false, false);
        render.m_nPicWidth = c.picW;
        render.m_nPicHeight = c.picH;
        render.RenderActualProportion(c.mode);
        // The right and bottom arguments are widths of hidden strips, not coordinates: with 800
        // columns, left 100 and right 200 the visible part runs from 100 to 600.
        if (c.zoom)
            render.AdjustViewArea(c.areaLeft, c.areaRight, c.areaTop, c.areaBottom);
        // A zero-size picture still gets its picture rectangle written, but its target is left
        // alone, since a zero width or height gives no proportion to divide by.
        RECT pic = sentinel, target = sentinel;
        render.GetPicRectAndBltRect(&pic, &target, &c.view);
        const RECT& want = c.wantTarget;
        EXPECT_TRUE(Same(pic, c.wantPic)) << c.name << ": picture " << Show(pic);
        EXPECT_TRUE(Same(target, want)) << c.name << ": target " << Show(target);
    }
}

TEST(RenderBase, ViewAreaActiveAndChangeCount)
{
    CBaseRender render(0, false, false);
    render.m_nPicWidth = 640;
    render.m_nPicHeight = 480;
    EXPECT_EQ(render.AdjustViewArea(0, 640, 0, 480), 0);
    EXPECT_FALSE(render.m_bViewAreaActive); // the whole picture
    EXPECT_EQ(render.AdjustViewArea(10, 640, 0, 480), 0);
    EXPECT_TRUE(render.m_bViewAreaActive);
    EXPECT_EQ(render.m_viewArea.left, 10);
    EXPECT_EQ(render.m_viewArea.right, 640);
    // Both calls count, including the first, which left the view area inactive.
    EXPECT_EQ(render.m_nViewAreaChangeCount, 2);
    EXPECT_EQ(render.RenderActualProportion(2), 0);
    EXPECT_TRUE(render.m_bProportionChanged);
}

TEST(RenderBase, TextSlots)
{
    CBaseRender render(0, false, false);
    __osd_info_t info{};
    std::strcpy(info.text, "camera 1");
    info.red = 200;
    // There are 36 slots, numbered 0 to 35, so 36 is the first index refused.
    EXPECT_EQ(render.SetOsdString(36, info), -1);
    EXPECT_EQ(render.SetOsdString(-1, info), -1);
    EXPECT_EQ(render.SetOsdString(35, info), 0);
    EXPECT_EQ(render.RemoveOsdstring(36), -1);
    // GetAllOsdstring is given no lengths, so both arrays need room for all 36 slots.
    std::vector<__osd_info_t> all(36);
    bool enabled[36];
    EXPECT_EQ(render.GetAllOsdstring(all.data(), enabled), 0);
    EXPECT_TRUE(enabled[35]);
    EXPECT_FALSE(enabled[0]);
    EXPECT_STREQ(all[35].text, "camera 1");
    // Removing a text only switches its slot off. A caller has to look at the enabled flag, as the
    // old text can still be read.
    EXPECT_EQ(render.RemoveOsdstring(35), 0);
    render.GetAllOsdstring(all.data(), enabled);
    EXPECT_FALSE(enabled[35]);
    EXPECT_STREQ(all[35].text, "camera 1"); // the record stays
}

void Draw(void*, unsigned, unsigned, void*, unsigned, unsigned) {}
void Draw2(void*, unsigned, unsigned, void*, unsigned, unsigned) {}

TEST(RenderBase, DrawFunctionBelongsToTheWindow)
{
    CBaseRender render(0x1234, false, false);
    int user = 0;
    EXPECT_EQ(render.RegisterDrawFun(Draw, &user, 0x1234), 0);
    // A call for another window is refused and changes nothing: the function and user pointer of
    // the first call are still in place.
    EXPECT_EQ(render.RegisterDrawFun(Draw2, nullptr, 0x9999), -1);
    EXPECT_EQ(render.m_pDrawFun, &Draw);
    EXPECT_EQ(render.m_pDrawUser, &user);
    EXPECT_EQ(render.RegisterDrawFun(Draw2, nullptr, 0), 0); // no window: this one
    EXPECT_EQ(render.m_pDrawFun, &Draw2);
    // A null function is accepted and takes the callback away.
    EXPECT_EQ(render.RegisterDrawFun(nullptr, &user, 0x1234), 0);
    EXPECT_EQ(render.m_pDrawFun, nullptr);
}

TEST(RenderBase, OverlaySlotsFillAndReuse)
{
    vq_png::load_dll(nullptr);
    CBaseRender render(0, false, false);
    // The array's size counts the terminating zero, so 17 bytes are uploaded, and the slot's
    // length has to show the same number.
    const char junk[] = "not a png at all";
    for (int i = 1; i <= 23; ++i)
        EXPECT_EQ(render.UploadPictureFromMemory(junk, sizeof junk), i);
    // Slots are numbered from 1 to 23. With all of them taken, an upload fails rather than
    // replacing an older picture.
    EXPECT_EQ(render.UploadPictureFromMemory(junk, sizeof junk), -1);
    EXPECT_EQ(render.m_pictures[7].decoded, nullptr); // not a PNG: slot taken, no picture
    EXPECT_EQ(render.m_pictures[7].length, static_cast<int>(sizeof junk));
    EXPECT_EQ(render.DeletePicture(5), 0);
    // Numbers outside 1 to 23 are accepted and have no effect. The next upload then gets 5, the
    // slot that was really freed.
    EXPECT_EQ(render.DeletePicture(0), 0);
    EXPECT_EQ(render.DeletePicture(24), 0);
    EXPECT_EQ(render.UploadPictureFromMemory(junk, sizeof junk), 5);
    EXPECT_EQ(render.UploadPictureFromMemory(nullptr, 4), -1);
    EXPECT_EQ(render.UploadPictureFromMemory(junk, 0), -1);
}

TEST(RenderBase, BaseOperationsRefuse)
{
    CBaseRender render(0, false, false);
    bool unused = false;
    vq_rect r{0, 0, 1, 1};
    vq_color c{1, 0, 0};
    // The base class answers -1 to the drawing, fisheye, surface and mouse operations, so a
    // renderer that does not override one reports it as refused.
    EXPECT_EQ(render.UpdateBase(nullptr, unused), -1);
    EXPECT_EQ(render.FishSetMode(0), -1);
    EXPECT_EQ(render.FishControl(nullptr), -1);
    EXPECT_EQ(render.SetColor(&c), -1);
    EXPECT_EQ(render.DrawLine(&r, 1), -1);
    EXPECT_EQ(render.DrawRect(&r, 1), -1);
    EXPECT_EQ(render.DrawSolidRect(&r, 1, 0.5f), -1);
    EXPECT_EQ(render.DrawHollowCircle(&r, 1), -1);
    EXPECT_EQ(render.DrawText("x", &r), -1);
    EXPECT_EQ(render.DrawPicture(1, &r, 1.f), -1);
    EXPECT_EQ(render.SurfaceChange(0), -1);
    EXPECT_EQ(render.SetScaleSize(2), -1);
    EXPECT_EQ(render.VideoMouseEvent(1, 0, 0, 0), -1);
    EXPECT_EQ(render.WindowInZoomStatus(), 0);
    int a = 0, b = 0;
    VQPlayZoomCallbackParam zoom{&a, &b};
    // Unlike the operations above, this one works in the base class: it takes the two pointers out
    // of the record and keeps them. The variables serve only as distinct addresses.
    EXPECT_EQ(render.SetZoomCallback(&zoom), 0);
    EXPECT_EQ(render.m_pZoomCallback, &a);
    EXPECT_EQ(render.m_pZoomUser, &b);
}

// An I420 picture whose every sample names its plane, column and row.
struct TestPicture {
    // The vectors own the samples and dec only points into them, so the object has to live as long
    // as dec is in use, and a copy's dec would still point at the original's samples.
    int w, h;
    std::vector<uint8_t> y, u, v;
    __VQ_DEC_FRAME_S__ dec{};
    TestPicture(int width, int height, int pad) : w(width), h(height)
    {
        // The padding is added to the luma and chroma strides alike: width 1280 with pad 32 gives
        // 1312 and 672. The padding bytes stay 0, and code that steps by width instead of stride
        // reads the wrong samples.
        const int s0 = w + pad, s1 = w / 2 + pad;
        y.resize(static_cast<size_t>(s0) * h);
        u.resize(static_cast<size_t>(s1) * (h / 2));
        v.resize(u.size());
        // Luma changes by 7 per column and 13 per row, modulo 256, so a crop that is off by one
        // column or row gives different values. The chroma planes use other factors, which also
        // exposes swapped planes.
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c)
                y[r * s0 + c] = static_cast<uint8_t>((c * 7 + r * 13) & 0xff);
        for (int r = 0; r < h / 2; ++r)
            for (int c = 0; c < w / 2; ++c) {
                u[r * s1 + c] = static_cast<uint8_t>((c * 3 + r * 5) & 0xff);
                v[r * s1 + c] = static_cast<uint8_t>((c * 11 + r) & 0xff);
            }
        dec.plane0 = y.data();
        dec.plane1 = u.data();
        dec.plane2 = v.data();
        dec.width = w;
        dec.height = h;
        dec.stride0 = s0;
        dec.stride1 = s1;
    }
};

TEST(RenderBase, FisheyeSquareCropLandscapeAndPortrait)
{
    struct Case {
        int w, h, pad;
        // The side is the picture's shorter edge and the start is half the difference: (1280 -
        // 720) / 2 = 280. An odd start is lowered to an even one so that its half falls on a whole
        // chroma sample, as with 18 and 9 in the last case.
        int side, col0, row0;
    } cases[] = {
        {1280, 720, 0, 720, 280, 0},
        {1280, 720, 32, 720, 280, 0},
        {720, 1280, 0, 720, 0, 280},
        {64, 64, 0, 64, 0, 0},
        {100, 62, 0, 62, 18, 0}, // gap 19 rounded down to even
    };
    for (const Case& c : cases) {
        TestPicture src(c.w, c.h, c.pad);
        const int side = c.side;
        // Room for the frame record and a square I420 picture: for side 720 that is 720 * 720 * 3
        // / 2 = 777600 bytes of samples, plus 64 to spare. The vector is zeroed, so the plane
        // pointers read below were set by the crop.
        std::vector<uint8_t> block(sizeof(__VQ_DEC_FRAME_S__) + side * side * 3 / 2 + 64);
        auto* dst = reinterpret_cast<__VQ_DEC_FRAME_S__*>(block.data());
        ASSERT_TRUE(CBaseRender::CorrectFishEyeFrame(src.dec, dst)) << c.w << "x" << c.h;
        EXPECT_EQ(dst->width, side);
        EXPECT_EQ(dst->height, side);
        EXPECT_EQ(dst->stride0, side);
        // Mismatches are summed and checked once, because a check per sample would print hundreds
        // of thousands of failures for a single wrong offset.
        int bad = 0;
        for (int r = 0; r < side; ++r)
            for (int col = 0; col < side; ++col)
                bad += dst->plane0[r * side + col] != src.y[(r + c.row0) * src.dec.stride0 + col + c.col0];
        for (int r = 0; r < side / 2; ++r)
            for (int col = 0; col < side / 2; ++col) {
                // Chroma has half the resolution, so the offsets are halved too, and each side is
                // stepped with its own stride.
                bad += dst->plane1[r * dst->stride1 + col] !=
                       src.u[(r + c.row0 / 2) * src.dec.stride1 + col + c.col0 / 2];
                bad += dst->plane2[r * dst->stride1 + col] !=
                       src.v[(r + c.row0 / 2) * src.dec.stride1 + col + c.col0 / 2];
            }
        EXPECT_EQ(bad, 0) << c.w << "x" << c.h;
    }
}

// The overload for whole picture blocks also has to update the size in the frame head; otherwise
// the head would still say 1280x720 over a 720x720 picture.
TEST(RenderBase, FisheyeCropOfPictureBlockSetsItsSize)
{
    VQFrameHead head{};
    __VQ_PICTURE_S__* src = vq::AllocPicture(head, 1280, 720);
    ASSERT_NE(src, nullptr);
    std::memset(src->dec.plane0, 9, 1280 * 720);
    // One fill covers U and V together, which relies on the V plane directly following U in a
    // block from AllocPicture.
    std::memset(src->dec.plane1, 1, 640 * 360 * 2);
    std::vector<uint8_t> block(sizeof(__VQ_PICTURE_S__) + 720 * 720 * 3 / 2);
    auto* dst = reinterpret_cast<__VQ_PICTURE_S__*>(block.data());
    ASSERT_TRUE(CBaseRender::CorrectFishEyeFrame(*src, dst));
    EXPECT_EQ(dst->head.VideoHead.Width, 720);
    EXPECT_EQ(dst->head.VideoHead.Height, 720);
    EXPECT_EQ(dst->dec.plane0[0], 9);
    // The last V sample of the 360x360 plane: it is 1 only if the crop filled the chroma to its
    // very end.
    EXPECT_EQ(dst->dec.plane2[360 * 360 - 1], 1);
    ZKFreePicture(src);
    // A frame with zero size and no planes is refused instead of being cropped.
    __VQ_DEC_FRAME_S__ empty{};
    __VQ_DEC_FRAME_S__ out{};
    EXPECT_FALSE(CBaseRender::CorrectFishEyeFrame(empty, &out));
}

// Large picture blocks come back for the next picture of about their size (no fresh
// pages per picture); small ones and much larger requests get their own block.
TEST(RenderBase, PictureBlocksAreReused)
{
    VQFrameHead head{};
    __VQ_PICTURE_S__* first = vq::AllocPicture(head, 1920, 1080);
    ASSERT_NE(first, nullptr);
    // Only the address is kept, for comparison; the picture itself must not be touched once it is
    // freed.
    void* const block = first;
    ZKFreePicture(first);
    __VQ_PICTURE_S__* again = vq::AllocPicture(head, 1920, 1080);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(static_cast<void*>(again), block);
    // A reused block gets its size and strides set again for the new request: 1920 wide gives a
    // chroma stride of 960.
    EXPECT_EQ(again->dec.width, 1920);
    EXPECT_EQ(again->dec.stride1, 960);
    ZKFreePicture(again);
    // A CIF picture does not take the 1080p block.
    __VQ_PICTURE_S__* small = vq::AllocPicture(head, 352, 288);
    ASSERT_NE(small, nullptr);
    EXPECT_NE(static_cast<void*>(small), block);
    ZKFreePicture(small);
}

// Records what reaches Update.
class CapturingRender : public CBaseRender {
public:
    using CBaseRender::CBaseRender;
    // Answers 7, a value UpdateBase does not produce in these tests by itself, so seeing it shows
    // that Update was called and its result passed on.
    int Update(__VQ_PICTURE_S__* p, bool&) override
    {
        // The samples are read here, during the call, because a copy made by UpdateBase may be
        // gone once it returns. Afterwards the pointer serves only for comparing addresses.
        seen = p;
        if (p) {
            hardware = p->dec.hardwareFrame;
            threePlanes = p->dec.plane2 != nullptr;
            y = p->dec.plane0[0];
            u = p->dec.plane1[0];
            v = threePlanes ? p->dec.plane2[0] : 0;
            channel = p->dec.channel;
        }
        return 7;
    }
    __VQ_PICTURE_S__* seen = nullptr;
    void* hardware = nullptr;
    bool threePlanes = false;
    int y = -1, u = -1, v = -1, channel = -1;
};

TEST(RenderBase, HardwarePicturesAreCopiedToSoftwareFirst)
{
    // A two-plane (NV12) picture that carries a decoder's hardware frame.
    std::vector<uint8_t> luma(8 * 4, 50), chroma(8 * 2, 0);
    // NV12 keeps U and V as alternating bytes in one plane. Different values show whether the copy
    // separates them in the right order.
    for (size_t i = 0; i < chroma.size(); i += 2) {
        chroma[i] = 90;      // U
        chroma[i + 1] = 160; // V
    }
    // Only its address matters: a non-null hardwareFrame marks the picture as a hardware one.
    int hardwareFrame = 0;
    __VQ_PICTURE_S__ picture{};
    picture.dec.plane0 = luma.data();
    picture.dec.plane1 = chroma.data();
    picture.dec.hardwareFrame = &hardwareFrame;
    picture.dec.width = 8;
    picture.dec.height = 4;
    picture.dec.stride0 = 8;
    picture.dec.stride1 = 8;
    picture.dec.channel = 3;
    bool unused = false;

    // With the last constructor argument false, Update must get a three-plane software copy
    // without the hardware frame, while other fields such as the channel carry over.
    CapturingRender copying(0, false, false);
    EXPECT_EQ(copying.UpdateBase(&picture, unused), 7);
    EXPECT_NE(copying.seen, &picture);
    EXPECT_EQ(copying.hardware, nullptr);
    EXPECT_TRUE(copying.threePlanes);
    EXPECT_EQ(copying.y, 50);
    EXPECT_EQ(copying.u, 90);
    EXPECT_EQ(copying.v, 160);
    EXPECT_EQ(copying.channel, 3);
    EXPECT_EQ(picture.dec.hardwareFrame, &hardwareFrame); // the caller's picture is untouched

    // With the last argument true, the renderer takes hardware pictures itself, so the caller's
    // own picture arrives without a copy.
    CapturingRender direct(0, false, true);
    EXPECT_EQ(direct.UpdateBase(&picture, unused), 7);
    EXPECT_EQ(direct.seen, &picture);

    // A hardware frame with no planes to copy cannot be drawn.
    __VQ_PICTURE_S__ surfaceOnly = picture;
    // With neither plane there is nothing to copy from, so UpdateBase answers -1 and never calls
    // Update.
    surfaceOnly.dec.plane0 = surfaceOnly.dec.plane1 = nullptr;
    CapturingRender refused(0, false, false);
    EXPECT_EQ(refused.UpdateBase(&surfaceOnly, unused), -1);
    EXPECT_EQ(refused.seen, nullptr);
}

TEST(RenderBase, RenderersWithoutAViewRefuse)
{
    // A handle that is neither an offscreen target nor an X window: no view, no crash.
    CSafariRender render(0x12345678, false);
    EXPECT_EQ(render.view(), nullptr);
    bool unused = false;
    VQFrameHead head{};
    __VQ_PICTURE_S__* picture = vq::AllocPicture(head, 16, 16);
    ASSERT_NE(picture, nullptr);
    // The picture is valid, so the refusal comes from the missing view. The caller still owns the
    // picture after a refused update and frees it below.
    EXPECT_EQ(render.UpdateBase(picture, unused), -1);
    EXPECT_EQ(render.FishSetMode(3), -1);
    EXPECT_EQ(render.WindowInZoomStatus(), 0);
    ZKFreePicture(picture);
}

} // namespace
