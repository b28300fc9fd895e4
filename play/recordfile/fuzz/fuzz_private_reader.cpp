// Feeds arbitrary bytes to the private container's reader as a file: open (plain,
// multi-recording index 1, protected with a password), read every frame, seek.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "VQPrivateRecordFile.h"

namespace {

const std::string& ScratchPath()
{
    // The name is made once per process, so later inputs overwrite the same file while parallel
    // processes keep to their own.
    static const std::string path = [] {
        char templ[] = "/tmp/fuzz_private_XXXXXX";
        const int fd = mkstemp(templ);
        if (fd >= 0)
            close(fd);
        return std::string(templ);
    }();
    return path;
}

void Exercise(const char* password, int index)
{
    CVQPrivateRecordFile f;
    if (f.Open(ScratchPath().c_str(), true, password, true, nullptr, false, index, nullptr, 0) != 0)
        return;
    static std::vector<unsigned char> buf(VQ_FRAME_BUFFER_CAPACITY);
    for (int i = 0; i < 64; ++i) {
        // ReadFrame takes the capacity in size and leaves the bytes used there, so size is set
        // again before each call.
        int size = static_cast<int>(buf.size());
        if (f.ReadFrame(buf.data(), size) != 0)
            break;
    }
    unsigned long long begin = 0, end = 0;
    f.GetTimeRange(begin, end);
    // Halving the difference avoids the overflow that begin + end could cause: 100 and 300 give
    // 100 + 200 / 2 = 200.
    f.SeekByTime(begin + (end - begin) / 2);
    int size = static_cast<int>(buf.size());
    f.ReadFrame(buf.data(), size);
    const int count = f.GetKeyFrameCount();
    // At most eight key frames are tried, with a second read after each seek to go on past the
    // landing point.
    for (int i = 0; i < count && i < 8; ++i) {
        f.SeekByKeyFrameIndex(i);
        size = static_cast<int>(buf.size());
        f.ReadFrame(buf.data(), size);
        size = static_cast<int>(buf.size());
        f.ReadFrame(buf.data(), size);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FILE* out = std::fopen(ScratchPath().c_str(), "wb");
    if (!out)
        return 0;
    if (size)
        std::fwrite(data, 1, size, out);
    // Closing flushes the buffered bytes, which must be in the file before Exercise opens it by
    // name.
    std::fclose(out);
    Exercise(nullptr, 0);
    Exercise(nullptr, 1);
    Exercise("secret", 0);
    return 0;
}
