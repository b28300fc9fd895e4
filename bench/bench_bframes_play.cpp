// Local-file play of an MP4 with B-frames against the same stream without them: an 8 s
// 320x240 H.264 encode by libx264 with its default B-frames, and the same encode with
// -bf 0, each played once through a kind-0 instance whose picture callback stands for the
// window, from the start to status message 11. Both should take the stream's own 8 s;
// prints the wall times, the pictures handed to the callback and the ratio B-frames /
// without.
// Usage: bench_bframes_play
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "VQPlay.h"
#include "media_fixture.h"

namespace {

using Steady = std::chrono::steady_clock;

struct Run {
    std::atomic<bool> ended{false};
    std::atomic<int> pictures{0};

    static void OnMessage(unsigned message, void* user)
    {
        if (message == VQPLAY_MSG_END_OF_STREAM)
            static_cast<Run*>(user)->ended = true;
    }
    static void OnPicture(const VQPlayPictureRecord*, void* user) { ++static_cast<Run*>(user)->pictures; }
};

// Wall time in seconds from the start of play to message 11, or a negative value.
double PlayToEnd(const std::string& path, int* pictures)
{
    Run run;
    VQPlayHandle play = VQPlayCreatePlayInstance(VQPLAY_KIND_LOCAL_FILE);
    if (!play)
        return -1;
    VQPlayFileListEntryV1 entry;
    std::memset(&entry, 0, sizeof entry);
    std::strncpy(entry.path, path.c_str(), sizeof entry.path - 1);
    VQPlayNewOpenPlayFileListExParamV1 list;
    std::memset(&list, 0, sizeof list);
    list.entries = &entry;
    list.count = 1;
    double seconds = -1;
    if (VQPlayNewOpenPlayFileListExV1(play, &list) == 0) {
        PictureCallbackParam param{&Run::OnPicture, &run, nullptr, 0};
        VQPlayRegisterPictureCallback(play, &param);
        VQPlaySetCallbackMessageEx(play, &Run::OnMessage, &run);
        const auto start = Steady::now();
        if (VQPlayStartPlay(play) == 0) {
            const auto until = start + std::chrono::seconds(60);
            while (!run.ended && Steady::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (run.ended)
                seconds = std::chrono::duration<double>(Steady::now() - start).count();
        }
        VQPlayStopPlay(play);
        VQPlayClosePlayFile(play);
    }
    VQPlayDestroyPlayInstance(play);
    *pictures = run.pictures.load();
    return seconds;
}

std::string Encode(const std::string& name, bool bframes)
{
    std::vector<std::string> args{"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=8", "-c:v", "libx264",
                                  "-preset", "veryfast", "-pix_fmt", "yuv420p"};
    if (!bframes)
        args.insert(args.end(), {"-bf", "0"});
    return vqtest::FfmpegFixture(name, args);
}

} // namespace

int main()
{
    VQPlayInitPlayLib(0, 0, nullptr);
    const std::string withB = Encode("bench_bframes_8s.mp4", true);
    const std::string withoutB = Encode("bench_nobframes_8s.mp4", false);
    if (withB.empty() || withoutB.empty()) {
        std::fprintf(stderr, "ffmpeg could not make the fixtures\n");
        return 1;
    }
    int picturesB = 0, pictures = 0;
    const double b = PlayToEnd(withB, &picturesB);
    const double plain = PlayToEnd(withoutB, &pictures);
    if (b < 0 || plain < 0) {
        std::fprintf(stderr, "play did not reach its end\n");
        return 1;
    }
    std::printf("8 s MP4 to message 11: with B-frames %.2f s (%d picture calls), without %.2f s (%d picture calls), "
                "ratio %.3f\n",
                b, picturesB, plain, pictures, b / plain);
    VQPlayDeinitPlayLib();
    return 0;
}
