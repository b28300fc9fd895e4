// Record download on the binary road, end to end: one recording of 1080p H.264 served by
// the simulated recorder (V0 packs, and V1 frame messages sealed with AES-256-GCM)
// downloaded by file into MP4 and into AVI. For each: MB/s of frame bytes, as a ratio to
// `ffmpeg -f h264 -i src.h264 -c copy out.mp4` on the same frames and to iperf3 moving
// the same bytes over loopback, both measured in the same run; and the process's peak
// resident memory during that one download (the peak is reset before it).
//
// The recording lasts VQ_BENCH_DOWNLOAD_SECONDS seconds (first argument, else that
// variable, else 60); an hour of 1080p takes long to encode, so the length is printed
// with the figures.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "VQNet.h"
#include "dev_stream_fixture.h"
#include "media_conn_fixture.h"
#include "media_fixture.h"
#include "net_http_fixture.h"
#include "net_replayer.h"
#include "simrec_process.h"
#include "vq_conn/DevConnection.h"
#include "vq_common/vq_bytes.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::uint64_t FileSize(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Peak resident memory since the last reset, in KiB (VmHWM); the reset writes "5" to
// clear_refs, which Linux takes as "start the peak again from now".
void ResetPeakMemory()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}
long PeakMemoryKiB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

