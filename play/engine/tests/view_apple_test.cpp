// The plain picture view on offscreen targets (no display): decoded pictures on screen in
// ffmpeg's colours, padded rows, proportion bars, zoom, on-screen texts, user drawing,
// resizing, handles that are not views, and create/draw/destroy cycles.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "render/AppleRenderImplView.h"
#include "render/RgbConvert.h"
#include "render/SafariRender.h"
#include "media_fixture.h"
#include "platform/vq_main_queue.h"
#include "platform/vq_offscreen.h"
#include "view_test_util.h"

namespace {

using namespace vqviewtest;

// Each handle must give a null view instead of a crash or a view that cannot draw. With an error
// string passed in, the refusal must also leave a message there; the last call shows that the
// argument may be left out.
TEST(ViewApple, HandleThatIsNoViewFails)
{
    CBaseRender render(0, false, false);
    for (uintptr_t handle : {uintptr_t(0), uintptr_t(0x12345678), uintptr_t(0x7fffffff)}) {
        std::string error;
        EXPECT_EQ(AppleRenderImplView::initParent(handle, &render, &error), nullptr) << handle;
        EXPECT_FALSE(error.empty());
    }
    const vqplat::WindowHandle gone = vqplat::create_offscreen_target(64, 64);
    // Without a real target here, the destroyed-handle case would only repeat the zero handle
    // already tried above.
    ASSERT_NE(gone, 0u);
    vqplat::destroy_offscreen_target(gone);
    EXPECT_EQ(AppleRenderImplView::initParent(gone, &render), nullptr);
}

class ViewAppleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip or a failed assertion leaves SetUp early with m_target still 0 or m_render still
        // null. GoogleTest runs TearDown even then, so TearDown has to cope with both.
        if (!vqtest::HaveProgram("ffmpeg"))
            GTEST_SKIP() << "ffmpeg is not installed";
        m_bars = SmpteBars(kW, kH);
        ASSERT_TRUE(m_bars.ok);
        m_target = vqplat::create_offscreen_target(kW, kH);
        ASSERT_NE(m_target, 0u);
        m_render = std::make_unique<CSafariRender>(m_target, false);
        ASSERT_NE(m_render->view(), nullptr) << "no GL view on the offscreen target";
    }
    void TearDown() override
    {
        // The renderer was built on the target, so it goes first; the other order would leave a
        // live view on a destroyed window.
        m_render.reset();
        if (m_target)
            vqplat::destroy_offscreen_target(m_target);
    }

    // The cast is unchecked and relies on SetUp having stopped the test if view() was null.
    AppleRenderImplView* View() { return static_cast<AppleRenderImplView*>(m_render->view()); }

    // Hands a picture to the renderer and returns what the next present shows.
    vqplat::RgbaPicture Show(__VQ_PICTURE_S__* picture)
    {
        // The count is read before the picture is handed over, so a present that happens inside
        // UpdateBase is still noticed. With 3 presents so far, the wait is for the 4th.
        const uint64_t before = vqplat::offscreen_present_count(m_target);
        bool unused = false;
        // EXPECT is used throughout this helper because GoogleTest's ASSERT macros return without
        // a value and do not compile in a function that returns one.
        EXPECT_EQ(m_render->UpdateBase(picture, unused), 0);
        EXPECT_TRUE(vqplat::wait_for_offscreen_present(m_target, before + 1, 10000));
        vqplat::main_queue().post_and_wait([] {}); // the redraw has finished
        vqplat::RgbaPicture shown;
        EXPECT_TRUE(vqplat::read_offscreen_picture(m_target, &shown));
        return shown;
    }

    // Draws again on the main queue (as an expose would) and returns the picture.
    vqplat::RgbaPicture Redraw()
    {
        // The call waits for the draw to finish, so the picture read next is the redrawn one.
        vqplat::main_queue().post_and_wait([this] { View()->drawRect(); });
        vqplat::RgbaPicture shown;
        EXPECT_TRUE(vqplat::read_offscreen_picture(m_target, &shown));
        return shown;
    }

    static constexpr int kW = 352;
    static constexpr int kH = 288;
    I420Fixture m_bars;
    vqplat::WindowHandle m_target = 0;
    std::unique_ptr<CSafariRender> m_render;
};

