// Needs an X server ($DISPLAY, e.g. xvfb-run): views as child windows of an application's
// window, compared with the same drawing offscreen.
#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Bool) that gtest's own names would meet.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <malloc.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gl_test_draw.h"
#include "platform/egl_internal.h"
#include "platform/vq_offscreen.h"
#include "platform/vq_picture_writer.h"
#include "platform/vq_view.h"

using namespace vqplat;
using namespace vqplat_test;

namespace {

// The application's side: its own connection and a top-level window.
class XApp : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "no X display (run under xvfb-run)";
        m_display = XOpenDisplay(nullptr);
        ASSERT_NE(m_display, nullptr);
        m_parent = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 320, 240, 0, 0, 0);
        XMapWindow(m_display, m_parent);
        XSync(m_display, False);
    }
    void TearDown() override
    {
        if (!m_display)
            return;
        if (m_parent)
            XDestroyWindow(m_display, m_parent);
        XCloseDisplay(m_display);
    }

    // The view's child window, found as the parent's only child.
    Window child() const
    {
        Window found = 0;
        return children(&found) == 1 ? found : 0;
    }

    unsigned children(Window* first = nullptr) const
    {
        Window root = 0, parent = 0, *list = nullptr;
        unsigned count = 0;
        if (!XQueryTree(m_display, m_parent, &root, &parent, &list, &count))
            count = 0;
        if (first && count > 0)
            *first = list[0];
        if (list)
            XFree(list);
        return count;
    }

    ViewSize window_size(Window w) const
    {
        XWindowAttributes a;
        if (!w || !XGetWindowAttributes(m_display, w, &a))
            return {};
        return ViewSize{a.width, a.height};
    }

    // The window's pixels as RGBA.
    RgbaPicture grab(Window w) const
    {
        RgbaPicture picture;
        const ViewSize size = window_size(w);
        XImage* image = XGetImage(m_display, w, 0, 0, size.width, size.height, AllPlanes, ZPixmap);
        if (!image)
            return picture;
        picture.width = size.width;
        picture.height = size.height;
        picture.pixels.resize(static_cast<size_t>(size.width) * size.height * 4);
        for (int y = 0; y < size.height; ++y) {
            for (int x = 0; x < size.width; ++x) {
                const unsigned long v = XGetPixel(image, x, y);
                uint8_t* p = &picture.pixels[(static_cast<size_t>(y) * size.width + x) * 4];
                p[0] = static_cast<uint8_t>((v & image->red_mask) >> 16);
                p[1] = static_cast<uint8_t>((v & image->green_mask) >> 8);
                p[2] = static_cast<uint8_t>(v & image->blue_mask);
                p[3] = 255;
            }
        }
        XDestroyImage(image);
        return picture;
    }

    // The same drawing through an offscreen view of the same size.
    static RgbaPicture offscreen_quadrants(int width, int height)
    {
        RgbaPicture picture;
        const WindowHandle handle = create_offscreen_target(width, height);
        {
            auto view = View::create(handle, GlProfile::Compatibility);
            if (view && view->lock()) {
                draw_quadrants(width, height);
                view->present();
                view->unlock();
            }
        }
        read_offscreen_picture(handle, &picture);
        destroy_offscreen_target(handle);
        return picture;
    }

    // Another client's pixels arrive in their own time: a bounded wait for a match.
    bool window_shows(Window w, const RgbaPicture& want) const
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const RgbaPicture got = grab(w);
            if (got.width == want.width && got.height == want.height && got.pixels == want.pixels)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    template <class Pred>
    static bool wait_until(Pred pred)
    {
        for (int i = 0; i < 250 && !pred(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return pred();
    }

    Display* m_display = nullptr;
    Window m_parent = 0;
};

bool draw_quadrants_into(View& view)
{
    if (!view.lock())
        return false;
    const ViewSize size = view.size();
    draw_quadrants(size.width, size.height);
    const bool ok = view.present();
    view.unlock();
    return ok;
}

// Bytes this process has written through write() and writev(), sockets included
// ("wchar" of /proc/self/io); -1 when it cannot be read.
long long bytes_written()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "wchar:")
            return value;
    return -1;
}

} // namespace

