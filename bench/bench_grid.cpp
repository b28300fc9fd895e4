// A grid of recordings in real time, as a user runs it: H.264 recordings made with the
// ffmpeg command line, each frame's number burnt into a strip of black and white cells at
// the top, played through the C interface (local-file instances) into child X windows of
// one top-level window on a private Xvfb, the whole process and its children pinned to
// two cores. A picture counts as presented when the window's draw callback reads its
// number back from the drawn strip (glReadPixels just before the view presents it).
// Scenarios:
//   grid: 16 CIF + 4 x 1080p25 windows, every picture due within one frame interval;
//   hd:   4 x 1080p25 alone, and mpv (--vo=gpu --gpu-context=x11egl) on the same four
//         files in four windows of the same size, for the CPU ratio;
//   hd50: one 1080p50 window, and mpv on the same file in a window of the same size.
// Prints presented/expected per size class, the share presented within one frame
// interval of its due time, p95 lateness, CPU seconds per wall second of this process and
// of the X server, page faults, and the ratio to mpv.
// Usage: bench_grid [--scenario all|grid|hd|hd50] [--cif N] [--hd N] [--seconds S]
//                   [--warmup S] [--cores LIST] [--no-mpv]
#include <GL/gl.h>
#include <X11/Xlib.h>

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BaseRecordFile.h"
#include "VQPlay.h"
#include "media_fixture.h"
#include "media_frames.h"

