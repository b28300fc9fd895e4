// Helpers of the local-file play tests: record files written from ffmpeg fixtures, a
// status-message log, a picture counter on the picture callback, ffprobe's frame count,
// and a bounded wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BaseRecordFile.h"
#include "VQPlayTypes.h"
#include "media_fixture.h"
#include "media_frames.h"

namespace vqlocaltest {

using vqtest::MediaFrame;

// Waits (polling, bounded) until `done` holds.
inline bool WaitUntil(const std::function<bool()>& done, int ms = 15000)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Frames of an ffmpeg fixture, from its first key frame on.
inline std::vector<MediaFrame> FixtureFrames(const std::string& media, uint64_t startUs = 1700000000000000ULL,
                                             uint8_t channel = 0)
{
    std::vector<MediaFrame> frames;
    vqtest::MediaFrameOptions options;
    options.startTimeUs = startUs;
    options.channel = channel;
    if (media.empty() || !vqtest::LoadMediaFrames(media, frames, nullptr, options))
        return {};
    while (!frames.empty() && frames.front().head().FrameType != VQ_FRAME_I)
        frames.erase(frames.begin());
    return frames;
}

// Writes the frames into a record file chosen by the path's extension.
inline bool WriteRecording(const std::string& path, std::vector<MediaFrame> frames, const char* password = nullptr,
                           const backupspecialinfo_t* backInfo = nullptr)
{
    std::unique_ptr<CBaseRecordFile> file(CreateRecordFileByName(path.c_str()));
    if (!file || file->Open(path.c_str(), false, password, false, backInfo, false, 0, nullptr, 0) != 0)
        return false;
    for (MediaFrame& frame : frames) {
        int size = frame.length();
        if (file->WriteFrame(frame.bytes.data(), size, nullptr) < 0)
            return false;
    }
    return file->Close() == 0;
}

inline int VideoFrameCount(const std::vector<MediaFrame>& frames)
{
    int n = 0;
    for (const MediaFrame& f : frames)
        n += vq_is_video_frame(f.head().FrameType) ? 1 : 0;
    return n;
}

inline std::vector<uint64_t> KeyFrameTimes(const std::vector<MediaFrame>& frames)
{
    std::vector<uint64_t> times;
    for (const MediaFrame& f : frames) {
        if (f.head().FrameType == VQ_FRAME_I)
            times.push_back(f.head().Time);
    }
    return times;
}

// Video frames that ffprobe decodes from a file, or -1.
inline int FfprobeFrameCount(const std::string& path)
{
    int status = -1;
    const std::string out =
        vqtest::RunCapture({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                            "stream=nb_read_frames", "-of", "csv=p=0", path},
                           &status);
    if (status != 0)
        return -1;
    try {
        return std::stoi(out);
    } catch (...) {
        return -1;
    }
}

inline std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The status messages of an instance, in arrival order.
struct MessageLog {
    std::mutex lock;
    std::vector<unsigned> got;

    static void Callback(unsigned message, void* user)
    {
        auto* log = static_cast<MessageLog*>(user);
        std::lock_guard<std::mutex> guard(log->lock);
        log->got.push_back(message);
    }
    std::vector<unsigned> Snapshot()
    {
        std::lock_guard<std::mutex> guard(lock);
        return got;
    }
    int Count(unsigned message)
    {
        int n = 0;
        for (unsigned m : Snapshot())
            n += m == message ? 1 : 0;
        return n;
    }
    bool WaitFor(unsigned message, int ms = 15000)
    {
        return WaitUntil([&] { return Count(message) > 0; }, ms);
    }
    // Position of the first `message`, or -1.
    int IndexOf(unsigned message)
    {
        const std::vector<unsigned> all = Snapshot();
        for (size_t i = 0; i < all.size(); ++i) {
            if (all[i] == message)
                return static_cast<int>(i);
        }
        return -1;
    }
};

// Counts the pictures shown through the picture callback: a redraw hands the same picture
// again, so a picture counts when its image differs from the one before (every picture of
// the ffmpeg test source differs from its neighbours).
struct PictureCounter {
    std::mutex lock;
    std::vector<uint8_t> last;
    int distinct = 0;
    int calls = 0;

