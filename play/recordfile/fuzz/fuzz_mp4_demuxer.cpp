// Feeds arbitrary bytes to the MP4 demuxer as a file: open, read every frame, seek.
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "mp4/mp4_demuxer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The process id keeps parallel fuzzers apart. Each process reuses its one path, and opening
    // with "wb" empties it for the next input.
    static const std::string path = "/tmp/fuzz_mp4_demuxer_" + std::to_string(getpid()) + ".mp4";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    if (size)
        std::fwrite(data, 1, size, f);
    std::fclose(f);

    mp4_demuxer d;
    if (d.open(path.c_str()) == 0) {
        static std::vector<unsigned char> buf(VQ_FRAME_BUFFER_CAPACITY);
        int n = 0;
        // Stops at the first result other than 0, or after 256 frames.
        for (int i = 0; i < 256 && d.ReadFrame(buf.data(), n, int(buf.size())) == 0; ++i) {
        }
        unsigned long long a = 0, b = 0;
        d.GetTimeRange(a, b);
        // Half of the end, not the middle of the range: 100 to 120 seeks to 60, before the start.
        d.SeekByTime(b / 2);
        d.ReadFrame(buf.data(), n, int(buf.size()));
        d.SeekByKeyFrameIndex(d.GetKeyFrameCount() - 1);
        // Passes 64 instead of the buffer's size, so that frames above the limit are tried too.
        d.ReadFrame(buf.data(), n, 64);
    }
    return 0;
}
