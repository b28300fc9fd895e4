// Private container: reading every frame of a long 1080p H.264 recording against plain
// fread of the same bytes, and opening a completed file by its index against opening the
// same recording by a header scan.
//
// The recording is built here: a ten-second 1080p H.264 + A-law clip made by ffmpeg is
// repeated (with advancing times) until it lasts VQ_BENCH_SECONDS (default 3600).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "VQPrivateRecordFile.h"
#include "media_fixture.h"
#include "media_frames.h"
#include "bench_ratio.h"

namespace fs = std::filesystem;

namespace {

// An unset, non-numeric, zero or negative value gives 3600, since atoi returns 0 for text without
// a leading number.
int BenchSeconds()
{
    const char* env = std::getenv("VQ_BENCH_SECONDS");
    const int s = env ? std::atoi(env) : 0;
    return s > 0 ? s : 3600;
}

// Paths of the completed recording and of its copy left as if cut off while written.
struct Recording {
    std::string full;
    std::string scan;
    // Stays false on each early return while building, and the benchmarks that read frames or
    // bytes then skip with an error.
    bool ok = false;
};

// The lambda initialises a static, so the recording is built or found once per process and later
// calls return the same object. The length is part of both file names, so runs with different
// VQ_BENCH_SECONDS values do not share files.
const Recording& BenchRecording()
{
    static const Recording rec = [] {
        Recording r;
        const int seconds = BenchSeconds();
        const std::string dir = vqtest::FixtureDir();
        r.full = dir + "/bench_private_" + std::to_string(seconds) + "s_1080p.vq";
        r.scan = dir + "/bench_private_" + std::to_string(seconds) + "s_1080p_data.vq";
        // Files from an earlier run are reused only when both are present; otherwise both are made
        // again.
        if (fs::exists(r.full) && fs::exists(r.scan)) {
            r.ok = true;
            return r;
        }
        const std::string clip = vqtest::MediaFixture("h264", "alaw", "mkv", 10, "1920x1080", 25);
        std::vector<vqtest::MediaFrame> frames;
        std::string err;
        if (clip.empty() || !vqtest::LoadMediaFrames(clip, frames, &err) || frames.empty()) {
            std::fprintf(stderr, "cannot make the clip: %s\n", err.c_str());
            return r;
        }
        // Length of the clip in microseconds. It must agree with the 10 seconds asked of
        // MediaFixture and with the divisor in the loop count below.
        const uint64_t clipUs = 10ULL * 1000000ULL;
        CVQPrivateRecordFile out;
        if (out.Open(r.full.c_str(), false, nullptr, false, nullptr, false, 0, nullptr, 0) != 0)
            return r;
        std::vector<unsigned char> buf;
        // Rounds up to whole clips: 3600 s takes 360 passes, while 25 s takes (25 + 9) / 10 = 3
        // passes and so lasts 30 s.
        for (int loop = 0; loop < (seconds + 9) / 10; ++loop) {
            for (const vqtest::MediaFrame& f : frames) {
                // A fresh copy on each pass keeps the clip's own times intact; shifting the frames
                // in place would add the offsets up from pass to pass.
                buf = f.bytes;
                auto* h = reinterpret_cast<VQFrameHead*>(buf.data());
                // Moves the frame behind the earlier passes: in the third pass (loop 2) a time t
                // becomes t + 20,000,000.
                h->Time += static_cast<uint64_t>(loop) * clipUs;
                h->Time2 = h->Time;
                int size = static_cast<int>(buf.size());
                const int rc = out.WriteFrame(buf.data(), size, nullptr);
                // Both 0 and 2 let the build go on; another code abandons it with ok still false.
                if (rc != 0 && rc != 2)
                    return r;
            }
        }
        // The file has to be closed before it is copied, so that the copy starts from the
        // completed recording.
        out.Close();
        // The same recording as a writer leaves it when cut off: "Data", no index.
        fs::copy_file(r.full, r.scan, fs::copy_options::overwrite_existing);
        FILE* scan = std::fopen(r.scan.c_str(), "r+b");
        if (!scan)
            return r;
        unsigned char head[56];
        if (std::fread(head, 1, sizeof head, scan) != sizeof head) {
            std::fclose(scan);
            return r;
        }
        // The three edits cover bytes 12 to 15, 16 to 23 and 40 to 55, the last ending exactly at
        // the 56 bytes read. The other header bytes go back unchanged.
        std::memcpy(head + 12, "Data", 4);
        std::memset(head + 16, 0, 8);
        std::memset(head + 40, 0, 16);
        // Besides returning to the start, this seek is required by C between reading and writing
        // on one update stream.
        std::fseek(scan, 0, SEEK_SET);
        std::fwrite(head, 1, sizeof head, scan);
        std::fclose(scan);
        r.ok = true;
        return r;
    }();
    return rec;
}

// Each iteration opens the recording, reads it to the end and closes it, so the cost of opening is
// part of the time, as it is in the fread counterpart.
void BM_ReadEveryFrame(benchmark::State& state)
{
    const Recording& rec = BenchRecording();
    if (!rec.ok) {
        state.SkipWithError("no recording");
        return;
    }
    std::vector<unsigned char> buf(VQ_FRAME_BUFFER_CAPACITY);
    uint64_t bytes = 0;
    for (auto _ : state) {
        CVQPrivateRecordFile f;
        if (f.Open(rec.full.c_str(), true, nullptr, true, nullptr, false, 0, nullptr, 0) != 0) {
            state.SkipWithError("open failed");
            return;
        }
        for (;;) {
            // size goes in as the buffer's capacity and comes back as the frame's length, so it
            // must be reset before each call.
            int size = static_cast<int>(buf.size());
            if (f.ReadFrame(buf.data(), size) != 0)
                break;
            bytes += static_cast<uint64_t>(size);
        }
    }
    // bytes is the sum over all iterations, which is what the library expects when it derives the
    // rate.
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_FreadSameBytes(benchmark::State& state)
{
    const Recording& rec = BenchRecording();
    if (!rec.ok) {
        state.SkipWithError("no recording");
        return;
    }
    // Same capacity as the frame reader's buffer. fread fills it as far as it can, and the shorter
    // last block is counted by its real length.
    std::vector<unsigned char> buf(VQ_FRAME_BUFFER_CAPACITY);
    uint64_t bytes = 0;
    for (auto _ : state) {
        FILE* in = std::fopen(rec.full.c_str(), "rb");
        if (!in) {
            state.SkipWithError("open failed");
            return;
        }
        for (size_t got; (got = std::fread(buf.data(), 1, buf.size(), in)) > 0;)
            bytes += got;
        std::fclose(in);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Shared body of the two open benchmarks; only the path differs. f is destroyed inside the loop,
// so closing is timed as well.
void OpenOnly(benchmark::State& state, const std::string& path)
{
    for (auto _ : state) {
        CVQPrivateRecordFile f;
        if (f.Open(path.c_str(), true, nullptr, true, nullptr, false, 0, nullptr, 0) != 0) {
            state.SkipWithError("open failed");
            return;
        }
        // Uses a result of the opened file so that the compiler cannot drop the work as unused.
        benchmark::DoNotOptimize(f.GetKeyFrameCount());
    }
}

void BM_OpenWithIndex(benchmark::State& state) { OpenOnly(state, BenchRecording().full); }
void BM_OpenByScan(benchmark::State& state) { OpenOnly(state, BenchRecording().scan); }

// A fixed count adds "/iterations:3" to the reported name, and main looks the results up by that
// full name, so the count and those strings must change together.
BENCHMARK(BM_ReadEveryFrame)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FreadSameBytes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpenWithIndex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenByScan)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    BenchRecording(); // build the input before anything is timed
    vqbench::TimeKeeper reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRealRatio("read every frame vs fread", "BM_ReadEveryFrame/iterations:3", "BM_FreadSameBytes/iterations:3");
    // These two have no fixed count, so their names carry no suffix. The ratios can be printed
    // only after the run has passed its results to the reporter.
    reporter.PrintRealRatio("open by scan vs open with index", "BM_OpenByScan", "BM_OpenWithIndex");
    benchmark::Shutdown();
    return 0;
}
