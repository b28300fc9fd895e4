/*
 * Tests views that draw with OpenGL into offscreen targets, without a display. A target is created
 * first and a view is bound to its handle; drawing goes lock, draw, present, unlock, and the test
 * then reads the presented picture back through the handle. The target has to outlive its views,
 * so it is declared first in each test. Present counts and pictures belong to the target, which
 * lets one target serve many views in turn.
 */
#include <EGL/egl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "gl_test_draw.h"
#include "platform/vq_main_queue.h"
#include "platform/vq_offscreen.h"
#include "platform/vq_view.h"

using namespace vqplat;
using namespace vqplat_test;

namespace {

// Owns an offscreen target for a scope. The handle is 0 if creation failed, so a test that needs
// the target checks it or the view made from it.
struct Target {
    explicit Target(int w, int h) : handle(create_offscreen_target(w, h)) {}
    ~Target() { destroy_offscreen_target(handle); }
    WindowHandle handle;
};

// Draws one frame in a single colour and returns true if drawing raised no GL error and the
// present worked. Once the lock is held, each path reaches unlock.
bool draw_and_present(View& view, Rgb colour)
{
    if (!view.lock())
        return false;
    const ViewSize size = view.size();
    draw_solid(size.width, size.height, colour);
    // The GL error is read first, so a frame that failed to draw is not presented or counted.
    const bool ok = glGetError() == GL_NO_ERROR && view.present();
    view.unlock();
    return ok;
}

} // namespace

class OffscreenProfile : public ::testing::TestWithParam<GlProfile> {};

TEST_P(OffscreenProfile, DrawsAndReadsBackWithoutADisplay)
{
    Target target(96, 64);
    ASSERT_NE(target.handle, 0u);
    std::string error;
    auto view = View::create(target.handle, GetParam(), &error);
    ASSERT_TRUE(view) << error;
    ASSERT_TRUE(view->lock());
    // Just the core profile promises a version, so the compatibility run skips this check.
    if (GetParam() == GlProfile::Core32) {
        GLint major = 0;
        glGetIntegerv(0x821B /* GL_MAJOR_VERSION */, &major);
        EXPECT_GE(major, 3);
    }
    draw_quadrants(96, 64);
    ASSERT_TRUE(view->present());
    view->unlock();

    EXPECT_TRUE(wait_for_offscreen_present(target.handle, 1, 1000));
    RgbaPicture picture;
    ASSERT_TRUE(read_offscreen_picture(target.handle, &picture));
    ASSERT_EQ(picture.width, 96);
    ASSERT_EQ(picture.height, 64);
    EXPECT_EQ(quadrant_mismatches(picture), 0);
    EXPECT_EQ(picture.at(0, 0)[0], 255); // first row is the top row
    EXPECT_EQ(picture.at(0, 63)[2], 255);
}

INSTANTIATE_TEST_SUITE_P(Profiles, OffscreenProfile,
                         ::testing::Values(GlProfile::Compatibility, GlProfile::Core32));

