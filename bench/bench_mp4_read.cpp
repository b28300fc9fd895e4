// Reading every frame of a one-hour MP4 written by mp4_muxer, against
// `ffmpeg -i f -c copy -f null -` on the same file.
// A 60-second 1080p H.264 clip made with the ffmpeg command line is repeated to fill
// the hour.   bench_mp4_read [minutes=60]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "VQMP4RecordFile.h"
#include "media_fixture.h"
#include "media_frames.h"

// Writes the repeated clip to a temporary MP4, reads it back under the timer, then times ffmpeg on
// that same file. A failed setup step or ffmpeg run returns 1 before any ratio is printed.
int main(int argc, char** argv)
{
    const int minutes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    const std::string clip = vqtest::MediaFixture("h264", "alaw", "mkv", 60, "1920x1080", 25);
    std::vector<vqtest::MediaFrame> frames;
    if (clip.empty() || !vqtest::LoadMediaFrames(clip, frames) || frames.empty()) {
        std::fprintf(stderr, "could not make the 1080p clip\n");
        return 1;
    }
    vqtest::TempDir dir;
    const std::string path = dir.file("hour.mp4");
    {
        CVQMP4RecordFile w;
        if (w.Open(path.c_str(), false, nullptr, false, nullptr, false, 0, nullptr, 0) != 0)
            return 1;
        for (int i = 0; i < minutes; ++i)
            for (vqtest::MediaFrame& f : frames) {
                // The loaded frames are reused on every pass, so the time shift goes on a copy.
                // Shifting them in place would add up: the third pass would start at 0+1+2 = 3
                // minutes instead of 2.
                std::vector<unsigned char> copy = f.bytes;
                reinterpret_cast<VQFrameHead*>(copy.data())->Time += uint64_t(i) * 60000000ull;
                int size = int(copy.size());
                if (w.WriteFrame(copy.data(), size, nullptr) < 0)
                    return 1;
            }
        if (w.Close() != 0)
            return 1;
    }

    // Opening the file counts towards our time, because ffmpeg's time also includes its start and
    // its own opening of the file.
    const auto t0 = std::chrono::steady_clock::now();
    CVQMP4RecordFile r;
    if (r.Open(path.c_str(), true, nullptr, true, nullptr, false, 0, nullptr, 0) != 0)
        return 1;
    std::vector<unsigned char> buf(VQ_FRAME_BUFFER_CAPACITY);
    size_t count = 0;
    unsigned long long bytes = 0;
    for (;;) {
        // size carries the buffer capacity in and the frame length out, so it is reset before each
        // read; otherwise one short frame would shrink the capacity offered for the next.
        int size = int(buf.size());
        if (r.ReadFrame(buf.data(), size) != 0)
            break;
        ++count;
        bytes += unsigned(size);
    }
    r.Close();
    // Ends our interval and starts ffmpeg's, so nothing else should run between here and the
    // launch.
    const auto t1 = std::chrono::steady_clock::now();
    int status = -1;
    vqtest::RunCapture({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-c", "copy", "-f", "null", "-"}, &status);
    const auto t2 = std::chrono::steady_clock::now();
    if (status != 0)
        return 1;
    const double ours = std::chrono::duration<double>(t1 - t0).count();
    const double theirs = std::chrono::duration<double>(t2 - t1).count();
    std::printf("frames read: %zu (%.1f MiB) from %d min of 1080p25 H.264 + A-law\n", count, bytes / 1048576.0, minutes);
    std::printf("CVQMP4RecordFile: %.3f s   ffmpeg -c copy -f null: %.3f s   ratio ours/ffmpeg: %.3f\n", ours, theirs,
                theirs > 0 ? ours / theirs : 0.0);
    return 0;
}