namespace {

using Steady = std::chrono::steady_clock;

// The strip: kCells cells across the picture's width over its top sixth; the first and
// the last cell are always white (a read that misses them is not a strip), the cells
// between hold the frame number, least significant bit first.
constexpr int kCells = 14;
constexpr int kBits = kCells - 2;
// Twelve bits give the numbers 0 to 4095; frame 4096 would read back as 0. main therefore refuses
// a recording length that could reach this count.
constexpr int kMaxFrames = 1 << kBits;

struct Options {
    std::string scenario = "all";
    int cif = 16;
    int hd = 4;
    int seconds = 10;
    int warmup = 3;
    std::string cores = "0,1";
    bool mpv = true;
};

double Seconds(Steady::time_point a, Steady::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Counts the threads of this process only. The X server and mpv are separate processes and go
// through OtherCpu. It is a running total, so callers subtract two readings.
double ProcessCpu()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

long MinorFaults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// CPU seconds (user + system) of another process, from /proc.
double OtherCpu(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the program's name in parentheses and may itself hold spaces or
    // parentheses, so the fields are counted from the last closing one.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    // Skips the parenthesis and the space after it, which makes the first word read here field 3.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // Fields 14 and 15 are the user and system time in clock ticks. With 100 ticks per second, 180
    // and 70 ticks give 2.5 s.
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15)
            ticks += std::atof(field.c_str());
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Returns the child's pid, or -1 when fork fails. A program that cannot be run shows up only as a
// child that exits with 127.
pid_t Spawn(const std::vector<std::string>& argv, int keepFd = -1)
{
    const pid_t pid = fork();
    if (pid == 0) {
        // The child must not hold on to this process's descriptors, such as the X connection.
        // keepFd is the one exception; the default -1 matches none.
        for (int fd = 3; fd < 256; ++fd)
            if (fd != keepFd)
                close(fd);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// Asks politely, polls for up to 100 x 20 ms = 2 s, then kills. Both ways reap the child, so no
// zombie stays behind.
void Stop(pid_t pid)
{
    // To kill(), 0 means the caller's own process group and -1 every process it may signal, so a
    // pid from a failed or missing start must not get through.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// A private Xvfb; DISPLAY is set to it.
struct PrivateX {
    pid_t pid = -1;
    bool Start()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        pid = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1920x1080x24", "-nolisten",
                     "tcp", "-noreset"},
                    fds[1]);
        // Our copy of the write end has to go before the read loop: if Xvfb dies without writing,
        // read() reports the end of the pipe only when no writer is left, and would otherwise
        // block for good.
        close(fds[1]);
        std::string number;
        char c;
        // Xvfb picks a free display itself and writes its number and a newline once it is ready,
        // so no separate wait for the server is needed. "99" becomes DISPLAY ":99".
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        if (pid < 0 || number.empty())
            return false;
        // XOpenDisplay(nullptr) in main and the mpv children, which inherit the environment, find
        // the server through this variable.
        setenv("DISPLAY", (":" + number).c_str(), 1);
        return true;
    }
    ~PrivateX() { Stop(pid); }
};

// An ffmpeg recording with the frame number strip, and the same stream in the player's
// own container. Empty paths when ffmpeg fails.
struct Recording {
    std::string mkv;
    std::string vq;
};

Recording MakeRecording(const std::string& dir, int w, int h, int fps, int seconds)
{
    Recording r;
    // The name is the cache key, for example grid_352x288_25_23. It does not cover the filters or
    // the encoder options, so after changing those the old files must be deleted by hand.
    const std::string base = dir + "/grid_" + std::to_string(w) + "x" + std::to_string(h) + "_" +
                             std::to_string(fps) + "_" + std::to_string(seconds);
    // The black bar comes first because the filters run in order and the white cells are painted
    // over it.
    std::string filters = "drawbox=x=0:y=0:w=iw:h=ih/6:color=black:t=fill";
    for (int cell = 0; cell < kCells; ++cell) {
        std::string box = "drawbox=x=" + std::to_string(cell) + "*iw/" + std::to_string(kCells) +
                          ":y=0:w=iw/" + std::to_string(kCells) + ":h=ih/6:color=white:t=fill";
        // Cell c shows bit c - 1 of the frame number n, so its box is drawn only when n / 2^(c-1),
        // rounded down, is odd. Frame 5 (binary 101) lights cells 1 and 3, besides the two end
        // cells. OnDraw reverses exactly this mapping.
        if (cell > 0 && cell < kCells - 1)
            box += ":enable='eq(mod(floor(n/" + std::to_string(1 << (cell - 1)) + "),2),1)'";
        filters += "," + box;
    }
    if (access((base + ".mkv").c_str(), R_OK) == 0 && access((base + ".vq").c_str(), R_OK) == 0) {
        r.mkv = base + ".mkv";
        r.vq = base + ".vq";
        return r; // made by an earlier run
    }
    int status = -1;
    // Without B-frames the stored order is also the order of display, and a key frame comes every
    // two seconds (2 * fps).
    vqtest::RunCapture({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=" +
                            std::to_string(fps) + ":duration=" + std::to_string(seconds),
                        "-vf", filters, "-c:v", "libx264", "-preset", "veryfast", "-bf", "0", "-g",
                        std::to_string(2 * fps), "-pix_fmt", "yuv420p", base + ".mkv"},
                       &status);
    if (status != 0)
        return r;
    std::vector<vqtest::MediaFrame> frames;
    std::string error;
    if (!vqtest::LoadMediaFrames(base + ".mkv", frames, &error)) {
        std::fprintf(stderr, "cannot read %s.mkv: %s\n", base.c_str(), error.c_str());
        return r;
    }
    const std::string vq = base + ".vq";
    std::remove(vq.c_str());
    std::unique_ptr<CBaseRecordFile> file(CreateRecordFileByName(vq.c_str()));
    if (!file || file->Open(vq.c_str(), false, nullptr, false, nullptr, false, 0, nullptr, 0) != 0)
        return r;
    for (vqtest::MediaFrame& f : frames) {
        int size = f.length();
        file->WriteFrame(f.bytes.data(), size, nullptr);
    }
    file->Close();
    // Both paths are filled in together and only on success, so callers need to test just one of
    // them for emptiness.
    r.mkv = base + ".mkv";
    r.vq = vq;
    return r;
}

// One window's presented pictures: when each frame number was first drawn.
struct Seen {
    // Taken by OnDraw for each picture it notes and by Evaluate while it reads the times.
    std::mutex mutex;
    // Indexed by frame number, with -1 for a number not seen. The number is built from kBits bits
    // and so cannot run past the end.
    std::vector<double> at = std::vector<double>(kMaxFrames, -1); // seconds since the bench's epoch
    int reads = 0;
    int unreadable = 0;
};

// Set in main before a player starts. OnDraw and RunOurs both measure from it, which makes the
// times in Seen::at comparable with the from and to handed to Evaluate.
Steady::time_point g_epoch;

// left and top are the margins on each side of the picture inside the window. It reads one row of
// pixels through the strip, decodes the number and notes the time of its first appearance.
void OnDraw(void*, unsigned width, unsigned height, void* user, unsigned left, unsigned top)
{
    auto* seen = static_cast<Seen*>(user);
    // Margins that leave no picture would make the unsigned subtractions below wrap round to huge
    // sizes.
    if (width == 0 || height == 0 || 2 * left >= width || 2 * top >= height)
        return;
    const int picW = static_cast<int>(width - 2 * left);
    const int picH = static_cast<int>(height - 2 * top);
    // The strip is a sixth of the picture high, so a twelfth down is its middle. In a 320x240
    // window with top = 30 the picture is 180 high and the row is 30 + 15 = 45 from the top. GL
    // counts rows from the bottom, hence 240 - 1 - 45 = 194 in the call below.
    const int rowFromTop = static_cast<int>(top) + picH / 12;
    std::vector<uint8_t> row(static_cast<size_t>(width) * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, static_cast<int>(height) - 1 - rowFromTop, static_cast<int>(width), 1, GL_RGBA, GL_UNSIGNED_BYTE,
                 row.data());
    // Taken after the read, which returns only when the drawing it depends on is finished, so the
    // time includes that drawing.
    const double now = Seconds(g_epoch, Steady::now());
    int number = 0;
    bool ok = true;
    for (int cell = 0; cell < kCells; ++cell) {
        // Samples the centre of each cell, away from edges blurred by scaling and compression.
        // With a 320 wide picture and no margin, cell 0 is read at x = 11 and cell 13 at x = 308.
        const int x = static_cast<int>(left) + static_cast<int>((cell + 0.5) * picW / kCells);
        const uint8_t* p = &row[static_cast<size_t>(x) * 4];
        // White means an average above 128 over the three colours, so a level shifted by the
        // encoding or the colour conversion still reads correctly.
        const bool white = p[0] + p[1] + p[2] > 3 * 128;
        if (cell == 0 || cell == kCells - 1)
            ok = ok && white;
        else if (white)
            number |= 1 << (cell - 1);
    }
    std::lock_guard<std::mutex> lock(seen->mutex);
    ++seen->reads;
    if (!ok) {
        ++seen->unreadable;
        return;
    }
    // Only the first draw counts; a repeated draw of the same picture must not move its time.
    if (seen->at[number] < 0)
        seen->at[number] = now;
}

// The player library is given pointers to this object and to its seen member, so it must stay at
// one address until Finish has returned. RunOurs keeps each one in its own unique_ptr for that
// reason.
struct Player {
    VQPlayHandle play = nullptr;
    Window window = 0;
    Seen seen;
    // Atomic because the message callback sets these while RunOurs polls them.
    std::atomic<bool> first{false};
    std::atomic<int> ended{0};
    int fps = 25;
    std::string label;

    static void OnMessage(unsigned message, void* user)
    {
        auto* self = static_cast<Player*>(user);
        if (message == VQPLAY_MSG_FIRST_PICTURE_SHOWN)
            self->first = true;
        if (message == VQPLAY_MSG_END_OF_STREAM)
            ++self->ended;
    }

    bool Start(const std::string& path)
    {
        play = VQPlayCreatePlayInstance(VQPLAY_KIND_LOCAL_FILE);
        if (!play)
            return false;
        VQPlayFileListEntryV1 entry;
        std::memset(&entry, 0, sizeof entry);
        // One byte less than the field, which was zeroed above, so the path is terminated even
        // when it has to be cut.
        std::strncpy(entry.path, path.c_str(), sizeof entry.path - 1);
        VQPlayNewOpenPlayFileListExParamV1 list;
        std::memset(&list, 0, sizeof list);
        list.entries = &entry;
        list.count = 1;
        if (VQPlayNewOpenPlayFileListExV1(play, &list) != 0)
            return false;
        // Callbacks and window are set before the start, so neither the first-picture message nor
        // the first draws can be missed.
        VQPlaySetCallbackMessageEx(play, &Player::OnMessage, this);
        VQPlaySetPlayWnd(play, reinterpret_cast<void*>(window));
        VQPlayRegisterDrawFun(play, &OnDraw, &seen);
        return VQPlayStartPlay(play) == 0;
    }

    // Must run before the window is destroyed, as the instance plays into it. Clearing the handle
    // makes a second call do nothing.
    void Finish()
    {
        if (!play)
            return;
        VQPlayStopPlay(play);
        VQPlayClosePlayFile(play);
        VQPlayDestroyPlayInstance(play);
        play = nullptr;
    }
};

// onTime never exceeds presented, and presented never exceeds expected. lateness has one entry per
// presented frame.
struct WindowResult {
    int expected = 0;
    int presented = 0;
    int onTime = 0;
    double rate = 0; // pictures shown per second over the recording's rate
    std::vector<double> lateness; // seconds, of the presented ones
};

// The frames counted are those from the first to the last number presented inside
// [from, to]. A frame's due time follows the recent presentations: the earliest of
// at(k) + (n - k) / fps over the presented k in the second before it, so that the steady
// pace of the window sets the schedule and a frame shown later than that is late.
WindowResult Evaluate(Seen& seen, int fps, double from, double to)
{
    std::lock_guard<std::mutex> lock(seen.mutex);
    const double interval = 1.0 / fps;
    int first = -1, last = -1;
    for (int n = 0; n < kMaxFrames; ++n)
        if (seen.at[n] >= from && seen.at[n] <= to) {
            if (first < 0)
                first = n;
            last = n;
        }
    WindowResult r;
    // Fewer than two different numbers in the span give no rate, and the division below would have
    // no time to divide by. The result stays all zero.
    if (first < 0 || last <= first)
        return r;
    // Uses the advance of the frame number, not the count of pictures, so skipped frames do not
    // lower it. From number 100 to 350 in 10 s at 25 fps is 1.0, real time; the skipped ones show
    // in presented against expected instead.
    r.rate = (last - first) / (seen.at[last] - seen.at[first]) / fps;
    for (int n = first; n <= last; ++n) {
        ++r.expected;
        if (seen.at[n] < 0)
            continue;
        ++r.presented;
        // Starting from the frame's own time keeps the lateness from going negative. At 25 fps,
        // with frame 10 shown at 1.000 s, frame 12 is due at 1.080 s at the latest: shown at 1.110
        // s it is 30 ms late and on time, shown at 1.125 s it is 45 ms late and is not.
        double due = seen.at[n];
        // fps numbers back is one second. Frames shown before the measured span count here too, so
        // the first frames inside it already have a schedule.
        for (int k = std::max(0, n - fps); k < n; ++k)
            if (seen.at[k] >= 0)
                due = std::min(due, seen.at[k] + (n - k) * interval);
        const double late = seen.at[n] - due;
        r.lateness.push_back(late);
        if (late <= interval)
            ++r.onTime;
    }
    return r;
}

// Takes the nearest rank: with 101 values, p = 0.95 picks index 95, and p = 1.0 the largest. The
// vector is passed by value because it gets sorted.
double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

struct Layout {
    int columns = 1;
    int cellW = 0, cellH = 0;
};

std::vector<Window> MakeWindows(Display* display, int count, const Layout& layout, Window* top)
{
    // Rounds up, so a last row that is only partly filled still gets its height: 20 windows in 5
    // columns need 4 rows, and 21 would need 5.
    const int rows = (count + layout.columns - 1) / layout.columns;
    *top = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, layout.columns * layout.cellW,
                               rows * layout.cellH, 0, 0, 0);
    std::vector<Window> children;
    for (int i = 0; i < count; ++i) {
        // Fills row by row. With 5 columns of 320x240, window 7 lands in column 2 of row 1, at
        // (640, 240).
        const Window child = XCreateSimpleWindow(display, *top, (i % layout.columns) * layout.cellW,
                                                 (i / layout.columns) * layout.cellH, layout.cellW, layout.cellH, 0,
                                                 0, 0);
        XMapWindow(display, child);
        children.push_back(child);
    }
    XMapWindow(display, *top);
    // Waits until the server has handled the requests. The windows must exist before another X
    // client, such as mpv, is given their ids.
    XSync(display, False);
    return children;
}

struct ClassSpec {
    // Also the key by which RunOurs finds the players of a class again, so the labels within one
    // run must differ.
    std::string label;
    std::string path;
    int fps;
    int count;
};

struct RunFigures {
    double cpu = 0; // CPU s per wall s of this process
    double xcpu = 0; // of the X server
    double faults = 0; // minor faults per second
    double shownPerSecond = 0; // pictures presented per wall second, all windows
};

// Plays the classes into one grid and prints presented/expected per class.
bool RunOurs(Display* display, pid_t xserver, const std::vector<ClassSpec>& classes, const Layout& layout,
             const Options& o, RunFigures* figures)
{
    int total = 0;
    for (const ClassSpec& c : classes)
        total += c.count;
    Window top = 0;
    std::vector<Window> windows = MakeWindows(display, total, layout, &top);
    std::vector<std::unique_ptr<Player>> players;
    int index = 0;
    for (const ClassSpec& c : classes)
        for (int i = 0; i < c.count; ++i) {
            auto p = std::make_unique<Player>();
            // Windows are handed out in the order of the classes, so the first class takes the top
            // rows of the grid.
            p->window = windows[index++];
            p->fps = c.fps;
            p->label = c.label;
            if (!p->Start(c.path)) {
                std::fprintf(stderr, "a %s window did not start\n", c.label.c_str());
                return false;
            }
            players.push_back(std::move(p));
        }
    // One deadline shared by all windows. A window without a first picture by then does not stop
    // the run; it appears in the figures as one that presented nothing.
    const auto until = Steady::now() + std::chrono::seconds(20);
    for (auto& p : players)
        while (!p->first && Steady::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::seconds(o.warmup));
    const double from = Seconds(g_epoch, Steady::now());
    const double cpu0 = ProcessCpu(), x0 = OtherCpu(xserver);
    const long faults0 = MinorFaults();
    std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
    // The real end of the span, read after the sleep, so the rates below divide by the time that
    // passed and not by the time asked for.
    const double to = Seconds(g_epoch, Steady::now());
    figures->cpu = (ProcessCpu() - cpu0) / (to - from);
    figures->xcpu = (OtherCpu(xserver) - x0) / (to - from);
    figures->faults = (MinorFaults() - faults0) / (to - from);
    // The players stop only after the counters are read, which keeps the cost of closing them out
    // of the CPU figures.
    for (auto& p : players)
        p->Finish();

    int allPresented = 0;
    for (const ClassSpec& c : classes) {
        int expected = 0, presented = 0, onTime = 0, ended = 0, unreadable = 0;
        double worst = 1, slowest = 10;
        std::vector<double> lateness;
        for (auto& p : players) {
            if (p->label != c.label)
                continue;
            const WindowResult r = Evaluate(p->seen, c.fps, from, to);
            // With this variable set, each window's first 400 numbers are printed with their
            // times, to look into a bad result.
            if (std::getenv("VQ_GRID_DUMP")) {
                std::lock_guard<std::mutex> lock(p->seen.mutex);
                std::printf("    window %s: reads %d, from %.3f to %.3f:", c.label.c_str(), p->seen.reads, from, to);
                for (int n = 0, shown = 0; n < kMaxFrames && shown < 400; ++n)
                    if (p->seen.at[n] >= 0 && ++shown)
                        std::printf(" %d@%.3f", n, p->seen.at[n]);
                std::printf("\n");
            }
            expected += r.expected;
            presented += r.presented;
            allPresented += r.presented;
            onTime += r.onTime;
            // Counts windows, not messages. Once a recording has ended there are no new pictures
            // to show, so the printed line carries a warning.
            ended += p->ended > 0;
            unreadable += p->seen.unreadable;
            lateness.insert(lateness.end(), r.lateness.begin(), r.lateness.end());
            // A window that showed nothing in the span counts as 0, so it cannot pass for a
            // perfect one.
            worst = std::min(worst, r.expected ? static_cast<double>(r.onTime) / r.expected : 0.0);
            slowest = std::min(slowest, r.rate);
        }
        std::printf("  %-10s x%-2d presented %d/%d (%.1f %%), within one interval %.1f %%, worst window %.1f %%, "
                    "lateness p95 %.1f ms max %.1f ms, slowest window at %.1f %% of real time%s\n",
                    c.label.c_str(), c.count, presented, expected, expected ? 100.0 * presented / expected : 0.0,
                    expected ? 100.0 * onTime / expected : 0.0, 100.0 * worst, 1000 * Percentile(lateness, 0.95),
                    1000 * Percentile(lateness, 1.0), 100 * slowest, ended ? "  (a recording ended: make it longer)" : "");
        if (unreadable)
            std::printf("             %d draws without a readable strip\n", unreadable);
    }
    figures->shownPerSecond = allPresented / (to - from);
    // CPU seconds per second divided by pictures per second gives seconds per picture: 0.5 s/s at
    // 500 pictures/s is 1 ms.
    std::printf("  CPU %.2f s/s (X server %.2f s/s), %.0f page faults/s, %.1f ms CPU per presented picture\n",
                figures->cpu, figures->xcpu, figures->faults,
                figures->shownPerSecond > 0 ? 1000 * figures->cpu / figures->shownPerSecond : 0.0);
    // Destroying the top window destroys its children as well.
    XDestroyWindow(display, top);
    XSync(display, False);
    return true;
}

// Runs inside mpv: takes its counters after the warm-up, takes them again secs later, writes the
// four differences to the file named by out and quits. RunMpv reads them in the same order:
// frames, drops by the output, drops by the decoder, delayed frames.
const char kMpvScript[] = R"(local o = {warm = 3, secs = 10, out = ""}
require 'mp.options'.read_options(o, "vqgrid")
local function snap()
  return {n = mp.get_property_number("estimated-frame-number", 0),
          d = mp.get_property_number("frame-drop-count", 0),
          dd = mp.get_property_number("decoder-frame-drop-count", 0),
          late = mp.get_property_number("vo-delayed-frame-count", 0)}
end
local a = nil
mp.add_timeout(o.warm, function() a = snap() end)
mp.add_timeout(o.warm + o.secs, function()
  local b = snap()
  local f = io.open(o.out, "w")
  f:write(string.format("%d %d %d %d\n", b.n - a.n, b.d - a.d, b.dd - a.dd, b.late - a.late))
  f:close()
  mp.command("quit")
end)
)";

