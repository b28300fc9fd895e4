// CPU cost of drawing through our renderer and plain picture view: one 1080p window at 25
// pictures per second, and 16 CIF windows at 25 each, for a few seconds of real time.
// Prints the process CPU time per wall-clock second. The windows are X child windows when
// $DISPLAY is set (run under xvfb-run for llvmpipe on Xvfb), else offscreen targets.
// The reference, mpv --vo=gpu --gpu-context=x11egl on the same pictures, is measured in
// the same run when mpv is installed (its figure includes decoding the lossless FFV1 file,
// which our loop does not do); otherwise only our figures are printed.
#include <X11/Xlib.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "decode/Picture.h"
#include "render/SafariRender.h"
#include "media_fixture.h"
#include "platform/vq_main_queue.h"
#include "platform/vq_offscreen.h"

namespace {

constexpr int kSeconds = 5;
constexpr int kRate = 25;

double process_cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

__VQ_PICTURE_S__* bars_picture(int w, int h, const std::string& dir)
{
    const std::string raw = dir + "/bars_" + std::to_string(w) + ".yuv";
    int status = -1;
    vqtest::RunCapture({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h), "-frames:v", "1",
                        "-pix_fmt", "yuv420p", "-f", "rawvideo", raw},
                       &status);
    VQFrameHead head{};
    __VQ_PICTURE_S__* p = vq::AllocPicture(head, w, h);
    std::ifstream in(raw, std::ios::binary);
    const size_t bytes = static_cast<size_t>(w) * h * 3 / 2;
    in.read(reinterpret_cast<char*>(p->dec.plane0), static_cast<std::streamsize>(bytes));
    if (status != 0 || !in) {
        ZKFreePicture(p);
        return nullptr;
    }
    return p;
}

struct Window {
    uintptr_t handle = 0;
    std::unique_ptr<CSafariRender> render;
};

// CPU seconds per wall second of `count` windows of w x h, each updated kRate times a second.
double measure(Display* display, int count, int w, int h, __VQ_PICTURE_S__* picture)
{
    std::vector<Window> windows(count);
    for (Window& win : windows) {
        if (display) {
            const ::Window x = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, w, h, 0, 0, 0);
            XMapWindow(display, x);
            win.handle = x;
        } else {
            win.handle = vqplat::create_offscreen_target(w, h);
        }
    }
    if (display)
        XSync(display, False);
    for (Window& win : windows) {
        win.render = std::make_unique<CSafariRender>(win.handle, false);
        if (!win.render->view()) {
            std::fprintf(stderr, "no view on a window\n");
            return -1;
        }
    }
    const auto period = std::chrono::microseconds(1000000 / kRate);
    const double cpu0 = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    for (int tick = 0; tick < kSeconds * kRate; ++tick) {
        bool unused = false;
        for (Window& win : windows)
            win.render->UpdateBase(picture, unused);
        next += period;
        std::this_thread::sleep_until(next);
    }
    vqplat::main_queue().post_and_wait([] {});
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = process_cpu_seconds() - cpu0;
    for (Window& win : windows) {
        win.render.reset();
        if (display)
            XDestroyWindow(display, static_cast<::Window>(win.handle));
        else
            vqplat::destroy_offscreen_target(win.handle);
    }
    if (display)
        XSync(display, False);
    return cpu / wall;
}

// CPU seconds per wall second of mpv playing `file` for kSeconds (children's rusage).
double measure_mpv(const std::string& file)
{
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    const auto start = std::chrono::steady_clock::now();
    int status = -1;
    vqtest::RunCapture({"mpv", "--really-quiet", "--no-audio", "--vo=gpu", "--gpu-context=x11egl",
                        "--end=" + std::to_string(kSeconds), file},
                       &status);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    getrusage(RUSAGE_CHILDREN, &after);
    auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    const double cpu = secs(after.ru_utime) - secs(before.ru_utime) + secs(after.ru_stime) - secs(before.ru_stime);
    return status == 0 ? cpu / wall : -1;
}

} // namespace

int main()
{
    XInitThreads();
    vqtest::TempDir dir;
    Display* display = std::getenv("DISPLAY") ? XOpenDisplay(nullptr) : nullptr;
    std::printf("windows: %s\n", display ? "X child windows" : "offscreen targets (no $DISPLAY)");
    __VQ_PICTURE_S__* hd = bars_picture(1920, 1080, dir.path());
    __VQ_PICTURE_S__* cif = bars_picture(352, 288, dir.path());
    if (!hd || !cif) {
        std::fprintf(stderr, "ffmpeg could not make the pictures\n");
        return 1;
    }
    const double one_hd = measure(display, 1, 1920, 1080, hd);
    const double many_cif = measure(display, 16, 352, 288, cif);
    std::printf("ours: 1 x 1080p25 window: %.3f CPU s per s\n", one_hd);
    std::printf("ours: 16 x CIF 25 windows: %.3f CPU s per s\n", many_cif);

    if (display && vqtest::HaveProgram("mpv")) {
        const std::string hd_file = dir.file("hd.mkv");
        const std::string cif_file = dir.file("cif.mkv");
        int status = -1;
        const std::pair<std::string, std::string> files[] = {{hd_file, "1920x1080"}, {cif_file, "352x288"}};
        for (const auto& [file, size] : files)
            vqtest::RunCapture({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                "testsrc2=size=" + size + ":rate=25", "-t", std::to_string(kSeconds + 1),
                                "-c:v", "ffv1", "-pix_fmt", "yuv420p", file},
                               &status);
        const double mpv_hd = measure_mpv(hd_file);
        std::printf("mpv:  1 x 1080p25 window: %.3f CPU s per s; ratio ours / mpv %.2f\n", mpv_hd,
                    mpv_hd > 0 ? one_hd / mpv_hd : 0.0);
        const double mpv_cif = measure_mpv(cif_file);
        std::printf("mpv:  1 x CIF 25 window: %.3f CPU s per s; ratio of our 16 windows / 16 x mpv %.2f\n", mpv_cif,
                    mpv_cif > 0 ? many_cif / (16 * mpv_cif) : 0.0);
    } else {
        std::printf("no ratio: %s\n", display ? "mpv is not installed" : "mpv needs an X display");
    }
    ZKFreePicture(hd);
    ZKFreePicture(cif);
    if (display)
        XCloseDisplay(display);
    return 0;
}