TEST_F(XApp, ChildWindowFollowsTheParentAndShowsTheOffscreenPicture)
{
    std::string error;
    auto view = View::create(m_parent, GlProfile::Compatibility, &error);
    ASSERT_TRUE(view) << error;
    std::atomic<int> redraws{0};
    View* drawn = view.get(); // the handler must not read `view` while it is being reset
    view->set_redraw_handler([&redraws, drawn] {
        ++redraws;
        draw_quadrants_into(*drawn);
    });
    const Window w = child();
    ASSERT_NE(w, 0u);
    EXPECT_EQ(window_size(w).width, 320);
    EXPECT_EQ(window_size(w).height, 240);

    ASSERT_TRUE(draw_quadrants_into(*view));
    const RgbaPicture offscreen = offscreen_quadrants(320, 240);
    ASSERT_EQ(quadrant_mismatches(offscreen), 0);
    EXPECT_TRUE(window_shows(w, offscreen));

    // The parent grows: the child follows and the view is asked to redraw.
    const int before = redraws;
    XResizeWindow(m_display, m_parent, 400, 300);
    XSync(m_display, False);
    EXPECT_TRUE(wait_until([&] {
        const ViewSize s = window_size(w);
        return s.width == 400 && s.height == 300 && view->size().width == 400 && redraws > before;
    }));
    const RgbaPicture bigger = offscreen_quadrants(400, 300);
    EXPECT_TRUE(window_shows(w, bigger));

    const RgbaPicture shown = grab(w);
    std::filesystem::create_directories(VQ_BINARY_DIR "/screenshots");
    std::vector<uint8_t> rgb;
    for (size_t i = 0; i < shown.pixels.size(); i += 4)
        rgb.insert(rgb.end(), {shown.pixels[i], shown.pixels[i + 1], shown.pixels[i + 2]});
    EXPECT_TRUE(write_picture_file(VQ_BINARY_DIR "/screenshots/platform_x_child_view.png", PictureFormat::Png,
                                   rgb.data(), shown.width, shown.height));

    // An expose of the child asks for a redraw too.
    const int exposed_before = redraws;
    XClearArea(m_display, w, 0, 0, 0, 0, True);
    XSync(m_display, False);
    EXPECT_TRUE(wait_until([&] { return redraws > exposed_before; }));

    // Removing the view removes its window.
    view.reset();
    XSync(m_display, False);
    EXPECT_TRUE(wait_until([&] { return children() == 0; }));
}

TEST_F(XApp, ChildWindowLeavesInputToTheApplication)
{
    auto view = View::create(m_parent, GlProfile::Compatibility);
    ASSERT_TRUE(view);
    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(m_display, child(), &a));
    // No client takes pointer or keyboard events on the child, and none is kept from
    // going on to the parent, so clicks and drops reach the application's window.
    const long input = ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask | KeyReleaseMask |
                       EnterWindowMask;
    EXPECT_EQ(a.all_event_masks & input, 0);
    EXPECT_EQ(a.do_not_propagate_mask, 0);
    EXPECT_NE(a.all_event_masks & ExposureMask, 0);
}

TEST_F(XApp, DeadWindowsGiveAFailureAndAViewSurvivesItsParent)
{
    auto view = View::create(m_parent, GlProfile::Core32);
    ASSERT_TRUE(view);
    ASSERT_TRUE(draw_quadrants_into(*view));
    // The application destroys its window before the library lets go of the view.
    XDestroyWindow(m_display, m_parent);
    XSync(m_display, False);
    const Window dead = m_parent;
    m_parent = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    draw_quadrants_into(*view); // may fail; must not crash
    view.reset();

    std::string error;
    EXPECT_FALSE(View::create(dead, GlProfile::Compatibility, &error));
    EXPECT_FALSE(error.empty());
    // A pixmap is a live X resource but not a window.
    const Pixmap pixmap = XCreatePixmap(m_display, DefaultRootWindow(m_display), 4, 4, 24);
    XSync(m_display, False);
    EXPECT_FALSE(View::create(pixmap, GlProfile::Compatibility));
    XFreePixmap(m_display, pixmap);
}

