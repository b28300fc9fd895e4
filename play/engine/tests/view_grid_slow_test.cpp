// Needs an X server (xvfb-run); slow. A full grid through the C interface: 16 CIF and
// 4 1080p local recordings play into child windows of one window for VQ_GRID_SECONDS
// (default 20) while windows are resized, instances destroyed, a window is killed under
// its playing instance and a new instance joins. Every instance still playing goes on
// drawing to the end. Meant to run under VQ_SANITIZE=thread as well.
#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Bool) that gtest's own names would meet.
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BaseRecordFile.h"
#include "VQPlay.h"
#include "media_fixture.h"
#include "media_frames.h"

namespace {

constexpr int kCif = 16;
constexpr int kHd = 4;
constexpr int kColumns = 5;
constexpr int kCellW = 256;
constexpr int kCellH = 192;
// Bound of the set-up (twenty views), and what the recordings last beyond the timed run.
constexpr int kSetupLimitS = 300;

// The fixture in the player's own container.
std::string Recording(const std::string& size, int seconds, const std::string& dir)
{
    const std::string mkv = vqtest::MediaFixture("h264", "none", "mkv", seconds, size, 25);
    std::vector<vqtest::MediaFrame> frames;
    if (mkv.empty() || !vqtest::LoadMediaFrames(mkv, frames))
        return {};
    const std::string path = dir + "/grid_" + size + ".vq";
    std::unique_ptr<CBaseRecordFile> file(CreateRecordFileByName(path.c_str()));
    if (!file || file->Open(path.c_str(), false, nullptr, false, nullptr, false, 0, nullptr, 0) != 0)
        return {};
    for (vqtest::MediaFrame& f : frames) {
        int length = f.length();
        file->WriteFrame(f.bytes.data(), length, nullptr);
    }
    file->Close();
    return path;
}

struct Tile {
    Window window = 0;
    VQPlayHandle play = nullptr;
    std::atomic<int> draws{0};
    std::atomic<bool> ended{false};

    static void OnMessage(unsigned message, void* user)
    {
        if (message == VQPLAY_MSG_END_OF_STREAM)
            static_cast<Tile*>(user)->ended = true;
    }

    static void OnDraw(void*, unsigned, unsigned, void* user, unsigned, unsigned)
    {
        ++static_cast<Tile*>(user)->draws;
    }

    bool Start(const std::string& path)
    {
        play = VQPlayCreatePlayInstance(VQPLAY_KIND_LOCAL_FILE);
        if (!play)
            return false;
        VQPlayFileListEntryV1 entry;
        std::memset(&entry, 0, sizeof entry);
        std::strncpy(entry.path, path.c_str(), sizeof entry.path - 1);
        VQPlayNewOpenPlayFileListExParamV1 list;
        std::memset(&list, 0, sizeof list);
        list.entries = &entry;
        list.count = 1;
        if (VQPlayNewOpenPlayFileListExV1(play, &list) != 0)
            return false;
        VQPlaySetCallbackMessageEx(play, &Tile::OnMessage, this);
        VQPlaySetPlayWnd(play, reinterpret_cast<void*>(window));
        VQPlayRegisterDrawFun(play, &Tile::OnDraw, this);
        return VQPlayStartPlay(play) == 0;
    }

