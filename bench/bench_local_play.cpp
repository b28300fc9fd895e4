// Local-file play of a 720p private recording (made from an ffmpeg fixture):
//  - time to the first picture: from creating the instance and opening the file (as a list
//    of one, as the player does) to status message 40, drawn into an offscreen view;
//    reference: `ffmpeg -i <the fixture> -frames:v 1 -f null -` from start to exit.
//  - memory per playing instance: resident memory added by N instances playing at once
//    into their own offscreen views, divided by N; reference: the peak resident memory
//    of `ffmpeg -re -i <the fixture> -f null -` decoding the same stream in real time.
// Prints medians and the ratios ours / reference.
// Usage: bench_local_play [rounds] [instances]   (defaults 5 and 4)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>

#include "BaseRecordFile.h"
#include "VQPlay.h"
#include "media_fixture.h"
#include "media_frames.h"
#include "platform/vq_offscreen.h"

namespace {

using Steady = std::chrono::steady_clock;

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Resident memory of this process in KiB.
long ResidentKiB()
{
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f)
        return 0;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
        resident = 0;
    std::fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Runs a program (no shell); its wall time in ms and its peak resident memory in KiB.
bool RunTimed(const std::vector<std::string>& argv, double* ms, long* peakKiB)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto start = Steady::now();
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid)
        return false;
    *ms = Ms(Steady::now() - start);
    *peakKiB = usage.ru_maxrss;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Instance {
    VQPlayHandle play = nullptr;
    vqplat::WindowHandle view = 0;
    std::atomic<bool> firstPicture{false};
    std::atomic<bool> ended{false};

    static void OnMessage(unsigned message, void* user)
    {
        auto* self = static_cast<Instance*>(user);
        if (message == VQPLAY_MSG_FIRST_PICTURE_SHOWN)
            self->firstPicture = true;
        if (message == VQPLAY_MSG_END_OF_STREAM)
            self->ended = true;
    }

    bool Start(const std::string& path)
    {
        view = vqplat::create_offscreen_target(1280, 720);
        play = VQPlayCreatePlayInstance(VQPLAY_KIND_LOCAL_FILE);
        if (!view || !play)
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
        VQPlaySetPlayWnd(play, reinterpret_cast<void*>(view));
        VQPlaySetCallbackMessageEx(play, &Instance::OnMessage, this);
        return VQPlayStartPlay(play) == 0;
    }

    void Stop()
    {
        if (play) {
            VQPlayStopPlay(play);
            VQPlayClosePlayFile(play);
            VQPlayDestroyPlayInstance(play);
            play = nullptr;
        }
        if (view)
            vqplat::destroy_offscreen_target(view);
        view = 0;
    }
};

bool WaitFor(const std::atomic<bool>& flag, int ms)
{
    const auto until = Steady::now() + std::chrono::milliseconds(ms);
    while (!flag.load()) {
        if (Steady::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
    VQPlayInitPlayLib(0, 0, nullptr);

    const std::string media = vqtest::MediaFixture("h264", "none", "mkv", 10, "1280x720", 25);
    std::vector<vqtest::MediaFrame> frames;
    std::string error;
    if (media.empty() || !vqtest::LoadMediaFrames(media, frames, &error)) {
        std::fprintf(stderr, "no 720p fixture: %s\n", error.c_str());
        return 1;
    }
    vqtest::TempDir dir;
    const std::string path = dir.file("bench720.vq");
    {
        std::unique_ptr<CBaseRecordFile> file(CreateRecordFileByName(path.c_str()));
        if (!file || file->Open(path.c_str(), false, nullptr, false, nullptr, false, 0, nullptr, 0) != 0)
            return 1;
        for (vqtest::MediaFrame& f : frames) {
            int size = f.length();
            file->WriteFrame(f.bytes.data(), size, nullptr);
        }
        file->Close();
    }

    // Time to the first picture.
    std::vector<double> ours, reference;
    for (int r = 0; r < rounds; ++r) {
        Instance one;
        const auto start = Steady::now();
        if (!one.Start(path) || !WaitFor(one.firstPicture, 10000)) {
            std::fprintf(stderr, "no first picture\n");
            one.Stop();
            return 1;
        }
        ours.push_back(Ms(Steady::now() - start));
        one.Stop();
        double ms = 0;
        long peak = 0;
        if (RunTimed({"ffmpeg", "-v", "error", "-nostdin", "-i", media, "-frames:v", "1", "-f", "null", "-"}, &ms,
                     &peak))
            reference.push_back(ms);
    }
    const double firstOurs = Median(ours), firstRef = Median(reference);
    std::printf("first picture after open (720p, median of %d): ours %.1f ms, ffmpeg first frame %.1f ms, "
                "ratio %.2f\n",
                rounds, firstOurs, firstRef, firstRef > 0 ? firstOurs / firstRef : 0.0);

    // Memory per playing instance.
    const long before = ResidentKiB();
    std::vector<std::unique_ptr<Instance>> playing;
    for (int i = 0; i < count; ++i) {
        playing.push_back(std::make_unique<Instance>());
        if (!playing.back()->Start(path)) {
            std::fprintf(stderr, "instance %d did not start\n", i);
            return 1;
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(3)); // playing steadily by now
    const long during = ResidentKiB();
    for (auto& p : playing)
        p->Stop();
    const double perInstance = static_cast<double>(during - before) / count;
    double ms = 0;
    long ffmpegPeak = 0;
    const bool refOk =
        RunTimed({"ffmpeg", "-v", "error", "-nostdin", "-re", "-t", "3", "-i", media, "-f", "null", "-"}, &ms,
                 &ffmpegPeak);
    std::printf("memory per playing 720p instance (%d at once): ours %.1f MiB, ffmpeg real-time decode peak %.1f "
                "MiB, ratio %.2f\n",
                count, perInstance / 1024.0, refOk ? ffmpegPeak / 1024.0 : 0.0,
                refOk && ffmpegPeak > 0 ? perInstance / static_cast<double>(ffmpegPeak) : 0.0);
    VQPlayDeinitPlayLib();
    return 0;
}
