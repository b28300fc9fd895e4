// Needs an X server ($DISPLAY, e.g. xvfb-run): the plain picture view as a child window of
// an application's window shows the same picture as on an offscreen target, follows the
// window's size, and a screenshot is kept for review under build/screenshots/.
#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Bool) that gtest's own names would meet.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>

#include "render/AppleRenderImplView.h"
#include "render/SafariRender.h"
#include "stream/StreamRender.h"
#include "view_test_util.h"
#include "platform/vq_main_queue.h"
#include "platform/vq_offscreen.h"
#include "platform/vq_picture_writer.h"

namespace {

using namespace vqviewtest;

constexpr int kW = 352;
constexpr int kH = 288;

class ViewAppleX : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "no X display (run under xvfb-run)";
        if (!vqtest::HaveProgram("ffmpeg"))
            GTEST_SKIP() << "ffmpeg is not installed";
        m_display = XOpenDisplay(nullptr);
        ASSERT_NE(m_display, nullptr);
        // XGetImage reads what the screen shows: each window sits from its creation where no
        // other display test (run in parallel on the same server) puts one: the bottom
        // right corner, or the bottom left for the test that widens its window.
        const int screenW = DisplayWidth(m_display, DefaultScreen(m_display));
        const int screenH = DisplayHeight(m_display, DefaultScreen(m_display));
        const bool left = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) ==
                          "ChildFollowsTheWindowAndRedraws";
        const int x = left ? 0 : screenW - kW - 8;
        const int y = screenH - kH - 8;
        m_parent = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), x, y, kW, kH, 0, 0, 0);
        XMapWindow(m_display, m_parent);
        XSync(m_display, False);
        m_bars = SmpteBars(kW, kH);
        ASSERT_TRUE(m_bars.ok);
    }
    void TearDown() override
    {
        if (!m_display)
            return;
        XDestroyWindow(m_display, m_parent);
        XCloseDisplay(m_display);
    }

    Window Child() const
    {
        Window root = 0, parent = 0, *list = nullptr, found = 0;
        unsigned count = 0;
        if (XQueryTree(m_display, m_parent, &root, &parent, &list, &count) && count == 1)
            found = list[0];
        if (list)
            XFree(list);
        return found;
    }

    vqplat::ViewSize SizeOf(Window w) const
    {
        XWindowAttributes a;
        if (!w || !XGetWindowAttributes(m_display, w, &a))
            return {};
        return {a.width, a.height};
    }

    vqplat::RgbaPicture Grab(Window w) const
    {
        vqplat::RgbaPicture picture;
        const vqplat::ViewSize size = SizeOf(w);
        XImage* image = XGetImage(m_display, w, 0, 0, size.width, size.height, AllPlanes, ZPixmap);
        if (!image)
            return picture;
        picture.width = size.width;
        picture.height = size.height;
        picture.pixels.resize(static_cast<size_t>(size.width) * size.height * 4);
        for (int y = 0; y < size.height; ++y)
            for (int x = 0; x < size.width; ++x) {
                const unsigned long p = XGetPixel(image, x, y);
                uint8_t* out = &picture.pixels[(static_cast<size_t>(y) * size.width + x) * 4];
                out[0] = (p >> 16) & 0xff;
                out[1] = (p >> 8) & 0xff;
                out[2] = p & 0xff;
                out[3] = 255;
            }
        XDestroyImage(image);
        return picture;
    }

    // Waits (bounded) until the grab of the window passes the check.
    template <class Check>
    vqplat::RgbaPicture GrabWhen(Window w, Check check)
    {
        vqplat::RgbaPicture picture;
        for (int i = 0; i < 100; ++i) {
            vqplat::main_queue().post_and_wait([] {});
            XSync(m_display, False);
            picture = Grab(w);
            if (check(picture))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return picture;
    }

    Display* m_display = nullptr;
    Window m_parent = 0;
    I420Fixture m_bars;
};