    // A test that stops early does not leave instances drawing into freed tiles.
    ~Tile() { Finish(); }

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

TEST(ViewGrid, FullGridPlaysWhileViewsAreResizedDestroyedAndKilled)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no X display (run under xvfb-run)";
    if (!vqtest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    const char* env = std::getenv("VQ_GRID_SECONDS");
    const int seconds = env ? std::max(4, std::atoi(env)) : 20;
    vqtest::TempDir dir;
    // Longer than the set-up and the run: a recording that ends would stop drawing. The
    // small windows start first and so play longest before the run begins; their
    // recordings are cheap to make long enough for the whole bound of the set-up.
    const std::string cif = Recording("352x288", seconds + kSetupLimitS + 30, dir.path());
    const std::string hd = Recording("1920x1080", seconds + 30, dir.path());
    ASSERT_FALSE(cif.empty());
    ASSERT_FALSE(hd.empty());

    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const int rows = (kCif + kHd + 1 + kColumns - 1) / kColumns;
    const Window top = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, kColumns * kCellW,
                                           rows * kCellH, 0, 0, 0);
    std::vector<std::unique_ptr<Tile>> tiles;
    for (int i = 0; i < kCif + kHd + 1; ++i) {
        auto tile = std::make_unique<Tile>();
        tile->window = XCreateSimpleWindow(display, top, (i % kColumns) * kCellW, (i / kColumns) * kCellH, kCellW,
                                           kCellH, 0, 0, 0);
        XMapWindow(display, tile->window);
        tiles.push_back(std::move(tile));
    }
    XMapWindow(display, top);
    XSync(display, False);
    ASSERT_EQ(VQPlayInitPlayLib(0, 0, nullptr), 0);
    const auto setup = std::chrono::steady_clock::now();
    std::printf("[grid] recordings made\n");
    std::fflush(stdout);
    for (int i = 0; i < kCif + kHd; ++i)
        ASSERT_TRUE(tiles[i]->Start(i < kCif ? cif : hd)) << i;
    // The timed part begins once every window shows pictures: setting up twenty views
    // takes long under the sanitizers.
    const auto allDrawing = [&] {
        for (int i = 0; i < kCif + kHd; ++i)
            if (tiles[i]->draws.load() == 0)
                return false;
        return true;
    };
    while (!allDrawing() && std::chrono::steady_clock::now() - setup < std::chrono::seconds(kSetupLimitS))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < kCif + kHd; ++i)
        EXPECT_GT(tiles[i]->draws.load(), 0) << "window " << i << " did not draw within " << kSetupLimitS << " s";
    ASSERT_TRUE(allDrawing());
    std::printf("[grid] every window drew %.1f s after the first start\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - setup).count());

    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
    const auto part = std::chrono::seconds(seconds) / 4;
    bool destroyed = false, killed = false, joined = false;
    unsigned step = 0;
    std::vector<int> drawsAtThreeQuarters;
    while (elapsed() < std::chrono::seconds(seconds)) {
        // A window resized every 100 ms, in turn.
        Tile& resized = *tiles[step % (kCif + kHd)];
        if (resized.window)
            XResizeWindow(display, resized.window, kCellW - (step % 3) * 40, kCellH - (step % 4) * 30);
        XSync(display, False);
        ++step;
        if (!destroyed && elapsed() > part) {
            // Two instances destroyed while they draw.
            tiles[1]->Finish();
            tiles[kCif]->Finish();
            destroyed = true;
        }
        if (!killed && elapsed() > 2 * part) {
            // A window killed under its playing instance; the instance is destroyed later.
            XDestroyWindow(display, tiles[2]->window);
            tiles[2]->window = 0;
            XSync(display, False);
            killed = true;
        }
        if (!joined && elapsed() > 2 * part) {
            ASSERT_TRUE(tiles[kCif + kHd]->Start(cif));
            joined = true;
        }
        if (drawsAtThreeQuarters.empty() && elapsed() > 3 * part)
            for (auto& tile : tiles)
                drawsAtThreeQuarters.push_back(tile->draws.load());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(drawsAtThreeQuarters.size(), tiles.size());
    // The instance that joined draws, however long its set-up took.
    Tile& late = *tiles[kCif + kHd];
    const auto joinedWait = std::chrono::steady_clock::now();
    while (late.draws.load() == 0 &&
           std::chrono::steady_clock::now() - joinedWait < std::chrono::seconds(kSetupLimitS))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GT(late.draws.load(), 0) << "the instance that joined never drew";
    // Every view still playing in a live window went on drawing in the last quarter.
    for (size_t i = 0; i < tiles.size(); ++i) {
        if (!tiles[i]->play || !tiles[i]->window)
            continue;
        EXPECT_FALSE(tiles[i]->ended) << "window " << i << ": the recording ended; make it longer";
        if (&*tiles[i] != &late)
            EXPECT_GT(tiles[i]->draws.load(), drawsAtThreeQuarters[i]) << "window " << i;
    }
    for (auto& tile : tiles)
        tile->Finish();
    VQPlayDeinitPlayLib();
    XDestroyWindow(display, top);
    XCloseDisplay(display);
}

} // namespace