TEST_F(ViewAppleTest, SmpteBarsMatchFfmpegColours)
{
    PicturePtr picture = m_bars.Picture(0);
    const vqplat::RgbaPicture shown = Show(picture.get());
    ASSERT_EQ(shown.width, kW);
    ASSERT_EQ(shown.height, kH);
    // Two bounds are checked: 2.0 against ffmpeg, whose conversion may round differently, and a
    // tighter 1.0 against the engine's own CPU conversion of the same planes.
    const double mae = MeanAbsError(shown, m_bars.ffmpegRgb);
    EXPECT_LT(mae, 2.0) << "mean absolute error against ffmpeg's rgb24";
    // The screen shows the engine's one conversion (the one snapshots and callbacks use),
    // computed on the GPU from the planes.
    std::vector<uint8_t> ours(static_cast<size_t>(kW) * kH * 3);
    ASSERT_TRUE(vq::I420ToRgb(picture->dec, ours.data(), kW * 3));
    EXPECT_LE(MeanAbsError(shown, ours), 1.0);
    EXPECT_EQ(m_render->m_nPicWidth, kW);
    EXPECT_EQ(m_render->m_nPicHeight, kH);
}

TEST_F(ViewAppleTest, PaddedRowsShowTheSamePictureFromTexturesUpdatedInPlace)
{
    // Every row carries extra bytes behind its pixels. An upload that took the stride for the
    // width, or ignored it, would slant the picture.
    PicturePtr padded = m_bars.Picture(48);
    const vqplat::RgbaPicture shown = Show(padded.get());
    EXPECT_LT(MeanAbsError(shown, m_bars.ffmpegRgb), 2.0);
    PicturePtr tight = m_bars.Picture(0);
    const vqplat::RgbaPicture again = Show(tight.get());
    // The comparison is exact, without a tolerance: padding may not change a single shown byte.
    EXPECT_EQ(shown.pixels, again.pixels);
    // Same size: the textures got storage once and every later picture was written into them.
    EXPECT_EQ(View()->TextureSpecifications(), 1);
    // Two pictures with different strides but one size count as two draws and one storage set-up,
    // so the stride alone must not cause new storage.
    EXPECT_EQ(View()->PicturesDrawn(), 2);
    // A new size gives them new storage once.
    I420Fixture small = SmpteBars(176, 144);
    ASSERT_TRUE(small.ok);
    PicturePtr other = small.Picture(8);
    // The small picture is shown twice so that the count of 2 below proves that only the first one
    // gave the textures new storage.
    Show(other.get());
    Show(other.get());
    EXPECT_EQ(View()->TextureSpecifications(), 2);
    EXPECT_EQ(m_render->m_nPicWidth, 176);
}

// Odd sizes: the chroma planes round up and each chroma sample covers its pixels, as in
// the CPU conversion.
TEST_F(ViewAppleTest, OddSizedPictureMatchesTheCpuConversion)
{
    const int w = 351, h = 287;
    // The target takes the picture's exact size, so nothing is scaled and screen pixels can be
    // compared one by one with the CPU result.
    ASSERT_TRUE(vqplat::resize_offscreen_target(m_target, w, h));
    // Rounding up gives (351 + 1) / 2 = 176 by (287 + 1) / 2 = 144 chroma samples. Rounding down
    // would lose the last column and row.
    std::vector<uint8_t> y(static_cast<size_t>(w) * h), u(static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2)),
        v(u.size());
    // Luma runs from 16 to 16 + 219 = 235. Neighbouring samples differ in all three planes, so a
    // chroma plane read slightly off its place shows up in the error, which flat areas would hide.
    for (size_t i = 0; i < y.size(); ++i)
        y[i] = static_cast<uint8_t>(16 + (i * 7) % 220);
    for (size_t i = 0; i < u.size(); ++i) {
        u[i] = static_cast<uint8_t>((i * 13) % 256);
        v[i] = static_cast<uint8_t>((i * 29 + 64) % 256);
    }
    PicturePtr picture = MakePicture(w, h, 5, y.data(), u.data(), v.data());
    const vqplat::RgbaPicture shown = Show(picture.get());
    ASSERT_EQ(shown.width, w);
    std::vector<uint8_t> ours(static_cast<size_t>(w) * h * 3);
    ASSERT_TRUE(vq::I420ToRgb(picture->dec, ours.data(), w * 3));
    EXPECT_LE(MeanAbsError(shown, ours), 1.0);
}

