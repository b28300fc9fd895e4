// Audio queues over ALSA with the shape of the system audio queues the sound code was
// written for: output and input queues of signed 16-bit PCM, buffers that come back
// through a callback on the queue's own thread, start, stop (immediate), dispose and a
// volume parameter. When the device does not open (no sound card), a null device paced by
// the clock stands in, so that playback never stalls or fails.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/vq_clock.h"

namespace vqplat {

// Interleaved signed 16-bit little-endian PCM.
struct AudioFormat {
    int sample_rate = 8000;
    int channels = 1;
    int bytes_per_frame() const { return channels * 2; }
    bool valid() const { return sample_rate >= 1000 && sample_rate <= 384000 && channels >= 1 && channels <= 8; }
};

struct AudioBuffer {
    uint8_t* data = nullptr;
    uint32_t capacity = 0; // bytes
    uint32_t size = 0;     // bytes in use: to play (output) or filled (input)
};

// A thread-safe first-in first-out list of buffers: the usual home of the free buffers
// between a queue's callbacks and its producer.
class AudioBufferList {
public:
    void push(AudioBuffer* buffer);
    AudioBuffer* pop(); // null when empty
    size_t size() const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::deque<AudioBuffer*> m_buffers;
};

// Where an output queue's PCM goes.
class PcmSink {
public:
    virtual ~PcmSink() = default;
    virtual bool open(const AudioFormat& format) = 0;
    // Plays whole frames; returns when the device has taken them (paced by it). Returns
    // early when `stop` is cancelled. False when the device failed for good.
    virtual bool write(const int16_t* samples, size_t frames, SleepToken& stop) = 0;
    // Drops what the device holds and has not played (immediate stop).
    virtual void drop() {}
    virtual void close() = 0;
    virtual bool is_null() const { return false; }
};

// Where an input queue's PCM comes from.
class PcmSource {
public:
    virtual ~PcmSource() = default;
    virtual bool open(const AudioFormat& format) = 0;
    // Fills whole frames; returns when they were captured. False on a failure for good or
    // when `stop` was cancelled.
    virtual bool read(int16_t* samples, size_t frames, SleepToken& stop) = 0;
    virtual void drop() {}
    virtual void close() = 0;
    virtual bool is_null() const { return false; }
};

// The ALSA device named by VQPLAY_ALSA_DEVICE, "default" when it is unset or empty.
std::string alsa_device_name();

std::unique_ptr<PcmSink> make_alsa_sink(const std::string& device);
std::unique_ptr<PcmSource> make_alsa_source(const std::string& device);
// Takes each write in the time it would take to play (a buffer comes back when it would
// have finished playing); after a pause it starts again from now.
std::unique_ptr<PcmSink> make_null_sink(Clock& clock);
// Gives silence at the pace of the clock.
std::unique_ptr<PcmSource> make_null_source(Clock& clock);

// What a memory sink received.
struct PcmRecording {
    mutable std::mutex mutex;
    AudioFormat format;
    std::vector<int16_t> samples;
    int opens = 0;
    int drops = 0;
    std::vector<int16_t> copy() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return samples;
    }
};

// Records everything written; paced like the null sink when a clock is given, else at once.
std::unique_ptr<PcmSink> make_memory_sink(std::shared_ptr<PcmRecording> recording, Clock* pace = nullptr);
// Gives the samples, then silence; paced by the clock when one is given.
std::unique_ptr<PcmSource> make_memory_source(std::vector<int16_t> samples, Clock* pace = nullptr);

struct AudioQueueOptions {
    std::string device;      // empty: alsa_device_name()
    Clock* clock = nullptr;  // pace of the null device; null: default_clock()
};

class AudioQueueBase {
public:
    virtual ~AudioQueueBase();
    AudioQueueBase(const AudioQueueBase&) = delete;
    AudioQueueBase& operator=(const AudioQueueBase&) = delete;