TEST_F(XApp, DrawsFromTwoThreadsIntoOneWindowAlternate)
{
    auto view = View::create(m_parent, GlProfile::Compatibility);
    ASSERT_TRUE(view);
    std::atomic<int> failures{0};
    auto drawer = [&] {
        for (int i = 0; i < 50; ++i)
            failures += draw_quadrants_into(*view) ? 0 : 1;
    };
    std::thread a(drawer), b(drawer);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(XApp, RepeatedCreateDrawDestroyLeavesNoWindows)
{
    for (int i = 0; i < 100; ++i) {
        auto view = View::create(m_parent, i % 2 ? GlProfile::Core32 : GlProfile::Compatibility);
        ASSERT_TRUE(view) << "cycle " << i;
        view->set_redraw_handler([] {});
        view->request_redraw();
        ASSERT_TRUE(draw_quadrants_into(*view)) << "cycle " << i;
    }
    EXPECT_TRUE(wait_until([&] { return children() == 0; }));
}

TEST_F(XApp, DisplaysOfGoneViewsStayInitialisedAndServeTheNextViews)
{
    const char* name = DisplayString(m_display);
    egl::XcbDisplay first, second;
    ASSERT_TRUE(egl::take_xcb_display(name, &first));
    ASSERT_TRUE(egl::take_xcb_display(name, &second));
    // Two views at once never share a display (nor its lock through a swap).
    EXPECT_NE(first.display, second.display);
    EXPECT_NE(first.connection, second.connection);
    egl::give_back_xcb_display(name, first);
    egl::give_back_xcb_display(name, second);
    // Given back, not terminated: the driver stays loaded with its own allocations.
    EXPECT_NE(eglQueryString(first.display, EGL_VERSION), nullptr);
    EXPECT_NE(eglQueryString(second.display, EGL_VERSION), nullptr);

    egl::XcbDisplay again;
    ASSERT_TRUE(egl::take_xcb_display(name, &again));
    EXPECT_TRUE(again.display == first.display || again.display == second.display);
    egl::give_back_xcb_display(name, again);

    // Views made one after the other keep drawing over the displays given back.
    for (int i = 0; i < 3; ++i) {
        auto view = View::create(m_parent, GlProfile::Compatibility);
        ASSERT_TRUE(view);
        EXPECT_TRUE(draw_quadrants_into(*view));
    }
}

TEST_F(XApp, PicturesReachTheLocalServerWithoutCrossingTheSocket)
{
    // A 960 x 540 window at 50 pictures a second: pixels sent through the connection would
    // be 100 MB a second for the server to read while the draw waits for it. The local
    // server takes them from memory it shares with the view instead.
    constexpr int kWidth = 960, kHeight = 540, kPresents = 10;
    XResizeWindow(m_display, m_parent, kWidth, kHeight);
    XSync(m_display, False);
    std::string error;
    auto view = View::create(m_parent, GlProfile::Compatibility, &error);
    ASSERT_TRUE(view) << error;
    ASSERT_TRUE(wait_until([&] { return view->size().width == kWidth && view->size().height == kHeight; }));
    ASSERT_TRUE(draw_quadrants_into(*view)); // first-use set-up stays out of the count

    const long long before = bytes_written();
    ASSERT_GE(before, 0) << "no /proc/self/io";
    for (int i = 0; i < kPresents; ++i)
        ASSERT_TRUE(draw_quadrants_into(*view)) << i;
    const long long written = bytes_written() - before;
    EXPECT_LT(written, static_cast<long long>(kWidth) * kHeight * 4 / 4)
        << kPresents << " presents wrote " << written << " bytes";

    // And what the server shows is the picture drawn, the right way up.
    EXPECT_TRUE(window_shows(child(), offscreen_quadrants(kWidth, kHeight)));
}

namespace {

// Every thread of the process runs on one CPU while it lives, so that a thread of the
// GL driver is often stopped half-way through its work while another one goes on.
class OneCpu {
public:
    OneCpu()
    {
        CPU_ZERO(&m_saved);
        if (sched_getaffinity(0, sizeof m_saved, &m_saved) != 0)
            return;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &m_saved)) {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(cpu, &one);
                m_held = apply(one);
                break;
            }
    }
    ~OneCpu()
    {
        if (m_held)
            apply(m_saved);
    }
    OneCpu(const OneCpu&) = delete;
    OneCpu& operator=(const OneCpu&) = delete;

private:
    static bool apply(const cpu_set_t& set)
    {
        DIR* tasks = opendir("/proc/self/task");
        if (!tasks)
            return false;
        bool all = true;
        while (dirent* entry = readdir(tasks)) {
            const int tid = std::atoi(entry->d_name);
            if (tid > 0 && sched_setaffinity(tid, sizeof set, &set) != 0)
                all = false;
        }
        closedir(tasks);
        return all;
    }

    cpu_set_t m_saved;
    bool m_held = false;
};