TEST(OffscreenView, WaitsForTheNthPresent)
{
    Target target(16, 16);
    auto view = View::create(target.handle, GlProfile::Compatibility);
    ASSERT_TRUE(view);
    RgbaPicture picture;
    // A fresh target has no picture to read, and waiting for its first present must time out, here
    // after 10 ms.
    EXPECT_FALSE(read_offscreen_picture(target.handle, &picture)); // nothing presented yet
    EXPECT_FALSE(wait_for_offscreen_present(target.handle, 1, 10));

    std::thread drawer([&] {
        const Rgb colours[3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
        for (const Rgb& c : colours)
            ASSERT_TRUE(draw_and_present(*view, c));
    });
    // Waits for the third present while the other thread is still drawing; the join that follows
    // makes it certain that no more are to come.
    EXPECT_TRUE(wait_for_offscreen_present(target.handle, 3, 5000));
    drawer.join();
    EXPECT_EQ(offscreen_present_count(target.handle), 3u);
    ASSERT_TRUE(read_offscreen_picture(target.handle, &picture));
    EXPECT_EQ(picture.at(5, 5)[2], 255); // the last one
    EXPECT_EQ(picture.at(5, 5)[0], 0);
    EXPECT_FALSE(wait_for_offscreen_present(target.handle, 4, 10));
}

TEST(OffscreenView, FollowsItsTargetsSizeAndAsksForARedraw)
{
    Target target(40, 30);
    auto view = View::create(target.handle, GlProfile::Compatibility);
    ASSERT_TRUE(view);
    std::promise<ViewSize> redrawn;
    std::atomic<int> redraws{0};
    // The handler is kept by the view itself, so it holds a plain pointer to it.
    View* drawn = view.get();
    view->set_redraw_handler([&redrawn, &redraws, drawn] {
        // A promise can be set once and throws the second time, so later redraws are just counted.
        if (redraws++ == 0)
            redrawn.set_value(drawn->size());
    });
    ASSERT_TRUE(resize_offscreen_target(target.handle, 120, 50));
    auto future = redrawn.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const ViewSize size = future.get();
    EXPECT_EQ(size.width, 120);
    EXPECT_EQ(size.height, 50);
    ASSERT_TRUE(view->lock());
    draw_quadrants(120, 50);
    ASSERT_TRUE(view->present());
    view->unlock();
    RgbaPicture picture;
    ASSERT_TRUE(read_offscreen_picture(target.handle, &picture));
    EXPECT_EQ(picture.width, 120);
    EXPECT_EQ(picture.height, 50);
    EXPECT_EQ(quadrant_mismatches(picture), 0);
    // A refused size: a side of zero here, and one that is too large in the next line.
    EXPECT_FALSE(resize_offscreen_target(target.handle, 0, 50));
    EXPECT_FALSE(resize_offscreen_target(target.handle, 9000, 50));
}

TEST(OffscreenView, HandlesThatNameNoViewAreRefused)
{
    Target target(8, 8);
    // Each of these must fail with a message and without a crash, whichever range the handle falls
    // in.
    const WindowHandle refused[] = {
        0,                       // null
        target.handle + 1000,    // in the offscreen range, never registered
        0x1ffff001,              // an X id no server handed out (or no X at all)
        WindowHandle(0xfffffffffull),
    };
    for (WindowHandle handle : refused) {
        std::string error;
        EXPECT_FALSE(View::create(handle, GlProfile::Compatibility, &error)) << std::hex << handle;
        EXPECT_FALSE(error.empty());
    }
    // After this the handle names nothing, so no view can be made from it. The Target destructor
    // destroys the same handle again, so a second destroy has to be harmless.
    destroy_offscreen_target(target.handle);
    EXPECT_FALSE(View::create(target.handle, GlProfile::Compatibility));
    EXPECT_EQ(create_offscreen_target(0, 10), 0u);
    EXPECT_EQ(create_offscreen_target(10, 8193), 0u);
}

TEST(OffscreenView, DrawsFromTwoThreadsAlternateWithoutBadAccess)
{
    Target target(32, 32);
    auto view = View::create(target.handle, GlProfile::Core32);
    ASSERT_TRUE(view);
    std::atomic<int> failures{0};
    // Run by both threads on one view. The lock has to hand the GL context from one to the other
    // whole, and each turn adds one present: 2 * 150 makes the 300 checked at the end.
    auto drawer = [&](Rgb colour) {
        for (int i = 0; i < 150; ++i) {
            if (!view->lock()) {
                ++failures;
                continue;
            }
            view->lock(); // recursive: a nested helper may take it again
            draw_solid(32, 32, colour);
            if (glGetError() != GL_NO_ERROR || !view->present())
                ++failures;
            view->unlock();
            // Two locks need two unlocks; with one missing, the other thread would never get its
            // turn.
            view->unlock();
            // EGL keeps its error per thread, so each drawer has to check its own.
            if (eglGetError() != EGL_SUCCESS)
                ++failures;
        }
    };
    // One thread stands for a render task, the other for the main queue.
    std::thread render(drawer, Rgb{255, 0, 0});
    // Blocks the test's thread until the main queue's share is drawn, while the render thread
    // draws alongside.
    bool queued = main_queue().post_and_wait([&] { drawer(Rgb{0, 0, 255}); });
    render.join();
    EXPECT_TRUE(queued);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(offscreen_present_count(target.handle), 300u);
}

TEST(OffscreenView, ManyCreateDrawDestroyCycles)
{
    // One target outlives all 1000 views, which alternate between the two profiles.
    Target target(24, 16);
    for (int i = 0; i < 1000; ++i) {
        auto view = View::create(target.handle, i % 2 ? GlProfile::Core32 : GlProfile::Compatibility);
        ASSERT_TRUE(view) << "cycle " << i;
        view->set_redraw_handler([] {});
        view->request_redraw(); // a pending redraw must not outlive the view
        ASSERT_TRUE(draw_and_present(*view, Rgb{uint8_t(i), 0, 0})) << "cycle " << i;
    }
    RgbaPicture picture;
    ASSERT_TRUE(read_offscreen_picture(target.handle, &picture));
    // The red value is the cycle number cut to a byte, so the last cycle, 999, leaves 231.
    EXPECT_EQ(picture.at(0, 0)[0], 999 % 256);
}
