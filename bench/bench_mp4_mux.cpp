// Muxing one hour of 1080p H.264 with mp4_muxer against `ffmpeg -f h264 -i src.h264
// -c copy out.mp4` on the same frames, and the muxer's memory per recorded hour.
// A 60-second clip made with the ffmpeg command line is repeated to fill the hour; the
// raw stream given to ffmpeg is the same clip concatenated as often.
//   bench_mp4_mux [minutes=60]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "media_fixture.h"
#include "media_frames.h"
#include "mp4/mp4_muxer.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

} // namespace

int main(int argc, char** argv)
{
    const int minutes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    const std::string clip = vqtest::MediaFixture("h264", "none", "h264", 60, "1920x1080", 25);
    std::vector<vqtest::MediaFrame> frames;
    if (clip.empty() || !vqtest::LoadMediaFrames(clip, frames) || frames.empty()) {
        std::fprintf(stderr, "could not make the 1080p clip\n");
        return 1;
    }
    vqtest::TempDir dir;

    // The same hour as one raw stream for ffmpeg.
    const std::string raw = dir.file("src.h264");
    {
        std::ifstream in(clip, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        std::ofstream out(raw, std::ios::binary);
        for (int i = 0; i < minutes; ++i)
            out.write(bytes.data(), std::streamsize(bytes.size()));
    }

    const auto t0 = std::chrono::steady_clock::now();
    mp4_muxer mux;
    if (mux.open(dir.file("ours.mp4").c_str()) != 0)
        return 1;
    const uint64_t clipUs = 60ull * 1000000;
    size_t bookkeeping = 0;
    for (int i = 0; i < minutes; ++i) {
        for (vqtest::MediaFrame& f : frames) {
            std::vector<unsigned char> copy = f.bytes;
            auto* h = reinterpret_cast<VQFrameHead*>(copy.data());
            h->Time += uint64_t(i) * clipUs;
            int size = int(copy.size());
            if (mux.WriteFrame(copy.data(), size) != 0) {
                std::fprintf(stderr, "write failed\n");
                return 1;
            }
        }
    }
    if (atom_trak* v = mux.video_track())
        bookkeeping = v->samples.capacity() * sizeof(mp4_sample) + v->records.capacity() + v->first_sample().size();
    if (mux.close() != 0)
        return 1;
    const auto t1 = std::chrono::steady_clock::now();

    int status = -1;
    vqtest::RunCapture({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "h264", "-i", raw, "-c", "copy",
                        dir.file("ffmpeg.mp4")},
                       &status);
    const auto t2 = std::chrono::steady_clock::now();
    if (status != 0) {
        std::fprintf(stderr, "ffmpeg failed\n");
        return 1;
    }
    const double ours = Seconds(t0, t1), theirs = Seconds(t1, t2);
    std::printf("frames: %zu (%d min of 1080p25 H.264)\n", frames.size() * size_t(minutes), minutes);
    std::printf("mp4_muxer: %.3f s   ffmpeg -c copy: %.3f s   ratio ours/ffmpeg: %.3f\n", ours, theirs,
                theirs > 0 ? ours / theirs : 0.0);
    std::printf("muxer bookkeeping: %.2f MiB for %d min = %.2f MiB per recorded hour\n",
                double(bookkeeping) / (1 << 20), minutes, double(bookkeeping) / (1 << 20) * 60.0 / minutes);
    return 0;
}
