// bench_avi_read [SECONDS]: reads every frame of a long AVI recording of ours (one hour
// by default; H.264 QCIF at 25 fps with A-law sound) through CVQAVIRecordFile and
// compares the time with `ffmpeg -i f -c copy -f null -` on the same file, run in the same
// process run. Prints both times (best of three) and their ratio.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "VQAVIRecordFile.h"
#include "media_fixture.h"
#include "media_frames.h"

namespace {

using Clock = std::chrono::steady_clock;

// The cache is keyed by the length alone, so after a change to the encoding or to the writer the
// old file is still reused until it is deleted. Each failure returns an empty string.
std::string MakeRecording(int seconds)
{
    const std::string path = vqtest::FixtureDir() + "/bench_avi_" + std::to_string(seconds) + "s.avi";
    if (std::filesystem::exists(path))
        return path;
    std::printf("making a %d s recording (once; cached in %s)\n", seconds, vqtest::FixtureDir().c_str());
    const std::string source = vqtest::MediaFixture("h264", "alaw", "mkv", seconds, "176x144", 25);
    if (source.empty())
        return {};
    std::vector<vqtest::MediaFrame> frames;
    std::string error;
    if (!vqtest::LoadMediaFrames(source, frames, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return {};
    }
    // Written under a temporary name and renamed only after Close succeeds, so a run that stops
    // half way leaves nothing that the exists() test above would accept.
    const std::string tmp = path + ".tmp.avi";
    CVQAVIRecordFile w;
    if (w.Open(tmp.c_str(), false, nullptr, false, nullptr, false, 0, nullptr, 0) != 0)
        return {};
    for (auto& f : frames) {
        int size = f.length();
        if (w.WriteFrame(f.bytes.data(), size, nullptr) < 0)
            return {};
    }
    if (w.Close() != 0)
        return {};
    std::filesystem::rename(tmp, path);
    return path;
}

// The time covers Open and Close as well as the reads. Both counters are reset here, so after
// several passes they hold the figures of one pass, not a sum.
double ReadAllFrames(const std::string& path, long& frames, long long& bytes)
{
    const auto start = Clock::now();
    CVQAVIRecordFile r;
    if (r.Open(path.c_str(), true, nullptr, true, nullptr, false, 0, nullptr, 0) != 0)
        return -1;
    std::vector<unsigned char> buf(VQ_FRAME_BUFFER_CAPACITY);
    frames = 0;
    bytes = 0;
    for (;;) {
        // size goes in as the buffer's capacity and comes back as the frame's length. It must be
        // set again for each call, or the next frame would be offered only as much room as the
        // previous one filled.
        int size = static_cast<int>(buf.size());
        if (r.ReadFrame(buf.data(), size) != 0)
            break;
        ++frames;
        bytes += size;
    }
    r.Close();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The time includes starting the ffmpeg process and waiting for its end. A run with a nonzero
// status gives -1, which main treats as a failure.
double FfmpegCopy(const std::string& path)
{
    const auto start = Clock::now();
    int status = -1;
    vqtest::RunCapture({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-c", "copy", "-f", "null", "-"}, &status);
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    return status == 0 ? t : -1;
}

} // namespace

int main(int argc, char** argv)
{
    // Text that is not a number becomes 0 here and ends in the usage message.
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 3600;
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: %s [SECONDS]\n", argv[0]);
        return 2;
    }
    const std::string path = MakeRecording(seconds);
    if (path.empty()) {
        std::fprintf(stderr, "could not make the recording\n");
        return 1;
    }
    // Larger than a real time, so the first pass replaces both values.
    double ours = 1e300, theirs = 1e300;
    long frames = 0;
    long long bytes = 0;
    // The two readers take turns, so a slow spell of the machine is likely to touch both.
    for (int i = 0; i < 3; ++i) {
        const double a = ReadAllFrames(path, frames, bytes);
        const double b = FfmpegCopy(path);
        if (a < 0 || b < 0) {
            std::fprintf(stderr, "a run failed\n");
            return 1;
        }
        ours = std::min(ours, a);
        theirs = std::min(theirs, b);
    }
    std::printf("file: %s (%lld bytes on disk)\n", path.c_str(),
                static_cast<long long>(std::filesystem::file_size(path)));
    std::printf("CVQAVIRecordFile: %ld frames, %lld bytes in %.3f s\n", frames, bytes, ours);
    std::printf("ffmpeg -c copy -f null: %.3f s\n", theirs);
    std::printf("ratio ours/ffmpeg: %.3f\n", ours / theirs);
    return 0;
}