TEST_F(ViewAppleTest, ProportionLeavesBlackBars)
{
    // The view becomes 704x288 for a 352x288 picture, so all the spare room is in the width.
    ASSERT_TRUE(vqplat::resize_offscreen_target(m_target, 2 * kW, kH));
    m_render->RenderActualProportion(1);
    PicturePtr picture = m_bars.Picture(0);
    const vqplat::RgbaPicture shown = Show(picture.get());
    ASSERT_EQ(shown.width, 2 * kW);
    // Excess width 704 - 352 = 352, half 176 on each side.
    int lit_in_bars = 0;
    // The left bar covers columns 0 to 175 and the right one 528 to 703. The probes nearest the
    // picture, 170 and 533, stay five columns inside the bars.
    for (int y = 0; y < kH; ++y)
        for (int x : {0, 100, 170, 2 * kW - 171, 2 * kW - 1}) {
            const uint8_t* p = shown.at(x, y);
            // The comparison binds before the +=, so each probe that is not pure black adds 1, not
            // its brightness.
            lit_in_bars += p[0] + p[1] + p[2] != 0;
        }
    EXPECT_EQ(lit_in_bars, 0);
    // The picture sits 1:1 between the bars.
    std::vector<uint8_t> middle;
    for (int y = 0; y < kH; ++y)
        for (int x = 176; x < 176 + kW; ++x)
            middle.insert(middle.end(), shown.at(x, y), shown.at(x, y) + 3);
    vqplat::RgbaPicture crop;
    crop.width = kW;
    crop.height = kH;
    // MeanAbsError takes an RGBA picture on the screen side, so the cut-out RGB bytes get an
    // opaque alpha byte for every pixel.
    for (size_t i = 0; i < middle.size(); i += 3) {
        crop.pixels.insert(crop.pixels.end(), middle.begin() + i, middle.begin() + i + 3);
        crop.pixels.push_back(255);
    }
    EXPECT_LT(MeanAbsError(crop, m_bars.ffmpegRgb), 2.0);
}

TEST_F(ViewAppleTest, ZoomShowsTheViewAreaOverTheWholeView)
{
    PicturePtr picture = m_bars.Picture(0);
    Show(picture.get());
    // The top-left quarter: hidden strips of half the width at the right and half the
    // height at the bottom.
    m_render->AdjustViewArea(0, kW / 2, 0, kH / 2);
    Show(picture.get()); // the projection changes from the next picture on
    const vqplat::RgbaPicture zoomed = Show(picture.get());
    double sum = 0;
    int n = 0;
    // Every second pixel is compared, leaving out a two-pixel border where the enlargement may mix
    // in pixels beyond the quarter.
    for (int y = 2; y < kH - 2; y += 2)
        for (int x = 2; x < kW - 2; x += 2) {
            const uint8_t* p = zoomed.at(x, y);
            // Each view pixel maps to the source pixel at half its coordinates: (100, 60) is
            // compared with (50, 30), at byte (30 * 352 + 50) * 3 = 31830.
            const uint8_t* q = &m_bars.ffmpegRgb[(static_cast<size_t>(y / 2) * kW + x / 2) * 3];
            for (int c = 0; c < 3; ++c)
                sum += std::abs(int(p[c]) - int(q[c]));
            n += 3;
        }
    // The bound is wider than the 2.0 of unscaled pictures, because one source pixel stands in for
    // an enlarged value and the two can differ where colours meet.
    EXPECT_LT(sum / n, 6.0) << "zoomed view against the enlarged quarter";
    // Back to the whole picture.
    m_render->AdjustViewArea(0, kW, 0, kH);
    Show(picture.get());
    const vqplat::RgbaPicture whole = Show(picture.get());
    EXPECT_LT(MeanAbsError(whole, m_bars.ffmpegRgb), 2.0);
}