// mpv on the same files in windows of the same size; its CPU per wall second over the
// same span of its playback.
bool RunMpv(Display* display, pid_t xserver, const ClassSpec& c, const Layout& layout, const Options& o,
            const std::string& dir, RunFigures* figures)
{
    const std::string script = dir + "/bench_grid_stats.lua";
    {
        std::ofstream out(script);
        out << kMpvScript;
    }
    Window top = 0;
    std::vector<Window> windows = MakeWindows(display, c.count, layout, &top);
    std::vector<pid_t> pids;
    for (int i = 0; i < c.count; ++i) {
        const std::string out = dir + "/mpv_" + std::to_string(i) + ".txt";
        // The loop below takes an existing file as this run's report, so one left by an earlier
        // run has to go first.
        std::remove(out.c_str());
        // The vqgrid- prefix on the script options has to match the name the script passes to
        // read_options. Software decoding and no sound keep mpv's work to decoding and showing the
        // video on the CPU being measured.
        pids.push_back(Spawn({"mpv", "--no-config", "--vo=gpu", "--gpu-context=x11egl", "--hwdec=no", "--no-audio",
                              "--really-quiet", "--no-input-default-bindings", "--wid=" + std::to_string(windows[i]),
                              "--script=" + script,
                              "--script-opts=vqgrid-warm=" + std::to_string(o.warmup) +
                                  ",vqgrid-secs=" + std::to_string(o.seconds) + ",vqgrid-out=" + out,
                              c.path}));
    }
    std::this_thread::sleep_for(std::chrono::seconds(o.warmup));
    double cpu0 = 0;
    for (pid_t pid : pids)
        cpu0 += OtherCpu(pid);
    const double x0 = OtherCpu(xserver);
    const auto start = Steady::now();
    std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
    // An mpv that has already quit is still readable here: it is not reaped before Stop, and until
    // then its /proc entry keeps its times.
    double cpu1 = 0;
    for (pid_t pid : pids)
        cpu1 += OtherCpu(pid);
    const double wall = Seconds(start, Steady::now());
    figures->cpu = (cpu1 - cpu0) / wall;
    figures->xcpu = (OtherCpu(xserver) - x0) / wall;
    const double mpvWall = o.seconds; // mpv's counters span its own measured seconds
    int frames = 0, drops = 0, decoderDrops = 0, delayed = 0, reported = 0;
    for (int i = 0; i < c.count; ++i) {
        const auto until = Steady::now() + std::chrono::seconds(10);
        const std::string out = dir + "/mpv_" + std::to_string(i) + ".txt";
        int n = 0, d = 0, dd = 0, late = 0;
        for (;;) {
            std::ifstream in(out);
            // A missing file, or one without all four numbers, fails this test and is tried again
            // for up to 10 s. A window that never reports adds zeros and is left out of reported.
            if (in >> n >> d >> dd >> late)
                break;
            if (Steady::now() > until)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        frames += n;
        drops += d;
        decoderDrops += dd;
        delayed += late;
        reported += n > 0;
        Stop(pids[i]);
    }
    std::printf("  mpv %-6s x%-2d frames %d, dropped %d by the output and %d by the decoder (%.1f %% shown), "
                "delayed %d; %d of %d reported\n",
                c.label.c_str(), c.count, frames, drops, decoderDrops,
                frames ? 100.0 * (frames - drops - decoderDrops) / frames : 0.0, delayed, reported, c.count);
    figures->shownPerSecond = (frames - drops - decoderDrops) / mpvWall;
    std::printf("  mpv CPU %.2f s/s (X server %.2f s/s), %.1f ms CPU per shown picture\n", figures->cpu,
                figures->xcpu, figures->shownPerSecond > 0 ? 1000 * figures->cpu / figures->shownPerSecond : 0.0);
    XDestroyWindow(display, top);
    XSync(display, False);
    // Without a report from each window the totals are incomplete, so the callers then print no
    // ratio.
    return reported == c.count;
}

// The mask applies to the calling thread and is inherited by threads and processes started later,
// so main calls it before it starts Xvfb, the player library or mpv. An empty list, or one naming
// no usable core, gives false.
bool PinTo(const std::string& cores)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::istringstream in(cores);
    std::string item;
    int count = 0;
    while (std::getline(in, item, ','))
        if (!item.empty()) {
            CPU_SET(std::atoi(item.c_str()), &set);
            ++count;
        }
    return count > 0 && sched_setaffinity(0, sizeof set, &set) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        // An option that needs a value but comes last matches no branch and ends in the usage
        // message.
        if (a == "--scenario" && more)
            o.scenario = argv[++i];
        else if (a == "--cif" && more)
            o.cif = std::max(0, std::atoi(argv[++i]));
        else if (a == "--hd" && more)
            o.hd = std::max(0, std::atoi(argv[++i]));
        else if (a == "--seconds" && more)
            o.seconds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--warmup" && more)
            o.warmup = std::max(1, std::atoi(argv[++i]));
        else if (a == "--cores" && more)
            o.cores = argv[++i];
        else if (a == "--no-mpv")
            o.mpv = false;
        else {
            std::fprintf(stderr,
                         "usage: bench_grid [--scenario all|grid|hd|hd50] [--cif N] [--hd N] [--seconds S] "
                         "[--warmup S] [--cores 0,1] [--no-mpv]\n");
            return 2;
        }
    }
    const bool all = o.scenario == "all";
    // Long enough for the start, the warm-up and the measured span.
    const int length = o.warmup + o.seconds + 10;
    // Checked at 50 fps, the highest rate used, whichever scenario is chosen. With the default
    // warm-up, 68 s gives 81 * 50 = 4050 frames and passes; 69 s gives 4100 and is refused.
    if (length * 50 >= kMaxFrames) {
        std::fprintf(stderr, "at most %d seconds\n", kMaxFrames / 50 - o.warmup - 10);
        return 2;
    }
    const std::string dir = vqtest::FixtureDir();
    std::printf("making the recordings (%d s each)...\n", length);
    std::fflush(stdout);
    // Made before the pinning below, so the encoder may use all cores.
    const Recording cif = MakeRecording(dir, 352, 288, 25, length);
    const Recording hd = MakeRecording(dir, 1920, 1080, 25, length);
    // Made only when its scenario will run, and a failure here fails that scenario alone.
    const Recording hd50 = all || o.scenario == "hd50" ? MakeRecording(dir, 1920, 1080, 50, length) : Recording{};
    if (cif.vq.empty() || hd.vq.empty()) {
        std::fprintf(stderr, "ffmpeg could not make the recordings\n");
        return 1;
    }
    // Every thread of ours, the X server and mpv run on the same cores.
    if (!PinTo(o.cores)) {
        std::fprintf(stderr, "cannot pin to cores %s\n", o.cores.c_str());
        return 1;
    }
    // Declared here so that its destructor stops the server on each return from main below, after
    // the display has been closed on the normal path.
    PrivateX x;
    if (!x.Start()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "cannot open the private display\n");
        return 1;
    }
    g_epoch = Steady::now();
    VQPlayInitPlayLib(0, 0, nullptr);
    std::printf("cores %s, %d s measured after %d s\n", o.cores.c_str(), o.seconds, o.warmup);

    bool ok = true;
    if (all || o.scenario == "grid") {
        std::printf("grid: %d CIF + %d x 1080p25\n", o.cif, o.hd);
        RunFigures f;
        ok = RunOurs(display, x.pid, {{"CIF", cif.vq, 25, o.cif}, {"1080p25", hd.vq, 25, o.hd}}, {5, 320, 240}, o,
                     &f) && ok;
    }
    if (all || o.scenario == "hd") {
        std::printf("hd: %d x 1080p25 alone\n", o.hd);
        RunFigures ours, mpv;
        // The call stands before && ok, so an earlier failed scenario does not keep this one from
        // running.
        ok = RunOurs(display, x.pid, {{"1080p25", hd.vq, 25, o.hd}}, {2, 800, 450}, o, &ours) && ok;
        if (o.mpv && vqtest::HaveProgram("mpv")) {
            // mpv gets the Matroska file while ours plays the player's own container; both hold
            // the same encoded stream.
            if (RunMpv(display, x.pid, {"1080p25", hd.mkv, 25, o.hd}, {2, 800, 450}, o, dir, &mpv) && mpv.cpu > 0)
                std::printf("  ratio ours / mpv: CPU %.2f, with the X server %.2f; per picture shown %.2f\n",
                            ours.cpu / mpv.cpu, (ours.cpu + ours.xcpu) / (mpv.cpu + mpv.xcpu),
                            ours.shownPerSecond > 0 && mpv.shownPerSecond > 0
                                ? (ours.cpu / ours.shownPerSecond) / (mpv.cpu / mpv.shownPerSecond)
                                : 0.0);
        } else {
            std::printf("  mpv not run\n");
        }
    }
    if (all || o.scenario == "hd50") {
        if (hd50.vq.empty()) {
            std::fprintf(stderr, "no 1080p50 recording\n");
            ok = false;
        } else {
            std::printf("hd50: one 1080p50 window\n");
            RunFigures ours, mpv;
            ok = RunOurs(display, x.pid, {{"1080p50", hd50.vq, 50, 1}}, {1, 960, 540}, o, &ours) && ok;
            if (o.mpv && vqtest::HaveProgram("mpv")) {
                if (RunMpv(display, x.pid, {"1080p50", hd50.mkv, 50, 1}, {1, 960, 540}, o, dir, &mpv) && mpv.cpu > 0)
                    std::printf("  ratio ours / mpv: CPU %.2f, with the X server %.2f\n", ours.cpu / mpv.cpu,
                                (ours.cpu + ours.xcpu) / (mpv.cpu + mpv.xcpu));
            } else {
                std::printf("  mpv not run\n");
            }
        }
    }
    VQPlayDeinitPlayLib();
    XCloseDisplay(display);
    // Only a window of ours that did not start or a missing 1080p50 recording gives a failing
    // status. Poor figures or an mpv that did not report do not.
    return ok ? 0 : 1;
}