    const AudioFormat& format() const { return m_format; }
    // A buffer owned by the queue until it is disposed; null for 0 bytes or over 16 MiB.
    AudioBuffer* allocate_buffer(uint32_t bytes);
    // Hands a buffer to the queue. Output: its `size` bytes (whole frames) are played.
    // Input: it is filled up to its capacity (whole frames). False for a buffer of another
    // queue, a size that is not whole frames or exceeds the capacity.
    bool enqueue(AudioBuffer* buffer);
    // Starts (or restarts) the queue's thread. False when the queue was disposed.
    bool start();
    // Stops at once: what the device holds is dropped, enqueued buffers are dropped without
    // their callback. From the callback itself the thread ends after it returns.
    void stop();
    bool running() const;
    // True when the queue runs on the null device (no sound card, or the device failed).
    bool on_null_device() const { return m_null_device; }

protected:
    explicit AudioQueueBase(const AudioFormat& format, Clock& clock) : m_format(format), m_clock(clock) {}
    // Stops and frees the buffers: call first in the subclass destructor.
    void dispose();
    // One buffer's work on the queue's thread.
    virtual void process(AudioBuffer* buffer) = 0;
    // Drops what the device holds (after the thread has ended).
    virtual void drop_device() = 0;

    const AudioFormat m_format;
    Clock& m_clock;
    SleepToken m_stop_token;
    std::atomic<bool> m_null_device{false};

private:
    void run();
    bool owns(const AudioBuffer* buffer) const;

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::unique_ptr<AudioBuffer>> m_buffers;
    std::vector<std::unique_ptr<uint8_t[]>> m_storage;
    std::deque<AudioBuffer*> m_pending;
    std::thread m_thread;
    std::thread::id m_thread_id;
    std::mutex m_control; // start, stop and dispose one at a time
    bool m_stopping = false;
    bool m_exited = true;
    bool m_disposed = false;
};

class AudioOutputQueue final : public AudioQueueBase {
public:
    // Called on the queue's thread when a buffer has been played; the buffer is the
    // caller's again (to refill and enqueue, or to keep in a free list).
    using Callback = std::function<void(AudioOutputQueue&, AudioBuffer*)>;

    // On the ALSA device (options.device or VQPLAY_ALSA_DEVICE), or the null device when
    // it does not open. Null only for a bad format.
    static std::unique_ptr<AudioOutputQueue> create(const AudioFormat& format, Callback callback,
                                                    const AudioQueueOptions& options = {});
    static std::unique_ptr<AudioOutputQueue> create_with_sink(const AudioFormat& format, Callback callback,
                                                              std::unique_ptr<PcmSink> sink,
                                                              Clock& clock = default_clock());
    ~AudioOutputQueue() override;

    // Gain 0 to 1 applied to every sample played from now on (values outside are clamped).
    void set_volume(float volume);
    float volume() const { return m_volume.load(); }

private:
    AudioOutputQueue(const AudioFormat& format, Callback callback, std::unique_ptr<PcmSink> sink, Clock& clock);
    void process(AudioBuffer* buffer) override;
    void drop_device() override;

    Callback m_callback;
    std::unique_ptr<PcmSink> m_sink;
    std::atomic<float> m_volume{1.0f};
    std::vector<int16_t> m_samples;
};

class AudioInputQueue final : public AudioQueueBase {
public:
    // Called on the queue's thread with a filled buffer (`size` bytes of PCM); the buffer
    // is the caller's again (usually enqueued again at once).
    using Callback = std::function<void(AudioInputQueue&, AudioBuffer*)>;

    static std::unique_ptr<AudioInputQueue> create(const AudioFormat& format, Callback callback,
                                                   const AudioQueueOptions& options = {});
    static std::unique_ptr<AudioInputQueue> create_with_source(const AudioFormat& format, Callback callback,
                                                               std::unique_ptr<PcmSource> source,
                                                               Clock& clock = default_clock());
    ~AudioInputQueue() override;

private:
    AudioInputQueue(const AudioFormat& format, Callback callback, std::unique_ptr<PcmSource> source, Clock& clock);
    void process(AudioBuffer* buffer) override;
    void drop_device() override;

    Callback m_callback;
    std::unique_ptr<PcmSource> m_source;
    std::vector<int16_t> m_frames;
};

} // namespace vqplat
