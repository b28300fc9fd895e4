// mp4_open_check PATH demuxer|fallback: opens an MP4 file as the player does (record
// file, time range, every frame up to a bound, seeks) and prints what each step answered,
// then what the process cost: its peak resident memory and the bytes it read.
// The hostile-file tests run it in a process of its own under a memory and time limit, so
// that a crash, an unbounded allocation or a hang shows as that process failing.
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "VQMP4RecordFile.h"
#include "ffmpeg_load.h"

namespace {

// "cost KIB BYTES": peak resident set in KiB and the bytes read through read calls.
int PrintCost(int result)
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    unsigned long long read = 0;
    std::ifstream io("/proc/self/io");
    for (std::string key; io >> key;) {
        if (key == "rchar:") {
            io >> read;
            break;
        }
    }
    std::printf("cost %ld %llu\n", usage.ru_maxrss, read);
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || (std::strcmp(argv[2], "demuxer") != 0 && std::strcmp(argv[2], "fallback") != 0)) {
        std::fprintf(stderr, "usage: mp4_open_check PATH demuxer|fallback\n");
        return 2;
    }
    // Without the codec library marked ready the FFmpeg-based reader is never used.
    ffmpeg_load::s_ffmpeg_init_success = std::strcmp(argv[2], "fallback") == 0;
    CVQMP4RecordFile file;
    const int open = file.Open(argv[1], true, nullptr, true, nullptr, false, 0, nullptr, 0);
    std::printf("open %d fallback %d\n", open, file.UsesFallback() ? 1 : 0);
    if (open != 0)
        return PrintCost(0);
    unsigned long long begin = 0, end = 0;
    const int range = file.GetTimeRange(begin, end);
    std::vector<unsigned char> buf(VQ_FRAME_BUFFER_CAPACITY);
    int frames = 0;
    for (; frames < 2000; ++frames) {
        int size = int(buf.size());
        if (file.ReadFrame(buf.data(), size) != 0)
            break;
    }
    const int seek = file.SeekByTime(begin + (end - begin) / 2);
    const int keys = file.GetKeyFrameCount();
    const int seekKey = file.SeekByKeyFrameIndex(keys > 0 ? keys - 1 : 0);
    std::printf("range %d %llu %llu frames %d seek %d keys %d seekkey %d\n", range, begin, end, frames, seek, keys,
                seekKey);
    return PrintCost(file.Close() == 0 ? 0 : 1);
}
