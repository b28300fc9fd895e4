// Password-protected private recordings: reading every frame of a protected recording
// against the same recording without a password, and the cost of opening (the key
// derivation) against opening the plain file.
//
// Both recordings are built here from a ten-second 1080p H.264 + A-law clip made by
// ffmpeg, repeated until they last VQ_BENCH_SECONDS (default 600).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "PrivateProtection.h"
#include "VQPrivateRecordFile.h"
#include "media_fixture.h"
#include "media_frames.h"
#include "bench_ratio.h"

namespace fs = std::filesystem;

namespace {

const char* const kPassword = "bench password";

// An unset, non-numeric, zero or negative VQ_BENCH_SECONDS falls back to 600, since atoi yields 0
// for text it can't parse.
int BenchSeconds()
{
    const char* env = std::getenv("VQ_BENCH_SECONDS");
    const int s = env ? std::atoi(env) : 0;
    return s > 0 ? s : 600;
}

// Writes whole passes of the clip into a new recording, giving up at the first frame that fails. A
// null password makes the plain file, so both recordings come from the same frames and differ only
// in protection.
bool WriteRepeated(const std::string& path, const char* password, const std::vector<vqtest::MediaFrame>& clip,
                   int seconds)
{
    CVQPrivateRecordFile out;
    if (out.Open(path.c_str(), false, password, false, nullptr, false, 0, nullptr, 0) != 0)
        return false;
    std::vector<unsigned char> buf;
    // Rounds up to whole ten-second passes: 600 gives 60 loops, 605 gives 61, so the recording is
    // never shorter than asked.
    for (int loop = 0; loop < (seconds + 9) / 10; ++loop) {
        for (const vqtest::MediaFrame& f : clip) {
            // The head is patched below, so each pass works on a copy; the clip must stay
            // untouched for later passes and for the second recording.
            buf = f.bytes;
            auto* h = reinterpret_cast<VQFrameHead*>(buf.data());
            // Shifts each pass by one clip length so that time keeps rising across the joins: pass
            // 2 adds 20000000 to each frame's own time.
            h->Time += static_cast<uint64_t>(loop) * 10000000ULL;
            h->Time2 = h->Time;
            int size = static_cast<int>(buf.size());
            const int rc = out.WriteFrame(buf.data(), size, nullptr);
            // Both 0 and 2 count as a written frame here; any other result abandons the recording.
            if (rc != 0 && rc != 2)
                return false;
        }
    }
    return out.Close() == 0;
}

struct Recordings {
    std::string plain, protectedPath;
    bool ok = false;
};

// The static is initialised once, on the first call, and later calls return the same result,
// failure included. The duration in the file names keeps runs of different lengths apart, and an
// existing pair is reused by name alone.
const Recordings& BenchRecordings()
{
    static const Recordings rec = [] {
        Recordings r;
        const int seconds = BenchSeconds();
        const std::string dir = vqtest::FixtureDir();
        r.plain = dir + "/bench_private_plain_" + std::to_string(seconds) + "s.vq";
        r.protectedPath = dir + "/bench_private_protected_" + std::to_string(seconds) + "s.vq";
        if (fs::exists(r.plain) && fs::exists(r.protectedPath)) {
            r.ok = true;
            return r;
        }
        const std::string clip = vqtest::MediaFixture("h264", "alaw", "mkv", 10, "1920x1080", 25);
        std::vector<vqtest::MediaFrame> frames;
        if (clip.empty() || !vqtest::LoadMediaFrames(clip, frames) || frames.empty())
            return r;
        r.ok = WriteRepeated(r.plain, nullptr, frames, seconds) &&
               WriteRepeated(r.protectedPath, kPassword, frames, seconds);
        return r;
    }();
    return rec;
}

void ReadEveryFrame(benchmark::State& state, const std::string& path, const char* password)
{
    if (!BenchRecordings().ok) {
        state.SkipWithError("no recording");
        return;
    }
    // Allocated outside the timed loop, so its cost stays out of the figure.
    std::vector<unsigned char> buf(VQ_FRAME_BUFFER_CAPACITY);
    uint64_t bytes = 0;
    for (auto _ : state) {
        // Opening and destroying the file happen inside the timed loop, so the protected figure
        // includes one key derivation per pass.
        CVQPrivateRecordFile f;
        if (f.Open(path.c_str(), true, password, true, nullptr, false, 0, nullptr, 0) != 0) {
            state.SkipWithError("open failed");
            return;
        }
        for (;;) {
            // Goes in as the buffer's capacity and comes back as the frame's size, so it must be
            // reset before each read.
            int size = static_cast<int>(buf.size());
            if (f.ReadFrame(buf.data(), size) != 0)
                break;
            bytes += static_cast<uint64_t>(size);
        }
    }
    // The sum covers all iterations, which is what the library expects when it works out the rate.
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_ReadProtected(benchmark::State& state) { ReadEveryFrame(state, BenchRecordings().protectedPath, kPassword); }
void BM_ReadPlain(benchmark::State& state) { ReadEveryFrame(state, BenchRecordings().plain, nullptr); }

void OpenOnly(benchmark::State& state, const std::string& path, const char* password)
{
    for (auto _ : state) {
        CVQPrivateRecordFile f;
        if (f.Open(path.c_str(), true, password, true, nullptr, false, 0, nullptr, 0) != 0) {
            state.SkipWithError("open failed");
            return;
        }
    }
}

void BM_OpenProtected(benchmark::State& state) { OpenOnly(state, BenchRecordings().protectedPath, kPassword); }
void BM_OpenPlain(benchmark::State& state) { OpenOnly(state, BenchRecordings().plain, nullptr); }

void BM_DeriveKey(benchmark::State& state)
{
    // The remaining bytes are zero; a fixed salt gives each iteration the same work.
    const unsigned char salt[vqpriv::kSaltSize] = {1, 2, 3};
    for (auto _ : state) {
        vqpriv::KeyMaterial key;
        benchmark::DoNotOptimize(key.Derive(kPassword, salt));
    }
}

// The fixed count becomes part of the reported name, as "/iterations:3", and main looks the result
// up by that full name.
BENCHMARK(BM_ReadProtected)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadPlain)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpenProtected)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeriveKey)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // Makes or finds the recordings before any benchmark runs.
    BenchRecordings();
    vqbench::TimeKeeper reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Names must match the reported ones exactly; a benchmark that was filtered out reads as 0 and
    // its ratio is not printed.
    reporter.PrintRealRatio("read protected vs without password", "BM_ReadProtected/iterations:3",
               "BM_ReadPlain/iterations:3");
    reporter.PrintRealRatio("open protected vs without password", "BM_OpenProtected", "BM_OpenPlain");
    benchmark::Shutdown();
    return 0;
}