__osd_info_t Osd(const char* text, int left, int top, int right, int bottom, uint8_t r, uint8_t g, uint8_t b)
{
    // Fields that are not set below stay zero.
    __osd_info_t info{};
    std::strcpy(info.fontName, "DejaVu Sans");
    info.fontSize = 28;
    info.red = r;
    info.green = g;
    info.blue = b;
    info.left = left;
    info.top = top;
    info.right = right;
    info.bottom = bottom;
    std::strcpy(info.text, text);
    return info;
}

// Pixels close to the colour, inside and outside the rectangle.
void CountColour(const vqplat::RgbaPicture& p, const int rgb[3], const __osd_info_t& r, int* inside, int* outside)
{
    *inside = *outside = 0;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            const uint8_t* q = p.at(x, y);
            // A pixel counts only if every channel is within 24. For yellow (255, 255, 0), a pixel
            // of (240, 250, 10) counts, but a half-blended glyph edge of (128, 128, 0) does not,
            // so the counts cover the solid strokes.
            if (std::abs(q[0] - rgb[0]) > 24 || std::abs(q[1] - rgb[1]) > 24 || std::abs(q[2] - rgb[2]) > 24)
                continue;
            // Right and bottom are exclusive: with left 20 and right 220, column 219 is inside and
            // 220 outside.
            const bool in = x >= r.left && x < r.right && y >= r.top && y < r.bottom;
            ++(in ? *inside : *outside);
        }
}

TEST_F(ViewAppleTest, TextsAppearInTheirRectangleAndColour)
{
    // On a black picture, yellow or magenta pixels can only come from the texts.
    PicturePtr black = BlackPicture(kW, kH);
    const __osd_info_t first = Osd("CAM 01", 20, 30, 220, 80, 255, 255, 0);
    const __osd_info_t second = Osd("REC", 250, 200, 340, 260, 255, 0, 255);
    ASSERT_EQ(m_render->SetOsdString(0, first), 0);
    ASSERT_EQ(m_render->SetOsdString(35, second), 0);
    const vqplat::RgbaPicture shown = Show(black.get());
    const int yellow[3] = {255, 255, 0}, magenta[3] = {255, 0, 255};
    int in = 0, out = 0;
    CountColour(shown, yellow, first, &in, &out);
    EXPECT_GT(in, 50) << "yellow text pixels inside its rectangle";
    EXPECT_EQ(out, 0);
    CountColour(shown, magenta, second, &in, &out);
    EXPECT_GT(in, 30);
    EXPECT_EQ(out, 0);
    const int rasterized = View()->TextRasterizations();
    EXPECT_EQ(rasterized, 2);

    // A new text at the same place is not refreshed; moving it is.
    __osd_info_t changed = first;
    std::strcpy(changed.text, "CAM 02 LONGER");
    m_render->SetOsdString(0, changed);
    Redraw();
    EXPECT_EQ(View()->TextRasterizations(), rasterized);
    // Both edges move by 10, so the width stays 200 and the position alone triggers the new
    // rasterization, which then also takes in the changed text.
    changed.left += 10;
    changed.right += 10;
    m_render->SetOsdString(0, changed);
    Redraw();
    EXPECT_EQ(View()->TextRasterizations(), rasterized + 1);

    // Removed texts leave the view.
    m_render->RemoveOsdstring(0);
    m_render->RemoveOsdstring(35);
    const vqplat::RgbaPicture clean = Redraw();
    // Inside and outside are added up, so the rectangle does not matter here: a leftover pixel
    // anywhere in the view fails the test.
    CountColour(clean, yellow, changed, &in, &out);
    EXPECT_EQ(in + out, 0);
    CountColour(clean, magenta, second, &in, &out);
    EXPECT_EQ(in + out, 0);
}

TEST_F(ViewAppleTest, ResizeFollowsAndPlacesTextsAgain)
{
    PicturePtr black = BlackPicture(kW, kH);
    m_render->SetOsdString(3, Osd("A", 10, 10, 60, 60, 0, 255, 0));
    Show(black.get());
    const int before = View()->TextRasterizations();
    ASSERT_TRUE(vqplat::resize_offscreen_target(m_target, 200, 150));
    const vqplat::RgbaPicture shown = Show(black.get());
    EXPECT_EQ(shown.width, 200);
    EXPECT_EQ(shown.height, 150);
    // The resize removed the text; the next draw placed it again (from its kept texture).
    const int green[3] = {0, 255, 0};
    int in = 0, out = 0;
    // The text is expected at the same pixel coordinates as before: its rectangle does not shrink
    // with the view. CountColour uses only the rectangle of this Osd value.
    CountColour(shown, green, Osd("A", 10, 10, 60, 60, 0, 255, 0), &in, &out);
    EXPECT_GT(in, 20);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(View()->TextRasterizations(), before);
}

