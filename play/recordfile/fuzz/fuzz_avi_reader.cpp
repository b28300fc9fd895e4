// Feeds arbitrary bytes to the AVI reader: the header walk, the index, the frame
// records, seeking, the plain accessors and the repair. An empty corpus folder is
// seeded with small files of our own writer, so that the fuzzer starts from real layouts.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <dirent.h>

#include "VQAVIRecordFile.h"
#include "avilib.h"
#include "vq_frame.h"

namespace {

// Returns a frame head followed by payload bytes of 0x5A. FrameSize counts the payload only, and
// both time fields get the same value.
std::vector<unsigned char> Frame(char type, uint8_t codec, uint64_t time, size_t payload)
{
    std::vector<unsigned char> f(VQ_FRAME_HEAD_SIZE + payload, 0x5A);
    VQFrameHead h{};
    std::memcpy(h.Magic, VQ_FRAME_MAGIC_PLAIN, 4);
    h.FrameType = static_cast<uint8_t>(type);
    h.Codec = codec;
    h.FrameSize = static_cast<uint32_t>(payload);
    h.Time = h.Time2 = time;
    if (type == 'A')
        h.AudioHead = {8000, 1, 16, static_cast<uint16_t>(payload)};
    else
        h.VideoHead = {64, 48, 25, 0, 0};
    std::memcpy(f.data(), &h, sizeof h);
    return f;
}

// Writes six pictures 40000 time units apart. If the file cannot be opened, the seed is silently
// left out.
void WriteSeed(const std::string& path, bool withSound, bool virtualKeys)
{
    CVQAVIRecordFile w;
    if (w.Open(path.c_str(), false, nullptr, false, nullptr, false, 0, nullptr, 0) != 0)
        return;
    const char types[] = {'I', 'P', virtualKeys ? 'V' : 'P', 'P', 'I', 'P'};
    for (int i = 0; i < 6; ++i) {
        // Payloads run from 17 to 22 bytes, so odd and even lengths both occur.
        auto v = Frame(types[i], VQ_CODEC_H264, 1700000000000000ULL + i * 40000ULL, 17 + i);
        int size = static_cast<int>(v.size());
        w.WriteFrame(v.data(), size, nullptr);
        if (withSound) {
            // Sound is stamped 1 later than its picture: for i = 2 the offsets are 80000 and
            // 80001.
            auto a = Frame('A', VQ_ACODEC_ALAW, 1700000000000000ULL + i * 40000ULL + 1, 24);
            size = static_cast<int>(a.size());
            w.WriteFrame(a.data(), size, nullptr);
        }
    }
    w.Close();
}

// A path that cannot be opened as a folder counts as not empty, so plain files among the arguments
// get no seeds.
bool IsEmptyFolder(const char* path)
{
    DIR* d = opendir(path);
    if (!d)
        return false;
    bool empty = true;
    while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            empty = false;
    closedir(d);
    return empty;
}

} // namespace

// Runs once before the first input. Arguments with a leading dash are fuzzer options, and a folder
// that already has entries is left as it is.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    for (int i = 1; i < *argc; ++i) {
        const char* arg = (*argv)[i];
        if (arg[0] == '-' || !IsEmptyFolder(arg))
            continue;
        const std::string dir = arg;
        WriteSeed(dir + "/seed_video.avi", false, false);
        WriteSeed(dir + "/seed_sound.avi", true, false);
        WriteSeed(dir + "/seed_virtual.avi", true, true);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The input lives in memory only. The path under /proc/self/fd leads to this same file, so the
    // repair changes what the last open sees; fd must stay open until then.
    const int fd = memfd_create("fuzz_avi", 0);
    if (fd < 0)
        return 0;
    // An empty input skips the write and is tried as an empty file. A short write drops the input.
    if (size && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    if (avi_t* avi = AVI_open_input_file(path.c_str(), 1)) {
        std::vector<unsigned char> buf(64 * 1024);
        unsigned long long begin = 0, end = 0;
        AVI_get_time_range(avi, &begin, &end);
        for (int pass = 0; pass < 2; ++pass) {
            // The limit bounds the time spent on one input. The second pass reads on from the
            // middle of the time range.
            for (int i = 0; i < 256; ++i)
                if (AVI_read_data(avi, buf.data(), static_cast<long>(buf.size())) == AVI_DATA_END)
                    break;
            // Halving the difference avoids overflow of the sum: 100 and 300 give 200.
            AVI_seek_by_time(avi, begin + (end - begin) / 2);
        }
        long len = 0;
        AVI_set_video_position(avi, 1, &len);
        AVI_read_frame(avi, buf.data(), static_cast<long>(buf.size()));
        AVI_frame_size(avi, 0);
        AVI_set_audio_position(avi, 100);
        AVI_read_audio(avi, buf.data(), 300);
        AVI_set_audio_frame(avi, 0, &len);
        AVI_close(avi);
    }
    // Runs only after the reader has closed the file; the open that follows then reads the
    // repaired result.
    AVI_repair(path.c_str());
    if (avi_t* avi = AVI_open_input_file(path.c_str(), 0))
        AVI_close(avi);
    close(fd);
    return 0;
}
