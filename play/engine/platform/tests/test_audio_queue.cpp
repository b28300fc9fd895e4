/*
 * Exercises the audio output and input queues against memory sinks and sources, a null device and
 * ALSA's file plugin. Each test creates a queue, fills its buffers with known samples, enqueues
 * and starts it, and learns what came back through Completions, which the queue's callback feeds
 * from another thread. The pacing tests run on a ManualClock: they wait until the queue's thread
 * sleeps, move time by hand, then check which buffers have returned. Objects that a callback
 * refers to are declared before the queue, so that they are destroyed after it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "media_fixture.h"
#include "platform/vq_audio.h"

using namespace vqplat;

namespace {

constexpr uint32_t kChunk = 960; // bytes: 480 frames, 60 ms of 8 kHz mono

// Gives predictable samples in steps of 37 that wrap at 30000 and are shifted to the range -15000
// to 14999, so the cast cannot overflow. With start 7 the first values are -14993 and -14956.
// start must not be negative, since the remainder would then be negative too.
std::vector<int16_t> ramp(size_t count, int start)
{
    std::vector<int16_t> v(count);
    for (size_t i = 0; i < count; ++i)
        v[i] = static_cast<int16_t>((start + static_cast<int>(i) * 37) % 30000 - 15000);
    return v;
}

// Copies the samples in and sets size in bytes, two per sample: 480 samples give 960, which is
// kChunk. There is no check against the capacity, so the caller must have allocated at least that
// much.
void fill(AudioBuffer* b, const std::vector<int16_t>& samples)
{
    b->size = static_cast<uint32_t>(samples.size() * 2);
    std::memcpy(b->data, samples.data(), b->size);
}

// Callbacks seen by a test, with a bounded wait for the n-th.
struct Completions {
    // Guards both vectors, which the queue's thread appends to while the test's thread waits or
    // counts. Tests that read the vectors without it do so after wait_for, at a point where no
    // further callback can be due.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<AudioBuffer*> buffers;
    std::vector<std::thread::id> threads;

    void add(AudioBuffer* b)
    {
        std::lock_guard<std::mutex> lock(mutex);
        buffers.push_back(b);
        threads.push_back(std::this_thread::get_id());
        cv.notify_all();
    }
    // Returns true as soon as at least n callbacks have been recorded, even if they came before
    // the call, and false when ms of real time run out.
    bool wait_for(size_t n, int ms = 5000)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return buffers.size() >= n; });
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return buffers.size();
    }
};

// Nanoseconds in a millisecond, as the clocks count in nanoseconds.
constexpr int64_t kMs = 1000000;

// Gives the queue's thread a moment to act on a change it should ignore.
void settle()
{
    // Real time, even where the queue runs on a ManualClock.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Sets an environment variable for the length of a scope and then puts back the earlier value, or
// removes the variable if it had none.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name)
    {
        // The old value is copied before setenv, which may invalidate the pointer that getenv
        // returned.
        if (const char* old = std::getenv(name))
            m_old = old, m_had = true;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (m_had)
            setenv(m_name, m_old.c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    // The pointer is kept, not the text, so the name must outlive this object; a string literal
    // does.
    const char* m_name;
    std::string m_old;
    bool m_had = false;
};

} // namespace

// Sends 50 chunks through 20 buffers, so buffers have to come back through free_list and be used
// again while the queue plays.
TEST(AudioOutputQueue, PlaysBuffersInOrderAndCallsBackOnItsOwnThread)
{
    auto recording = std::make_shared<PcmRecording>();
    Completions done;
    AudioBufferList free_list;
    auto queue = AudioOutputQueue::create_with_sink(
        AudioFormat{8000, 1},
        [&](AudioOutputQueue&, AudioBuffer* b) {
            // The buffer goes back to the list before it is counted. Once 50 completions are seen,
            // all 20 buffers are therefore in free_list, which the last check relies on.
            free_list.push(b);
            done.add(b);
        },
        make_memory_sink(recording));
    ASSERT_TRUE(queue);
    EXPECT_FALSE(queue->on_null_device());
    std::vector<int16_t> want;
    for (int i = 0; i < 20; ++i)
        free_list.push(queue->allocate_buffer(kChunk));
    ASSERT_TRUE(queue->start());
    for (int i = 0; i < 50; ++i) {
        AudioBuffer* b = nullptr;
        // Waits for a buffer to come free, for about 5 s at most (1000 turns of 5 ms), so a stuck
        // queue fails the test and does not hang it.
        for (int spin = 0; spin < 1000 && !(b = free_list.pop()); ++spin)
            settle();
        ASSERT_NE(b, nullptr);
        // Chunks that follow each other start 1000 apart, so a swapped, lost or repeated one shows
        // up in the comparison.
        const std::vector<int16_t> chunk = ramp(kChunk / 2, i * 1000);
        fill(b, chunk);
        want.insert(want.end(), chunk.begin(), chunk.end());
        ASSERT_TRUE(queue->enqueue(b));
    }
    ASSERT_TRUE(done.wait_for(50));
    EXPECT_EQ(recording->copy(), want);
    for (const auto& id : done.threads) {
        EXPECT_EQ(id, done.threads[0]);
        EXPECT_NE(id, std::this_thread::get_id());
    }
    EXPECT_EQ(free_list.size(), 20u);
}

TEST(AudioOutputQueue, VolumeScalesEverySample)
{
    // volume is what the test sets and gain what the queue must report and apply: values outside 0
    // to 1 are clamped, and NaN counts as silence.
    struct Case {
        float volume;
        float gain;
    };
    for (const Case c : {Case{1.0f, 1.0f}, Case{0.5f, 0.5f}, Case{0.0f, 0.0f}, Case{2.0f, 1.0f}, Case{-1.0f, 0.0f},
                         Case{std::nanf(""), 0.0f}}) {
        auto recording = std::make_shared<PcmRecording>();
        Completions done;
        auto queue = AudioOutputQueue::create_with_sink(
            AudioFormat{16000, 2}, [&](AudioOutputQueue&, AudioBuffer* b) { done.add(b); },
            make_memory_sink(recording));
        ASSERT_TRUE(queue);
        queue->set_volume(c.volume);
        EXPECT_EQ(queue->volume(), c.gain);
        AudioBuffer* b = queue->allocate_buffer(kChunk);
        const std::vector<int16_t> samples = ramp(kChunk / 2, 7);
        fill(b, samples);
        queue->start();
        queue->enqueue(b);
        ASSERT_TRUE(done.wait_for(1));
        const std::vector<int16_t> got = recording->copy();
        ASSERT_EQ(got.size(), samples.size());
        // Products are rounded, with halves going away from zero: the first sample, -14993, at
        // gain 0.5 is -7496.5 and must come out as -7497, where plain truncation would give -7496.
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], static_cast<int16_t>(std::lround(samples[i] * c.gain))) << c.volume << " at " << i;
        EXPECT_EQ(recording->format.channels, 2);
        EXPECT_EQ(recording->format.sample_rate, 16000);
    }
}

TEST(AudioOutputQueue, RefusesBuffersThatAreNotWholeFramesOrNotItsOwn)
{
    auto queue = AudioOutputQueue::create_with_sink(AudioFormat{8000, 2}, nullptr, make_memory_sink(nullptr));
    auto other = AudioOutputQueue::create_with_sink(AudioFormat{8000, 2}, nullptr, make_memory_sink(nullptr));
    // 100 bytes hold 25 stereo frames of 4 bytes. The sizes below break one rule at a time: 104 is
    // a whole number of frames but too long, and 8 is valid, so the other queue can refuse it just
    // for not being its own.
    AudioBuffer* b = queue->allocate_buffer(100);
    ASSERT_NE(b, nullptr);
    b->size = 6; // one and a half stereo frames
    EXPECT_FALSE(queue->enqueue(b));
    b->size = 104; // over the capacity
    EXPECT_FALSE(queue->enqueue(b));
    b->size = 8;
    EXPECT_FALSE(other->enqueue(b));
    // The queue is never started, so the accepted buffer stays waiting and enqueueing it again
    // must fail.
    EXPECT_TRUE(queue->enqueue(b));
    EXPECT_FALSE(queue->enqueue(b)); // already waiting
    EXPECT_FALSE(queue->enqueue(nullptr));
    EXPECT_EQ(queue->allocate_buffer(0), nullptr);
    EXPECT_EQ(queue->allocate_buffer(64u << 20), nullptr);
    EXPECT_FALSE(AudioOutputQueue::create_with_sink(AudioFormat{0, 1}, nullptr, make_memory_sink(nullptr)));
    EXPECT_FALSE(AudioOutputQueue::create_with_sink(AudioFormat{8000, 0}, nullptr, make_memory_sink(nullptr)));
}

TEST(AudioOutputQueue, WithoutADeviceTheNullSinkKeepsThePace)
{
    // Starting at 5 ms and not at zero shows that deadlines count from the moment playing starts.
    ManualClock clock(5 * kMs);
    Completions done;
    AudioQueueOptions options;
    options.device = "vqplay_no_such_device";
    options.clock = &clock;
    auto queue = AudioOutputQueue::create(
        AudioFormat{8000, 1}, [&](AudioOutputQueue&, AudioBuffer* b) { done.add(b); }, options);
    ASSERT_TRUE(queue);
    EXPECT_TRUE(queue->on_null_device());
    AudioBuffer* buffers[3];
    for (AudioBuffer*& b : buffers) {
        b = queue->allocate_buffer(kChunk);
        fill(b, ramp(kChunk / 2, 0));
        queue->enqueue(b);
    }
    queue->start();
    // Each 60 ms buffer comes back when it would have finished playing, not before.
    for (int i = 1; i <= 3; ++i) {
        // The clock may move only once the queue's thread sleeps on its deadline. Moved earlier,
        // the buffer would start at the later time and end later than the test expects.
        ASSERT_TRUE(clock.wait_for_sleepers(1));
        // For the first buffer this is 1 ns before 65 ms (5 + 60), for the third 1 ns before 185
        // ms. The advance below then reaches the deadline exactly.
        clock.set_ns(5 * kMs + i * 60 * kMs - 1);
        settle();
        EXPECT_EQ(done.count(), static_cast<size_t>(i - 1));
        clock.advance_ns(1);
        ASSERT_TRUE(done.wait_for(i));
        EXPECT_EQ(done.buffers[i - 1], buffers[i - 1]);
    }
    // After a pause the next buffer starts from now: no burst to catch up.
    clock.set_ns(1000 * kMs);
    // The last buffer ended at 185 ms. Timed from there, this one would be due at 245 ms, long
    // past, and would return at once; timed from now, it is due at 1060 ms.
    queue->enqueue(buffers[0]);
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.set_ns(1059 * kMs);
    settle();
    EXPECT_EQ(done.count(), 3u);
    clock.set_ns(1060 * kMs);
    EXPECT_TRUE(done.wait_for(4));
}

// The sink is paced by the manual clock, so buffer a stays in play until the test moves time, and
// stop has to interrupt that wait by itself.
TEST(AudioOutputQueue, StopIsImmediateAndStartPlaysAgain)
{
    ManualClock clock;
    auto recording = std::make_shared<PcmRecording>();
    Completions done;
    auto queue = AudioOutputQueue::create_with_sink(
        AudioFormat{8000, 1}, [&](AudioOutputQueue&, AudioBuffer* b) { done.add(b); },
        make_memory_sink(recording, &clock), clock);
    ASSERT_TRUE(queue);
    AudioBuffer* a = queue->allocate_buffer(kChunk);
    AudioBuffer* b = queue->allocate_buffer(kChunk);
    fill(a, ramp(kChunk / 2, 1));
    fill(b, ramp(kChunk / 2, 2));
    queue->enqueue(a);
    queue->enqueue(b);
    queue->start();
    ASSERT_TRUE(clock.wait_for_sleepers(1)); // a is playing, b waits
    queue->stop(); // with the clock standing still: returns at once
    EXPECT_FALSE(queue->running());
    EXPECT_EQ(done.count(), 0u);
    // Stopping tells the sink once to drop what it holds. The 480 samples of a stay in the
    // recording, as they were written before the wait.
    EXPECT_EQ(recording->drops, 1);
    EXPECT_EQ(recording->copy().size(), kChunk / 2); // b never reached the device

    ASSERT_TRUE(queue->start());
    queue->enqueue(b);
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance_ns(60 * kMs);
    ASSERT_TRUE(done.wait_for(1));
    // The first callback of all is for b, so a, cut off by the stop, never got one.
    EXPECT_EQ(done.buffers[0], b);
}

// Here stop runs on the queue's own thread, which cannot wait for itself to end. Buffer b is still
// waiting at that point and must not be called back.
TEST(AudioOutputQueue, StopFromTheCallbackEndsTheThread)
{
    Completions done;
    auto queue = AudioOutputQueue::create_with_sink(
        AudioFormat{8000, 1},
        [&](AudioOutputQueue& q, AudioBuffer* b) {
            // Stopping before counting means that the queue is already stopped when the test sees
            // the completion.
            q.stop();
            done.add(b);
        },
        make_memory_sink(nullptr));
    AudioBuffer* a = queue->allocate_buffer(kChunk);
    AudioBuffer* b = queue->allocate_buffer(kChunk);
    a->size = b->size = kChunk;
    queue->enqueue(a);
    queue->enqueue(b);
    queue->start();
    ASSERT_TRUE(done.wait_for(1));
    settle();
    EXPECT_EQ(done.count(), 1u);
    queue.reset(); // dispose joins the finished thread
}

TEST(AudioOutputQueue, PlaysThroughAlsaFilePlugin)
{
    vqtest::TempDir dir;
    const std::string path = dir.file("out.raw");
    // Has to be set before create, which is given no options here and so takes its device from the
    // environment.
    ScopedEnv device("VQPLAY_ALSA_DEVICE", "file:FILE=" + path + ",FORMAT=raw");
    EXPECT_EQ(alsa_device_name(), "file:FILE=" + path + ",FORMAT=raw");
    Completions done;
    auto queue = AudioOutputQueue::create(AudioFormat{8000, 1},
                                          [&](AudioOutputQueue&, AudioBuffer* b) { done.add(b); });
    ASSERT_TRUE(queue);
    ASSERT_FALSE(queue->on_null_device()) << "the ALSA file plugin did not open";
    std::vector<int16_t> want;
    for (int i = 0; i < 3; ++i) {
        AudioBuffer* b = queue->allocate_buffer(kChunk);
        const std::vector<int16_t> chunk = ramp(kChunk / 2, 100 * i);
        fill(b, chunk);
        want.insert(want.end(), chunk.begin(), chunk.end());
        queue->enqueue(b);
    }
    queue->start();
    ASSERT_TRUE(done.wait_for(3));
    // Disposing of the queue before the file is read lets the plugin finish writing and close it.
    queue.reset();
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file may be longer than what was queued, so just the first 2880 bytes (3 chunks of 480
    // samples) are compared.
    ASSERT_GE(bytes.size(), want.size() * 2);
    EXPECT_EQ(std::memcmp(bytes.data(), want.data(), want.size() * 2), 0);
}

// Three buffers go round until 20 have been filled. That makes 9600 samples against the 8000 in
// the source, so the source runs out in the 17th buffer and at least 1600 samples of silence
// follow.
TEST(AudioInputQueue, FillsBuffersFromTheSourceInOrder)
{
    std::vector<int16_t> sine(8000);
    for (size_t i = 0; i < sine.size(); ++i)
        sine[i] = static_cast<int16_t>(std::lround(10000 * std::sin(2 * M_PI * 440 * i / 8000.0)));
    std::mutex mutex;
    std::vector<int16_t> captured;
    Completions done;
    auto queue = AudioInputQueue::create_with_source(
        AudioFormat{8000, 1},
        [&](AudioInputQueue& q, AudioBuffer* b) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                const auto* s = reinterpret_cast<const int16_t*>(b->data);
                captured.insert(captured.end(), s, s + b->size / 2);
            }
            done.add(b);
            q.enqueue(b); // as a capture loop does
        },
        make_memory_source(sine));
    ASSERT_TRUE(queue);
    for (int i = 0; i < 3; ++i)
        queue->enqueue(queue->allocate_buffer(kChunk));
    queue->start();
    ASSERT_TRUE(done.wait_for(20));
    // Stops before taking the mutex, because the callback takes the same one and must be able to
    // finish.
    queue->stop();
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(captured.size(), sine.size());
    EXPECT_TRUE(std::equal(sine.begin(), sine.end(), captured.begin()));
    for (size_t i = sine.size(); i < captured.size(); ++i)
        ASSERT_EQ(captured[i], 0); // silence after the source ran out
}

TEST(AudioInputQueue, WithoutADeviceCapturesSilenceAtThePace)
{
    ManualClock clock;
    Completions done;
    AudioQueueOptions options;
    options.device = "vqplay_no_such_device";
    options.clock = &clock;
    auto queue = AudioInputQueue::create(
        AudioFormat{8000, 1}, [&](AudioInputQueue&, AudioBuffer* b) { done.add(b); }, options);
    ASSERT_TRUE(queue);
    EXPECT_TRUE(queue->on_null_device());
    AudioBuffer* b = queue->allocate_buffer(kChunk);
    // Filled with non-zero bytes first, so the zeros found later must have been written by the
    // queue.
    std::memset(b->data, 0x55, kChunk);
    queue->enqueue(b);
    queue->start();
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance_ns(60 * kMs - 1);
    settle();
    EXPECT_EQ(done.count(), 0u);
    clock.advance_ns(1);
    ASSERT_TRUE(done.wait_for(1));
    EXPECT_EQ(b->size, kChunk);
    for (uint32_t i = 0; i < kChunk; ++i)
        ASSERT_EQ(b->data[i], 0);
    // A stop while it waits for the next capture returns without moving the clock.
    queue->enqueue(b);
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    queue->stop();
    // The buffer whose capture was cut short by stop gets no callback.
    EXPECT_EQ(done.count(), 1u);
}
