// What a live preview's data callback delivered, for the tests that compare it with
// ffmpeg's own packets: each frame record's type, flags, payload size and payload MD5 (the
// payload follows the 40-byte record head), in the order the frames came.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "net_test_util.h"

namespace vqnettest {

struct PreviewFrameLog {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<char> types;
    std::vector<std::string> sums;
    std::vector<std::uint32_t> sizes;
    std::vector<std::uint8_t> flags;

    // The data callback of the preview request; `user` is the log.
    static void OnData(void* frame, unsigned length, void* user)
    {
        static_cast<PreviewFrameLog*>(user)->Add(frame, length);
    }
    void Add(const void* frame, unsigned length)
    {
        const auto* p = static_cast<const std::uint8_t*>(frame);
        std::lock_guard<std::mutex> lock(mutex);
        types.push_back(static_cast<char>(p[4]));
        flags.push_back(p[7]);
        sizes.push_back(length - 40);
        sums.push_back(Md5Hex(p + 40, length - 40));
        cv.notify_all();
    }
    // True once `n` frames have come, false when `ms` pass first.
    bool WaitFrames(std::size_t n, int ms = 20000)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return types.size() >= n; });
    }
    std::size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return types.size();
    }
    // The payload MD5s of the video frames (`video`) or of the sound frames, in order.
    std::vector<std::string> Sums(bool video)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (std::size_t i = 0; i < types.size(); ++i)
            if ((types[i] == 'A') != video)
                out.push_back(sums[i]);
        return out;
    }
};

} // namespace vqnettest