TEST_F(ViewAppleX, ChildWindowShowsTheOffscreenPicture)
{
    PicturePtr picture = m_bars.Picture(0);
    bool unused = false;

    const vqplat::WindowHandle target = vqplat::create_offscreen_target(kW, kH);
    vqplat::RgbaPicture offscreen;
    {
        CSafariRender render(target, false);
        ASSERT_NE(render.view(), nullptr);
        ASSERT_EQ(render.UpdateBase(picture.get(), unused), 0);
        ASSERT_TRUE(vqplat::wait_for_offscreen_present(target, 1, 10000));
        vqplat::main_queue().post_and_wait([] {});
        ASSERT_TRUE(vqplat::read_offscreen_picture(target, &offscreen));
    }
    vqplat::destroy_offscreen_target(target);

    CSafariRender render(m_parent, false);
    ASSERT_NE(render.view(), nullptr);
    const Window child = Child();
    ASSERT_NE(child, 0u);
    ASSERT_EQ(render.UpdateBase(picture.get(), unused), 0);
    vqplat::RgbaPicture onscreen =
        GrabWhen(child, [&](const vqplat::RgbaPicture& p) { return p.pixels == offscreen.pixels; });
    if (onscreen.pixels != offscreen.pixels) {
        // Seldom, on a loaded machine, the first present into a just-mapped window does not
        // reach the screen. An expose (what the server sends when a window must be drawn
        // again) must bring the picture back through the view's redraw.
        std::printf("first picture not on screen (mean error %.1f); exposing the window\n",
                    MeanAbsError(onscreen, m_bars.ffmpegRgb));
        XClearArea(m_display, child, 0, 0, 0, 0, True);
        XFlush(m_display);
        onscreen = GrabWhen(child, [&](const vqplat::RgbaPicture& p) { return p.pixels == offscreen.pixels; });
    }
    ASSERT_EQ(onscreen.width, kW);
    ASSERT_EQ(onscreen.height, kH);
    EXPECT_EQ(onscreen.pixels, offscreen.pixels) << "X window differs from the offscreen picture";
    EXPECT_LT(MeanAbsError(onscreen, m_bars.ffmpegRgb), 2.0);

    const std::filesystem::path dir = std::filesystem::path(VQ_BINARY_DIR) / "screenshots";
    std::filesystem::create_directories(dir);
    std::vector<uint8_t> rgb;
    for (size_t i = 0; i < onscreen.pixels.size(); i += 4)
        rgb.insert(rgb.end(), onscreen.pixels.begin() + i, onscreen.pixels.begin() + i + 3);
    EXPECT_TRUE(vqplat::write_picture_file((dir / "view_apple_smptebars.png").string(), vqplat::PictureFormat::Png,
                                           rgb.data(), kW, kH));
}

TEST_F(ViewAppleX, ChildFollowsTheWindowAndRedraws)
{
    PicturePtr picture = m_bars.Picture(0);
    CSafariRender render(m_parent, false);
    ASSERT_NE(render.view(), nullptr);
    bool unused = false;
    ASSERT_EQ(render.UpdateBase(picture.get(), unused), 0);
    const Window child = Child();
    XResizeWindow(m_display, m_parent, 2 * kW, kH);
    XSync(m_display, False);
    // No new picture: the resize alone redraws, stretched over the wider window.
    const vqplat::RgbaPicture wide = GrabWhen(child, [&](const vqplat::RgbaPicture& p) {
        return p.width == 2 * kW && p.at(2 * kW - 4, kH / 2)[0] + p.at(2 * kW - 4, kH / 2)[1] != 0;
    });
    ASSERT_EQ(wide.width, 2 * kW);
    EXPECT_EQ(wide.height, kH);
    // Stretched 2x across: column 2x shows the source column x.
    double sum = 0;
    int n = 0;
    for (int y = 0; y < kH; y += 3)
        for (int x = 1; x < kW - 1; x += 3) {
            const uint8_t* p = wide.at(2 * x + 1, y);
            const uint8_t* q = &m_bars.ffmpegRgb[(static_cast<size_t>(y) * kW + x) * 3];
            for (int c = 0; c < 3; ++c)
                sum += std::abs(int(p[c]) - int(q[c]));
            n += 3;
        }
    EXPECT_LT(sum / n, 6.0);
}

} // namespace

namespace {

TEST_F(ViewAppleX, DestroyedOrMadeUpWindowsGiveNoView)
{
    const ::Window gone = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow(m_display, gone);
    XSync(m_display, False);
    for (uintptr_t handle : {uintptr_t(gone), uintptr_t(0x1fffffff), uintptr_t(0)}) {
        CSafariRender render(handle, false);
        EXPECT_EQ(render.view(), nullptr) << std::hex << handle;
        bool unused = false;
        PicturePtr picture = BlackPicture(16, 16);
        EXPECT_EQ(render.UpdateBase(picture.get(), unused), -1);
    }
}

} // namespace