struct Watch {
    static void OnMessage(int code, int, int, void* user)
    {
        auto* w = static_cast<Watch*>(user);
        std::lock_guard<std::mutex> lock(w->mutex);
        if (code == 290 || code == 294 || (code >= 306 && code <= 311))
            w->end = code;
        w->cv.notify_all();
    }
    static int OnFrame(const void*, unsigned length, void* user)
    {
        static_cast<Watch*>(user)->bytes += length;
        return 1;
    }
    int Wait(int seconds)
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return end != 0; });
        return end;
    }
    std::mutex mutex;
    std::condition_variable cv;
    int end = 0;
    std::atomic<std::uint64_t> bytes{0};
};

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int seconds = 60;
    if (argc > 1)
        seconds = std::atoi(argv[1]);
    else if (const char* env = std::getenv("VQ_BENCH_DOWNLOAD_SECONDS"))
        seconds = std::atoi(env);
    if (seconds <= 0 || !vqtest::HaveProgram("ffmpeg")) {
        std::fprintf(stderr, "needs ffmpeg and a positive length\n");
        return 1;
    }
    const std::string n = std::to_string(seconds);
    std::printf("making %d s of 1080p H.264 ...\n", seconds);
    std::fflush(stdout);
    const std::string source = vqtest::FfmpegFixture(
        "bench_download_1080_" + n + "s.h264", {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-t", n,
                                                "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-bf", "0",
                                                "-f", "h264"});
    if (source.empty())
        return 1;
    vqtest::TempDir dir;

    // The reference: ffmpeg copying the same frames into MP4 (best of three).
    double ffmpeg_s = 1e9;
    for (int i = 0; i < 3; ++i) {
        const Clock::time_point t0 = Clock::now();
        int status = -1;
        vqtest::RunCapture({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "h264", "-i", source, "-c", "copy",
                            dir.file("reference.mp4")},
                           &status);
        if (status != 0)
            return 1;
        ffmpeg_s = std::min(ffmpeg_s, SecondsSince(t0));
    }
    const double ffmpeg_rate = static_cast<double>(FileSize(source)) / ffmpeg_s;

    if (!vqnettest::StartNetForHttp(dir))
        return 1;
    std::printf("recording: %d s of 1920x1080 H.264 at 25 frames/s, %.1f MB of elementary stream\n", seconds,
                FileSize(source) / 1e6);
    std::printf("ffmpeg -c copy into MP4: %.1f MB/s (%.3f s)\n", ffmpeg_rate / 1e6, ffmpeg_s);
    int failures = 0;
    for (const int announced : {0, 4}) {
        vqnettest::SimRec rec;
        Json::Value c = vqnettest::BinaryRecorderConfig(announced);
        Json::Value s = vqnettest::DevSource(source, "h264");
        s["width"] = 1920;
        s["height"] = 1080;
        Json::Value r;
        r["channel"] = "CH1";
        r["start"] = "2024-01-02 03:00:00";
        r["record_type"] = 1;
        r["record_id"] = 1;
        r["disk_event_id"] = 101;
        r["sources"].append(s);
        c["catalogue"]["recordings"].append(r);
        if (!rec.Start(c)) {
            ++failures;
            continue;
        }
        const VQNetConnectionParamV1 request = vqnettest::BinaryConnectionRequest(rec);
        void* conn = VQNetConnectionStartV1(&request);
        const Clock::time_point login = Clock::now();
        while (conn && !static_cast<vqnet::DevConnection*>(conn)->logged_in.load() && SecondsSince(login) < 20)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!conn || !static_cast<vqnet::DevConnection*>(conn)->logged_in.load()) {
            const std::vector<Json::Value> log = rec.WireLog();
            std::printf("%s: no login (%zu wire entries) %s\n", announced == 4 ? "V1" : "V0", log.size(),
                        log.empty() ? "" : log.back().toStyledString().c_str());
            ++failures;
            VQNetConnectionStop(&conn);
            rec.Stop();
            continue;
        }
        for (const char* ext : {"mp4", "avi"}) {
            std::vector<std::uint8_t> entry(76, 0);
            vqnet::store_u32(entry.data(), 76);
            const DateTime begin{2024, 1, 2, 3, 0, 0, 0};
            DateTime end = begin;
            end.hour = 4;
            std::memcpy(entry.data() + 4, &begin, 8);
            std::memcpy(entry.data() + 12, &end, 8);
            vqnet::store_u32(entry.data() + 20, 1);
            vqnet::store_u32(entry.data() + 28, 1);
            vqnet::store_u32(entry.data() + 32, 101);
            std::vector<char> info(VQNET_RECORD_INFO_SIZE, 0);
            const std::string out = dir.file(std::string("download.") + ext);
            std::snprintf(info.data(), info.size(), "%s", out.c_str());
            Watch watch;
            VQNetDownloadByFileParam p{};
            p.entry_kind = 2;
            p.entries = entry.data();
            p.record_infos = info.data();
            p.count = 1;
            p.message_callback = &Watch::OnMessage;
            p.data_callback = &Watch::OnFrame;
            p.user_data = &watch;
            ResetPeakMemory();
            const long before = PeakMemoryKiB();
            const Clock::time_point t0 = Clock::now();
            void* h = conn ? VQNetStartDownloadByFile(conn, &p) : nullptr;
            const int code = h ? watch.Wait(600 + seconds * 5) : 0;
            const double took = SecondsSince(t0);
            const long peak = PeakMemoryKiB();
            VQNetStopDownloadFile(&h);
            const char* form = announced == 4 ? "V1 sealed" : "V0 packs";
            if (code != 290) {
                std::printf("%-9s into %s: failed (message %d)\n", form, ext, code);
                ++failures;
                continue;
            }
            const double rate = static_cast<double>(watch.bytes.load()) / took;
            const double iperf = vqbench::Iperf3LoopbackRate(watch.bytes.load());
            std::printf("%-9s into %s: %.1f MB of frames in %.3f s = %.1f MB/s; ratio to ffmpeg copy %.3f",
                        form, ext, watch.bytes.load() / 1e6, took, rate / 1e6, rate / ffmpeg_rate);
            if (iperf > 0)
                std::printf(", to iperf3 (%.0f MB/s) %.4f", iperf / 1e6, rate / iperf);
            std::printf("; peak memory %ld KiB (at the start %ld KiB); file %.1f MB\n", peak, before,
                        FileSize(out) / 1e6);
            std::fflush(stdout);
            std::remove(out.c_str());
        }
        VQNetConnectionStop(&conn);
        rec.Stop();
    }
    vqnettest::StopNetForHttp();
    return failures == 0 ? 0 : 1;
}
