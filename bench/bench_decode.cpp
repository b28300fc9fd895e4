// Decoding speed of the stream player's decode road against the ffmpeg command line, both
// on one thread, on a 1080p H.264 file made by ffmpeg:
//  - ours: every frame through CNetStreamPlay::InputNetFrame (checks, queued copy), the
//    decode task (run inline), libavcodec and the copy into the I420 picture record;
//  - reference: `ffmpeg -threads 1 -benchmark -i f -f null -` (its "rtime": demuxing,
//    decoding and the null output).
// Prints the best of several runs of each and the ratio ours / ffmpeg (target <= 1.10).
// Usage: bench_decode [seconds of video] [runs]   (default 10 s, 3 runs)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decode/FFmpegDecoder.h"
#include "stream/NetStreamPlay.h"
#include "core/TaskRunner.h"
#include "media_fixture.h"
#include "media_frames.h"

namespace {

double NowSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

class InlineRunner final : public vq::ITaskRunner {
public:
    int Post(jw_task_proc_t callback, void* arg) override
    {
        pending.push_back({callback, arg});
        return 0;
    }
    void Drain()
    {
        while (!pending.empty()) {
            Task t = pending.back();
            pending.pop_back();
            t.callback(t.arg);
        }
    }
    struct Task {
        jw_task_proc_t callback;
        void* arg;
    };
    std::vector<Task> pending;
};

class Sink final : public vq::IStreamRenderTarget {
public:
    void OnPictureDecoded(CNetStreamPlay&) override {}
};

// Seconds for one pass of all frames through the stream player; pictures counted.
double RunOurs(std::vector<vqtest::MediaFrame>& frames, int& pictures)
{
    InlineRunner runner;
    vq::ITaskRunner* previous = vq::SetDefaultTaskRunner(&runner);
    Sink sink;
    pictures = 0;
    const double start = NowSeconds();
    {
        CNetStreamPlay player;
        player.SetRenderTarget(&sink);
        player.StartPlay();
        for (vqtest::MediaFrame& f : frames) {
            player.InputNetFrame(reinterpret_cast<__VQ_FRAME_S__*>(f.bytes.data()), f.length());
            runner.Drain();
            while (__VQ_PICTURE_S__* picture = player.TakeDecodedPicture()) {
                ++pictures;
                ZKFreePicture(picture);
                runner.Drain();
            }
        }
        player.StopPlay();
    }
    const double elapsed = NowSeconds() - start;
    vq::SetDefaultTaskRunner(previous);
    return elapsed;
}

// ffmpeg's own "rtime" of one run (it prints it on standard error, which goes to a
// file), or a negative value when it did not report one.
double RunFfmpeg(const std::string& path, const std::string& logPath)
{
    const char* argv[] = {"ffmpeg", "-hide_banner", "-nostdin", "-threads", "1", "-benchmark", "-i",
                          path.c_str(), "-f", "null", "-", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    std::ifstream in(logPath);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t at = log.find("rtime=");
    return at == std::string::npos ? -1 : std::atof(log.c_str() + at + 6);
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::string path = vqtest::MediaFixture("h264", "none", "mkv", seconds, "1920x1080", 25);
    if (path.empty()) {
        std::fprintf(stderr, "could not make the 1080p fixture\n");
        return 1;
    }
    std::vector<vqtest::MediaFrame> frames;
    std::string error;
    if (!vqtest::LoadMediaFrames(path, frames, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    CFFmpegDecoderBase::LoadDll(nullptr);
    vqtest::TempDir log;
    double ours = 1e9, reference = 1e9;
    int pictures = 0;
    for (int i = 0; i < runs; ++i) {
        ours = std::min(ours, RunOurs(frames, pictures));
        const double r = RunFfmpeg(path, log.file("ffmpeg.log"));
        if (r > 0)
            reference = std::min(reference, r);
    }
    std::printf("\n1080p H.264, %zu frames, %d pictures, best of %d\n", frames.size(), pictures, runs);
    std::printf("ours   (stream player decode road)      %8.3f s  %7.1f fps\n", ours, pictures / ours);
    if (reference >= 1e9) {
        std::printf("ffmpeg did not report a time\n");
        return 1;
    }
    std::printf("ffmpeg -threads 1 -benchmark -f null    %8.3f s  %7.1f fps\n", reference, frames.size() / reference);
    std::printf("ratio ours / ffmpeg = %.3f (target <= 1.10)\n", ours / reference);
    return 0;
}