    static void Callback(const VQPlayPictureRecord* record, void* user)
    {
        auto* counter = static_cast<PictureCounter*>(user);
        std::lock_guard<std::mutex> guard(counter->lock);
        ++counter->calls;
        if (!record || !record->bmp || record->size <= 0)
            return;
        const size_t size = static_cast<size_t>(record->size);
        if (counter->last.size() != size || std::memcmp(counter->last.data(), record->bmp, size) != 0) {
            counter->last.assign(record->bmp, record->bmp + size);
            ++counter->distinct;
        }
    }
    int Distinct()
    {
        std::lock_guard<std::mutex> guard(lock);
        return distinct;
    }
    PictureCallbackParam Param() { return PictureCallbackParam{&PictureCounter::Callback, this, nullptr, 0}; }
    // Waits until the count has stayed the same for `quietMs` (the last pictures after the
    // end message), bounded.
    int Settle(int quietMs = 400, int boundMs = 5000)
    {
        int seen = Distinct();
        auto stableSince = std::chrono::steady_clock::now();
        const auto until = stableSince + std::chrono::milliseconds(boundMs);
        while (std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const int now = Distinct();
            if (now != seen) {
                seen = now;
                stableSince = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - stableSince > std::chrono::milliseconds(quietMs)) {
                break;
            }
        }
        return seen;
    }
};

// The picture a GetPosImage call hands out: allocate and complete callbacks of IMAGE_INFO
// into an ARGB buffer of its own (B, G, R, A in memory).
struct ImageRun {
    std::vector<uint8_t> pixels;
    ImageHandle handle{};
    bool refuse = false;
    int width = 0, height = 0;
    int completions = 0;
    void* second = nullptr;
    int value = 0;
    void* pointer = nullptr;

    static ImageHandle* Allocate(int width, int height, void* user)
    {
        auto* run = static_cast<ImageRun*>(user);
        run->width = width;
        run->height = height;
        if (run->refuse)
            return nullptr;
        run->pixels.assign(static_cast<size_t>(width) * height * 4, 0);
        run->handle.pixels = run->pixels.data();
        run->handle.second = run;
        return &run->handle;
    }
    static void Complete(void* second, int value, int zero, void* pointer)
    {
        auto* run = static_cast<ImageRun*>(second);
        ++run->completions;
        run->second = second;
        run->value = value + zero;
        run->pointer = pointer;
    }
};

// Mean difference per channel between an rgb24 picture (as ffmpeg writes it) and an ARGB
// one of the same size; -1 when the sizes differ.
inline double MeanRgbDifference(const std::string& rgb24, const std::vector<uint8_t>& argb)
{
    const size_t pixels = rgb24.size() / 3;
    if (pixels == 0 || rgb24.size() != pixels * 3 || argb.size() != pixels * 4)
        return -1;
    long long diff = 0;
    for (size_t i = 0; i < pixels; ++i) {
        for (int c = 0; c < 3; ++c)
            diff += std::abs(static_cast<int>(static_cast<uint8_t>(rgb24[i * 3 + c])) -
                             static_cast<int>(argb[i * 4 + (2 - c)]));
    }
    return static_cast<double>(diff) / (pixels * 3.0);
}

// A list entry for a path.
inline VQPlayFileListEntryV1 Entry(const std::string& path, uint64_t begin = 0, uint64_t end = 0,
                                   const char* password = nullptr)
{
    VQPlayFileListEntryV1 entry;
    std::memset(&entry, 0, sizeof entry);
    std::strncpy(entry.path, path.c_str(), sizeof entry.path - 1);
    entry.beginTime = begin;
    entry.endTime = end;
    if (password)
        std::strncpy(entry.password, password, sizeof entry.password - 1);
    return entry;
}

inline VQPlayNewOpenPlayFileListExParamV1 ListOf(std::vector<VQPlayFileListEntryV1>& entries, bool autoAdvance = true)
{
    VQPlayNewOpenPlayFileListExParamV1 list;
    std::memset(&list, 0, sizeof list);
    list.entries = entries.data();
    list.count = static_cast<int>(entries.size());
    list.noAutoAdvance = autoAdvance ? 0 : 1;
    return list;
}

} // namespace vqlocaltest
