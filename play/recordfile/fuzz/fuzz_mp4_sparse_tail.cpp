// Feeds arbitrary bytes to the MP4 demuxer as the head of a file whose sparse tail makes
// it gigabytes long, so that the counts and offsets of the boxes meet a file large enough
// to seem to hold them. The first byte picks the length; the rest is the head.
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "mp4/mp4_demuxer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static const long long kLengths[4] = {1LL << 30, (4LL << 30) + 4096, 5LL << 30, 64LL << 30};
    const long long length = kLengths[data[0] & 3];
    static const std::string path = "/tmp/fuzz_mp4_sparse_tail_" + std::to_string(getpid()) + ".mp4";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    if (size > 1)
        std::fwrite(data + 1, 1, size - 1, f);
    std::fflush(f);
    const bool sparse = ftruncate(fileno(f), length) == 0;
    std::fclose(f);
    if (!sparse)
        return 0;

    mp4_demuxer d;
    if (d.open(path.c_str()) == 0) {
        static std::vector<unsigned char> buf(VQ_FRAME_BUFFER_CAPACITY);
        int n = 0;
        for (int i = 0; i < 64 && d.ReadFrame(buf.data(), n, int(buf.size())) == 0; ++i) {
        }
        unsigned long long a = 0, b = 0;
        d.GetTimeRange(a, b);
        d.SeekByTime(b / 2);
        d.ReadFrame(buf.data(), n, int(buf.size()));
        d.SeekByKeyFrameIndex(d.GetKeyFrameCount() - 1);
        d.ReadFrame(buf.data(), n, int(buf.size()));
    }
    return 0;
}