struct UserDraw {
    int calls = 0;
    unsigned width = 0, height = 0, left = 0, top = 0;
    void* context = nullptr;
};

void OnUserDraw(void* context, unsigned width, unsigned height, void* user, unsigned left, unsigned top)
{
    auto* d = static_cast<UserDraw*>(user);
    // Calls add up while the other fields are overwritten, so the test sees the values of the
    // latest draw.
    ++d->calls;
    d->context = context;
    d->width = width;
    d->height = height;
    d->left = left;
    d->top = top;
}

TEST_F(ViewAppleTest, UserDrawGetsViewSizeAndMargins)
{
    UserDraw seen;
    ASSERT_EQ(m_render->RegisterDrawFun(OnUserDraw, &seen, m_target), 0);
    ASSERT_TRUE(vqplat::resize_offscreen_target(m_target, kW, 2 * kH));
    m_render->RenderActualProportion(1);
    PicturePtr picture = m_bars.Picture(0);
    Show(picture.get());
    // The exact number is left open, because resizing the target can cause draws besides the one
    // for the picture.
    EXPECT_GE(seen.calls, 1);
    EXPECT_NE(seen.context, nullptr);
    // The size is that of the whole view, 352x576, bars included; the margins tell the callback
    // where the picture begins.
    EXPECT_EQ(seen.width, unsigned(kW));
    EXPECT_EQ(seen.height, unsigned(2 * kH));
    EXPECT_EQ(seen.left, 0u);
    EXPECT_EQ(seen.top, unsigned(kH / 2)); // excess height 288, half 144
}

TEST_F(ViewAppleTest, BadPicturesAreRefused)
{
    bool unused = false;
    EXPECT_EQ(m_render->UpdateBase(nullptr, unused), -1);
    PicturePtr picture = m_bars.Picture(0);
    // The copy shares its planes with picture, which must therefore stay alive. Each case starts
    // from a fresh copy, so only one thing is wrong at a time.
    __VQ_PICTURE_S__ broken = *picture;
    broken.dec.plane2 = nullptr;
    EXPECT_EQ(m_render->UpdateBase(&broken, unused), -1);
    broken = *picture;
    // This is the nearest bad value: 351 bytes cannot hold a row of 352 pixels.
    broken.dec.stride0 = kW - 1;
    EXPECT_EQ(m_render->UpdateBase(&broken, unused), -1);
    broken = *picture;
    broken.dec.width = 0;
    EXPECT_EQ(m_render->UpdateBase(&broken, unused), -1);
}

TEST_F(ViewAppleTest, RenderThreadAndMainQueueDrawsAlternate)
{
    PicturePtr picture = m_bars.Picture(0);
    std::thread render([&] {
        bool unused = false;
        for (int i = 0; i < 40; ++i)
            m_render->UpdateBase(picture.get(), unused);
    });
    // Nothing orders this loop against the render thread's, so the two sides meet inside the view
    // in varying ways.
    for (int i = 0; i < 40; ++i)
        View()->DrawPicture(false);
    render.join();
    // All 40 updates carried the same picture, so the final content is known however the threads
    // interleaved.
    const vqplat::RgbaPicture shown = Redraw();
    EXPECT_LT(MeanAbsError(shown, m_bars.ffmpegRgb), 2.0);
}

