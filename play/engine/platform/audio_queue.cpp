/*
 * Moves sound between a device and a queue of buffers on one worker thread per queue. Buffers come
 * from allocate_buffer and enter through enqueue; the worker takes them in order, plays or fills
 * each one, then gives it to the callback, which may enqueue it again. m_mutex guards the pending
 * list and the state flags but is not held during device transfers or callbacks, while m_control
 * serialises starts and stops made from other threads. A device that does not open, or fails
 * later, is replaced by a null one, so callbacks go on at the same pace.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/vq_audio.h"

namespace vqplat {

namespace {
constexpr uint32_t kMaxBufferBytes = 16u << 20;
} // namespace

// The list keeps bare pointers: neither pop nor clear frees a buffer, which stays with the queue
// that allocated it. Nulls and duplicates are not filtered, and a stored null would look like an
// empty list to pop.
void AudioBufferList::push(AudioBuffer* buffer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_buffers.push_back(buffer);
}

AudioBuffer* AudioBufferList::pop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_buffers.empty())
        return nullptr;
    AudioBuffer* buffer = m_buffers.front();
    m_buffers.pop_front();
    return buffer;
}

size_t AudioBufferList::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_buffers.size();
}

void AudioBufferList::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_buffers.clear();
}

AudioQueueBase::~AudioQueueBase()
{
    dispose();
}

// Returns null for zero bytes, for more than 16 MiB, after dispose, or when the storage cannot be
// had. The contents start uninitialised. The queue owns both the buffer and its bytes, so the
// pointer is valid until dispose.
AudioBuffer* AudioQueueBase::allocate_buffer(uint32_t bytes)
{
    if (bytes == 0 || bytes > kMaxBufferBytes)
        return nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_disposed)
        return nullptr;
    std::unique_ptr<uint8_t[]> storage(new (std::nothrow) uint8_t[bytes]);
    if (!storage)
        return nullptr;
    auto buffer = std::make_unique<AudioBuffer>();
    buffer->data = storage.get();
    buffer->capacity = bytes;
    m_storage.push_back(std::move(storage));
    m_buffers.push_back(std::move(buffer));
    return m_buffers.back().get();
}

// Takes no lock itself, so the caller must hold m_mutex. Only addresses are compared, which lets
// enqueue reject a foreign pointer before reading through it.
bool AudioQueueBase::owns(const AudioBuffer* buffer) const
{
    for (const auto& b : m_buffers) {
        if (b.get() == buffer)
            return true;
    }
    return false;
}

bool AudioQueueBase::enqueue(AudioBuffer* buffer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!buffer || m_disposed || !owns(buffer))
        return false;
    const uint32_t frame = static_cast<uint32_t>(m_format.bytes_per_frame());
    // Only whole frames pass: with 4-byte frames a size of 1024 is accepted and 1022 refused. A
    // size of 0 is allowed, as capture sets it later, but the capacity must hold at least one
    // frame.
    if (buffer->size > buffer->capacity || buffer->size % frame != 0 || buffer->capacity < frame)
        return false;
    // The same buffer may not wait twice. The worker removes it from the list before processing,
    // so the callback can enqueue it again.
    if (std::find(m_pending.begin(), m_pending.end(), buffer) != m_pending.end())
        return false;
    m_pending.push_back(buffer);
    m_cv.notify_all();
    return true;
}

bool AudioQueueBase::start()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_thread.joinable() && std::this_thread::get_id() == m_thread_id) {
            // From the callback: a stop asked just before is taken back.
            m_stopping = false;
            m_stop_token.reset();
            return !m_disposed;
        }
    }
    std::lock_guard<std::mutex> control(m_control);
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_disposed)
        return false;
    if (m_thread.joinable()) {
        // The worker is still in its loop, so no second thread is made.
        if (!m_exited)
            return true;
        lock.unlock();
        m_thread.join(); // left its loop already
        lock.lock();
    }
    m_stopping = false;
    m_exited = false;
    m_stop_token.reset();
    // m_mutex is still held here and run() locks it first, so no callback can run before
    // m_thread_id is set; start and stop rely on that id to recognise the worker.
    m_thread = std::thread([this] { run(); });
    m_thread_id = m_thread.get_id();
    return true;
}

void AudioQueueBase::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_thread.joinable() && std::this_thread::get_id() == m_thread_id) {
            // The worker cannot join itself, so it only flags the stop and leaves its loop after
            // the callback returns. The finished thread is joined by the next start or stop from
            // outside.
            m_stopping = true;
            m_stop_token.cancel();
            m_pending.clear();
            return;
        }
    }
    std::lock_guard<std::mutex> control(m_control);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_stop_token.cancel();
        m_pending.clear();
        m_cv.notify_all();
    }
    // The join happens without m_mutex, because the worker needs that lock to leave its loop and
    // its callback may be enqueuing. Dropping the device comes after it, when no transfer can be
    // under way.
    if (m_thread.joinable()) {
        m_thread.join();
        drop_device();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending.clear(); // what the callback enqueued while stopping
}

bool AudioQueueBase::running() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_thread.joinable() && !m_exited && !m_stopping;
}

// Derived destructors must call this themselves, since the worker uses their process() and device.
// When the base destructor calls it again, no thread is left to join and drop_device is not
// reached.
void AudioQueueBase::dispose()
{
    stop();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_disposed = true;
    m_pending.clear();
    m_buffers.clear();
    m_storage.clear();
}

void AudioQueueBase::run()
{
    for (;;) {
        AudioBuffer* buffer;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cv.wait(lock, [&] { return m_stopping || !m_pending.empty(); });
            // Stopping is checked before the list, so buffers still waiting are not processed.
            if (m_stopping)
                break;
            buffer = m_pending.front();
            m_pending.pop_front();
        }
        process(buffer);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_exited = true;
}

// ---- output ----

AudioOutputQueue::AudioOutputQueue(const AudioFormat& format, Callback callback, std::unique_ptr<PcmSink> sink,
                                   Clock& clock)
    : AudioQueueBase(format, clock), m_callback(std::move(callback)), m_sink(std::move(sink))
{
}

AudioOutputQueue::~AudioOutputQueue()
{
    // The worker may be inside a write, so it has to be joined before the sink is closed.
    dispose();
    m_sink->close();
}

std::unique_ptr<AudioOutputQueue> AudioOutputQueue::create(const AudioFormat& format, Callback callback,
                                                           const AudioQueueOptions& options)
{
    const std::string device = options.device.empty() ? alsa_device_name() : options.device;
    Clock& clock = options.clock ? *options.clock : default_clock();
    return create_with_sink(format, std::move(callback), make_alsa_sink(device), clock);
}

std::unique_ptr<AudioOutputQueue> AudioOutputQueue::create_with_sink(const AudioFormat& format, Callback callback,
                                                                     std::unique_ptr<PcmSink> sink, Clock& clock)
{
    if (!format.valid() || !sink)
        return nullptr;
    // The null sink keeps a pointer to the clock, so the clock must outlive the queue.
    if (!sink->open(format)) {
        std::printf("[vqplat] sound output does not open; playing into the null device\n");
        sink = make_null_sink(clock);
        if (!sink->open(format))
            return nullptr;
    }
    std::unique_ptr<AudioOutputQueue> queue(new AudioOutputQueue(format, std::move(callback), std::move(sink), clock));
    queue->m_null_device = queue->m_sink->is_null();
    return queue;
}

// Clamps to 0..1, so 2.0 becomes 1.0. The worker reads the value once per buffer, so a change
// takes effect from the next one.
void AudioOutputQueue::set_volume(float volume)
{
    if (!(volume >= 0.0f)) // NaN as well
        volume = 0.0f;
    m_volume = std::min(volume, 1.0f);
}

void AudioOutputQueue::process(AudioBuffer* buffer)
{
    const size_t count = buffer->size / 2;
    const size_t frames = buffer->size / static_cast<uint32_t>(m_format.bytes_per_frame());
    // Scaling works on a copy, which leaves the caller's samples unchanged if the buffer is queued
    // again.
    m_samples.resize(count);
    std::memcpy(m_samples.data(), buffer->data, count * 2);
    const float volume = m_volume.load();
    // With volume below 1 the result always fits 16 bits. At 0.5 a sample of 1001 gives 500.5,
    // which rounds to 501.
    if (volume < 1.0f) {
        for (int16_t& s : m_samples)
            s = static_cast<int16_t>(std::lround(s * volume));
    }
    // An empty buffer skips the device but still reaches the callback. After a failure the rest of
    // this buffer is not replayed, yet its callback runs so that the client keeps feeding.
    if (frames > 0 && !m_sink->write(m_samples.data(), frames, m_stop_token) && !m_stop_token.cancelled()) {
        // The device failed for good: go on at the same pace without it.
        std::printf("[vqplat] sound output failed; going on with the null device\n");
        m_sink->close();
        m_sink = make_null_sink(m_clock);
        m_sink->open(m_format);
        m_null_device = true;
    }
    if (m_stop_token.cancelled())
        return; // stopped at once: no callback
    if (m_callback)
        m_callback(*this, buffer);
}

void AudioOutputQueue::drop_device()
{
    m_sink->drop();
}

// ---- input ----

AudioInputQueue::AudioInputQueue(const AudioFormat& format, Callback callback, std::unique_ptr<PcmSource> source,
                                 Clock& clock)
    : AudioQueueBase(format, clock), m_callback(std::move(callback)), m_source(std::move(source))
{
}

AudioInputQueue::~AudioInputQueue()
{
    dispose();
    m_source->close();
}

std::unique_ptr<AudioInputQueue> AudioInputQueue::create(const AudioFormat& format, Callback callback,
                                                         const AudioQueueOptions& options)
{
    const std::string device = options.device.empty() ? alsa_device_name() : options.device;
    Clock& clock = options.clock ? *options.clock : default_clock();
    return create_with_source(format, std::move(callback), make_alsa_source(device), clock);
}

std::unique_ptr<AudioInputQueue> AudioInputQueue::create_with_source(const AudioFormat& format, Callback callback,
                                                                     std::unique_ptr<PcmSource> source, Clock& clock)
{
    if (!format.valid() || !source)
        return nullptr;
    if (!source->open(format)) {
        std::printf("[vqplat] sound input does not open; capturing silence\n");
        source = make_null_source(clock);
        if (!source->open(format))
            return nullptr;
    }
    std::unique_ptr<AudioInputQueue> queue(
        new AudioInputQueue(format, std::move(callback), std::move(source), clock));
    queue->m_null_device = queue->m_source->is_null();
    return queue;
}

void AudioInputQueue::process(AudioBuffer* buffer)
{
    // Capture fills the whole capacity, rounded down to full frames: 1026 bytes with 4-byte frames
    // give 256 frames and a size of 1024.
    const size_t frames = buffer->capacity / static_cast<uint32_t>(m_format.bytes_per_frame());
    m_frames.resize(frames * static_cast<size_t>(m_format.channels));
    if (!m_source->read(m_frames.data(), frames, m_stop_token)) {
        if (m_stop_token.cancelled())
            return;
        std::printf("[vqplat] sound input failed; going on with silence\n");
        m_source->close();
        m_source = make_null_source(m_clock);
        m_source->open(m_format);
        m_null_device = true;
        // Reads the full length again, so silence overwrites whatever the failed device had
        // delivered. The null source returns false only when the wait is cancelled.
        if (!m_source->read(m_frames.data(), frames, m_stop_token))
            return;
    }
    // A read can complete just as a stop arrives; the buffer is then left unfilled and gets no
    // callback.
    if (m_stop_token.cancelled())
        return;
    buffer->size = static_cast<uint32_t>(frames * static_cast<size_t>(m_format.bytes_per_frame()));
    std::memcpy(buffer->data, m_frames.data(), buffer->size);
    if (m_callback)
        m_callback(*this, buffer);
}

void AudioInputQueue::drop_device()
{
    m_source->drop();
}

} // namespace vqplat
