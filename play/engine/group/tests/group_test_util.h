// Members of a group for the tests: decode-only stream players (no window needed) whose
// render callback records what they draw, fed with fixture frames at chosen times.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "instances/DecodePlay.h"
#include "media_fixture.h"
#include "media_frames.h"

namespace grouptest {

using vqtest::MediaFrame;

// Frame times count in microseconds, so a 40 ms step is 40 * kMs = 40000.
constexpr uint64_t kMs = 1000;
constexpr uint64_t kS = 1000 * kMs;
constexpr uint64_t kBase = 1700000000000000ULL + 36000 * kS;

// One call of the render callback, so a picture that is redrawn gives a further entry.
struct Drawn {
    uint64_t time; // frame time of the picture drawn
    int width;
    int real;
};

// The player holds this object's address as callback user data, so a Member has to stay where it
// was built; the mutex already rules out copies and moves.
class Member {
public:
    Member()
    {
        VQPlayManyCallbacks callbacks{};
        callbacks.render = &Member::OnRender;
        callbacks.user = this;
        player.RegisterManyCallbacks(&callbacks);
        player.SetCallbackMessageEx(&Member::OnMessage, this);
    }
    // The cast to the base class comes first, so the number is the address of the CPlayInstance
    // part, wherever that lies within the player.
    unsigned long Handle() { return reinterpret_cast<unsigned long>(static_cast<CPlayInstance*>(&player)); }

    // Feeds the frames (all must be taken) and, when asked, the end-of-stream marker.
    bool Feed(std::vector<MediaFrame>& frames, bool end)
    {
        // Stops at the first refused frame; the frames before it have already been handed to the
        // player.
        for (MediaFrame& f : frames)
            if (player.InputNetFrame(reinterpret_cast<__VQ_FRAME_S__*>(f.bytes.data()), f.length()) != 0)
                return false;
        // A null frame of length 0 is the end marker.
        return !end || player.InputNetFrame(nullptr, 0) == 0;
    }
    std::vector<Drawn> Pictures()
    {
        // Returns a copy taken under the lock, since the render callback may be appending
        // meanwhile.
        std::lock_guard<std::mutex> guard(lock);
        return drawn;
    }
    int MessageCount(unsigned message)
    {
        std::lock_guard<std::mutex> guard(lock);
        int n = 0;
        for (unsigned m : messages)
            n += m == message;
        return n;
    }
    bool WaitForMessage(unsigned message, int timeoutMs)
    {
        std::unique_lock<std::mutex> guard(lock);
        // Messages are kept, so one that came before the call satisfies the wait at once.
        return changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
            for (unsigned m : messages)
                if (m == message)
                    return true;
            return false;
        });
    }
    // Counts draws, not distinct pictures: the same picture drawn twice with real 1 counts twice.
    size_t RealPictureCount()
    {
        std::lock_guard<std::mutex> guard(lock);
        size_t n = 0;
        for (const Drawn& d : drawn)
            n += d.real == 1;
        return n;
    }

    CDecodePlay player;

private:
    static int OnRender(void* picture, void* user, int real)
    {
        auto* self = static_cast<Member*>(user);
        auto* p = static_cast<__VQ_PICTURE_S__*>(picture);
        std::lock_guard<std::mutex> guard(self->lock);
        // The width lets a test tell the 32 wide black picture from a fixture's 160.
        self->drawn.push_back(Drawn{p->head.Time, p->dec.width, real});
        self->changed.notify_all();
        return 0;
    }
    static void OnMessage(unsigned message, void* user)
    {
        auto* self = static_cast<Member*>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        self->messages.push_back(message);
        self->changed.notify_all();
    }

    // Guards both vectors, which the callbacks fill while the test reads.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Drawn> drawn;
    std::vector<unsigned> messages;
};

// The first offsets.size() frames of a fixture, their times set to kBase + start + offset.
inline std::vector<MediaFrame> Retimed(const std::vector<MediaFrame>& source, const std::vector<uint64_t>& offsets,
                                       uint64_t start)
{
    std::vector<MediaFrame> frames;
    // A source shorter than the offsets gives fewer frames, so callers compare the sizes.
    for (size_t i = 0; i < offsets.size() && i < source.size(); ++i) {
        MediaFrame f = source[i];
        // With start 20 * kMs and offset 40 * kMs both time fields become kBase + 60000; the
        // source keeps its own times, as f is a copy.
        f.head().Time = f.head().Time2 = kBase + start + offsets[i];
        frames.push_back(f);
    }
    return frames;
}

// Offsets 0, step, 2 step, ...
inline std::vector<uint64_t> Steps(size_t count, uint64_t step)
{
    std::vector<uint64_t> offsets;
    for (size_t i = 0; i < count; ++i)
        offsets.push_back(i * step);
    return offsets;
}

inline std::vector<MediaFrame> Fixture(const std::string& video, const std::string& ext = "mkv", int seconds = 1)
{
    std::vector<MediaFrame> frames;
    vqtest::LoadMediaFrames(vqtest::MediaFixture(video, "none", ext, seconds, "160x120"), frames);
    return frames;
}

} // namespace grouptest