TEST(ViewAppleCycles, CreateDrawDestroy)
{
    // VQ_VIEW_CYCLES raises the count for sanitizer runs (1000 there).
    const char* env = std::getenv("VQ_VIEW_CYCLES");
    // Without the variable, 20 cycles run.
    const int cycles = env ? std::atoi(env) : 20;
    PicturePtr picture = BlackPicture(64, 48);
    for (int i = 0; i < cycles; ++i) {
        const vqplat::WindowHandle target = vqplat::create_offscreen_target(64, 48);
        ASSERT_NE(target, 0u);
        {
            // The inner block ends the renderer's life before its target is destroyed.
            CSafariRender render(target, false);
            ASSERT_NE(render.view(), nullptr);
            render.SetOsdString(1, Osd("x", 0, 0, 30, 30, 255, 255, 255));
            bool unused = false;
            EXPECT_EQ(render.UpdateBase(picture.get(), unused), 0);
            // Even cycles wait for the first present; odd ones go straight to destruction after
            // UpdateBase, so both an idle view and one that may still have work pending are torn
            // down.
            if (i % 2 == 0)
                vqplat::wait_for_offscreen_present(target, 1, 5000);
        }
        vqplat::destroy_offscreen_target(target);
    }
}

} // namespace

namespace {

// Holds a view's draw inside its user draw callback until released.
struct HeldDraw {
    // The mutex guards both flags: the callback sets entered, the test sets release.
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool release = false;
};

void HoldInDraw(void*, unsigned, unsigned, void* user, unsigned, unsigned)
{
    auto* held = static_cast<HeldDraw*>(user);
    std::unique_lock<std::mutex> lock(held->mutex);
    held->entered = true;
    held->cv.notify_all();
    // Waiting gives up the mutex, which lets the test set release. The flag is checked first, so
    // later draws pass straight through, and the time limit keeps a failed test from hanging here
    // forever.
    held->cv.wait_for(lock, std::chrono::seconds(20), [&] { return held->release; });
}

} // namespace

// Views draw in parallel: while one view is held inside its draw, another view presents
// pictures handed to it from another thread, and its main-queue redraws run too.
TEST(ViewAppleParallel, ASlowViewDoesNotHoldUpAnother)
{
    const vqplat::WindowHandle slowTarget = vqplat::create_offscreen_target(64, 48);
    const vqplat::WindowHandle fastTarget = vqplat::create_offscreen_target(64, 48);
    ASSERT_NE(slowTarget, 0u);
    ASSERT_NE(fastTarget, 0u);
    {
        CSafariRender slow(slowTarget, false), fast(fastTarget, false);
        ASSERT_NE(slow.view(), nullptr);
        ASSERT_NE(fast.view(), nullptr);
        PicturePtr picture = BlackPicture(64, 48);
        HeldDraw held;
        slow.RegisterDrawFun(HoldInDraw, &held, slowTarget);
        // This call blocks in HoldInDraw until release is set, so it needs a thread of its own.
        std::thread slowThread([&] {
            bool unused = false;
            slow.UpdateBase(picture.get(), unused);
        });
        {
            std::unique_lock<std::mutex> lock(held.mutex);
            // The fast view starts only once the slow one is known to be inside its draw;
            // otherwise the test could pass without the two ever overlapping.
            ASSERT_TRUE(held.cv.wait_for(lock, std::chrono::seconds(10), [&] { return held.entered; }));
        }
        const uint64_t before = vqplat::offscreen_present_count(fastTarget);
        std::thread fastThread([&] {
            bool unused = false;
            for (int i = 0; i < 10; ++i)
                EXPECT_EQ(fast.UpdateBase(picture.get(), unused), 0);
        });
        // The results are kept and checked only after the held view is released and both threads
        // are joined.
        const bool presented = vqplat::wait_for_offscreen_present(fastTarget, before + 10, 5000);
        // An expose of the fast view is drawn on the main queue meanwhile.
        const bool redrawn = vqplat::resize_offscreen_target(fastTarget, 80, 60) &&
                             vqplat::wait_for_offscreen_present(fastTarget, before + 11, 5000);
        {
            // Setting the flag under the mutex means the callback cannot miss it between checking
            // the flag and going to sleep.
            std::lock_guard<std::mutex> lock(held.mutex);
            held.release = true;
        }
        held.cv.notify_all();
        // Both threads use locals of this block by reference, so they must end before it does.
        fastThread.join();
        slowThread.join();
        EXPECT_TRUE(presented) << "the other view waited for the held one";
        EXPECT_TRUE(redrawn) << "the main queue waited for the held view";
    }
    // Both views are gone by now, as the block above has closed.
    vqplat::destroy_offscreen_target(slowTarget);
    vqplat::destroy_offscreen_target(fastTarget);
}