// Freed memory is overwritten at once, so that a read of memory another thread has just
// freed finds garbage instead of what was there.
class FreedMemoryOverwritten {
public:
    FreedMemoryOverwritten() { mallopt(M_PERTURB, 0xa5); }
    ~FreedMemoryOverwritten() { mallopt(M_PERTURB, 0); }
};

// One picture of a playing view: three plane textures updated in place from new pixels
// and drawn over the whole view, then presented.
bool draw_textured_picture(View& view, GLuint (&planes)[3], int frame)
{
    constexpr int kSide = 128;
    if (!view.lock())
        return false;
    const ViewSize size = view.size();
    std::vector<uint8_t> pixels(kSide * kSide, static_cast<uint8_t>(frame));
    if (planes[0] == 0) {
        glGenTextures(3, planes);
        for (GLuint plane : planes) {
            glBindTexture(GL_TEXTURE_2D, plane);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, kSide, kSide, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE, nullptr);
        }
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (GLuint plane : planes) {
        glBindTexture(GL_TEXTURE_2D, plane);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kSide, kSide, GL_LUMINANCE, GL_UNSIGNED_BYTE, pixels.data());
    }
    glViewport(0, 0, size.width, size.height);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, 1, 0, 1, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glClear(GL_COLOR_BUFFER_BIT);
    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, planes[frame % 3]);
    glBegin(GL_QUADS);
    glTexCoord2f(0, 0);
    glVertex2f(0, 0);
    glTexCoord2f(1, 0);
    glVertex2f(1, 0);
    glTexCoord2f(1, 1);
    glVertex2f(1, 1);
    glTexCoord2f(0, 1);
    glVertex2f(0, 1);
    glEnd();
    glDisable(GL_TEXTURE_2D);
    const bool shown = view.present();
    view.unlock();
    return shown;
}

} // namespace

TEST_F(XApp, ViewsOfOneProcessDrawInParallelWithoutHarmingEachOther)
{
    // Several views play at once, each on its own thread, as the windows of a grid do.
    // Software GL that keeps one rasteriser for all of them ends one view's drawing on its
    // own threads while another view's thread looks through that drawing's resources; the
    // views must not share one. The race is made likely here: every thread on one CPU,
    // freed memory overwritten at once. Where it is not avoided the process crashes.
    constexpr int kViews = 12;
    const auto kRun = std::chrono::seconds(5);
    XResizeWindow(m_display, m_parent, 4 * 96, 3 * 72);
    std::vector<Window> windows;
    for (int i = 0; i < kViews; ++i) {
        windows.push_back(XCreateSimpleWindow(m_display, m_parent, (i % 4) * 96, (i / 4) * 72, 96, 72, 0, 0, 0));
        XMapWindow(m_display, windows.back());
    }
    XSync(m_display, False);
    OneCpu oneCpu;
    FreedMemoryOverwritten overwritten;
    std::vector<std::unique_ptr<View>> views;
    for (Window w : windows) {
        std::string error;
        views.push_back(View::create(w, GlProfile::Compatibility, &error));
        ASSERT_TRUE(views.back()) << error;
    }
    std::atomic<int> failures{0};
    std::vector<int> presented(kViews, 0);
    std::vector<std::thread> threads;
    const auto end = std::chrono::steady_clock::now() + kRun;
    for (int i = 0; i < kViews; ++i) {
        threads.emplace_back([&, i] {
            GLuint planes[3] = {0, 0, 0};
            for (int frame = 0; std::chrono::steady_clock::now() < end; ++frame) {
                if (draw_textured_picture(*views[i], planes, frame))
                    ++presented[i];
                else
                    ++failures;
                std::this_thread::sleep_for(std::chrono::milliseconds(1 + i % 3));
            }
            if (planes[0] && views[i]->lock()) {
                glDeleteTextures(3, planes);
                views[i]->unlock();
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    for (int i = 0; i < kViews; ++i)
        EXPECT_GT(presented[i], 0) << "view " << i;
    views.clear();
    for (Window w : windows)
        XDestroyWindow(m_display, w);
}