namespace {

struct DrawCount {
    std::atomic<int> calls{0};
};

void CountDraw(void*, unsigned, unsigned, void* user, unsigned, unsigned)
{
    ++static_cast<DrawCount*>(user)->calls;
}

// Feeds a renderer pictures from its own thread until stopped.
class Feeder {
public:
    Feeder(CSafariRender& render, __VQ_PICTURE_S__* picture)
        : m_thread([this, &render, picture] {
              while (!m_stop) {
                  bool unused = false;
                  render.UpdateBase(picture, unused);
                  ++m_updates;
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          })
    {
    }
    ~Feeder() { Stop(); }
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    int Updates() const { return m_updates.load(); }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_updates{0};
    std::thread m_thread;
};

bool WaitUntil(const std::function<bool()>& done, int ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A parent window killed under a view that is drawing: its pictures go nowhere, nothing
// crashes, and a view in another window goes on presenting.
TEST_F(ViewAppleX, ParentKilledWhileDrawingLeavesTheOtherViewsGoing)
{
    const Window doomed = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 160, 120, 0, 0, 0);
    XMapWindow(m_display, doomed);
    XSync(m_display, False);
    PicturePtr picture = m_bars.Picture(0);
    CSafariRender survivor(m_parent, false), victim(doomed, false);
    ASSERT_NE(survivor.view(), nullptr);
    ASSERT_NE(victim.view(), nullptr);
    DrawCount survivorDraws, victimDraws;
    survivor.RegisterDrawFun(CountDraw, &survivorDraws, m_parent);
    victim.RegisterDrawFun(CountDraw, &victimDraws, doomed);
    Feeder feedSurvivor(survivor, picture.get());
    Feeder feedVictim(victim, picture.get());
    ASSERT_TRUE(WaitUntil([&] { return victimDraws.calls >= 5 && survivorDraws.calls >= 5; }, 10000));
    XDestroyWindow(m_display, doomed);
    XSync(m_display, False);
    const int victimUpdates = feedVictim.Updates();
    const int survivorDrawn = survivorDraws.calls;
    EXPECT_TRUE(WaitUntil([&] { return feedVictim.Updates() >= victimUpdates + 20; }, 10000))
        << "the view of the killed window stopped taking pictures";
    EXPECT_TRUE(WaitUntil([&] { return survivorDraws.calls >= survivorDrawn + 20; }, 10000))
        << "the other view stopped drawing";
    feedVictim.Stop();
    feedSurvivor.Stop();
    // The surviving window still shows the picture.
    const Window child = Child();
    const vqplat::RgbaPicture shown =
        GrabWhen(child, [&](const vqplat::RgbaPicture& p) { return MeanAbsError(p, m_bars.ffmpegRgb) < 2.0; });
    EXPECT_LT(MeanAbsError(shown, m_bars.ffmpegRgb), 2.0);
}

// Resizing the window under a view that is drawing: the view follows without a crash and
// ends at the last size.
TEST_F(ViewAppleX, ResizedWhileDrawingFollowsTheWindow)
{
    PicturePtr picture = m_bars.Picture(0);
    CSafariRender render(m_parent, false);
    ASSERT_NE(render.view(), nullptr);
    {
        Feeder feed(render, picture.get());
        for (int i = 0; i < 30; ++i) {
            XResizeWindow(m_display, m_parent, kW - (i % 5) * 16, kH - (i % 3) * 16);
            XSync(m_display, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        XResizeWindow(m_display, m_parent, kW, kH);
        XSync(m_display, False);
        const int before = feed.Updates();
        EXPECT_TRUE(WaitUntil([&] { return feed.Updates() >= before + 10; }, 10000));
    }
    const vqplat::RgbaPicture shown = GrabWhen(Child(), [&](const vqplat::RgbaPicture& p) {
        return p.width == kW && p.height == kH && MeanAbsError(p, m_bars.ffmpegRgb) < 2.0;
    });
    EXPECT_EQ(shown.width, kW);
    EXPECT_LT(MeanAbsError(shown, m_bars.ffmpegRgb), 2.0);
}

// Views destroyed and made again while the render side hands pictures over: the render
// part serialises the two, so no picture is drawn into a view's freed context.
TEST_F(ViewAppleX, ViewDestroyedWhilePicturesAreInFlight)
{
    PicturePtr picture = m_bars.Picture(0);
    vq::VideoRenderWrapper part(0);
    part.BindWindow(m_parent, "", 0);
    std::atomic<bool> stop{false};
    std::atomic<int> updates{0};
    std::thread render([&] {
        while (!stop) {
            part.Update(picture.get(), true);
            ++updates;
        }
    });
    for (int i = 0; i < 20; ++i) {
        part.BindWindow(i % 4 == 3 ? 0 : m_parent);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    part.BindWindow(m_parent);
    const int before = updates;
    EXPECT_TRUE(WaitUntil([&] { return updates >= before + 10; }, 10000));
    stop = true;
    render.join();
    const vqplat::RgbaPicture shown =
        GrabWhen(Child(), [&](const vqplat::RgbaPicture& p) { return MeanAbsError(p, m_bars.ffmpegRgb) < 2.0; });
    EXPECT_LT(MeanAbsError(shown, m_bars.ffmpegRgb), 2.0);
    part.BindWindow(0);
}

} // namespace
