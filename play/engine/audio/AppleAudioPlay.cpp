/*
 * Plays PCM by moving buffers between m_free and the device queue: PlayPcm fills a free buffer and
 * enqueues it, and the queue hands it back through AppleCallbackFun. m_queueLock guards the queue
 * pointer, the free list and the volume state, which the callback and the public calls share.
 * Volume and mute may be set before the queue exists; Open applies them then, and Close resets
 * them.
 */
#include "audio/AppleAudioPlay.h"

#include <algorithm>
#include <cstring>

#include "audio/AudioDevices.h"

AppleAudioPlay::AppleAudioPlay() : BaseAudio(kPlayer) {}

AppleAudioPlay::~AppleAudioPlay()
{
    // The queue's callback captures this, so the queue has to be stopped before the members go
    // away.
    Close();
}

float AppleAudioPlay::GainLocked() const
{
    // The caller holds m_queueLock. Volume 50 gives 0.5 and 150 is cut to 1.0, though GetVolume
    // still reports 150.
    return std::clamp(static_cast<float>(m_volume) / 100.0f, 0.0f, 1.0f);
}

int AppleAudioPlay::Open()
{
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        if (m_queue)
            return 0;
    }
    vqplat::AudioFormat format;
    format.sample_rate = m_pcmRate;
    format.channels = m_pcmChannels;
    // The decoders give 16-bit samples whatever the frame announces.
    std::unique_ptr<vqplat::AudioOutputQueue> queue = vq::GetAudioDevices().CreateOutput(
        format, [this](vqplat::AudioOutputQueue& q, vqplat::AudioBuffer* b) { AppleCallbackFun(q, b); });
    if (!queue)
        return -1;
    std::lock_guard<std::mutex> lock(m_queueLock);
    for (int i = 0; i < kAudioBufferCount; ++i) {
        vqplat::AudioBuffer* buffer = queue->allocate_buffer(kPackBytes);
        if (!buffer)
            break;
        buffer->size = kPackBytes;
        m_free.push_back(buffer);
    }
    if (m_free.empty())
        return -1;
    // One silent buffer goes in before the start; when it comes back, the callback has its first
    // chance to keep the queue going.
    vqplat::AudioBuffer* first = m_free.front();
    m_free.pop_front();
    std::memset(first->data, 0, first->capacity);
    first->size = first->capacity;
    queue->enqueue(first);
    if (m_applyWhenOpened) {
        queue->set_volume(m_mute ? 0.0f : GainLocked());
        m_applyWhenOpened = false;
    }
    m_queue = std::move(queue);
    m_queue->start();
    return 0;
}

int AppleAudioPlay::PlayPcm(const uint8_t* data, int length)
{
    if (Open() != 0)
        return -1;
    if (!data || length <= 0)
        return -1;
    std::lock_guard<std::mutex> lock(m_queueLock);
    if (!m_queue || m_free.empty())
        return 0; // dropped: the queue plays what it has
    vqplat::AudioBuffer* buffer = m_free.front();
    // Tested before the buffer is popped, so a chunk that is too long leaves the free list as it
    // was.
    if (static_cast<uint32_t>(length) > buffer->capacity)
        return -1;
    m_free.pop_front();
    std::memcpy(buffer->data, data, static_cast<size_t>(length));
    buffer->size = static_cast<uint32_t>(length);
    // A refused buffer will not come back through the callback, so it is returned here or the pool
    // would shrink for good.
    if (!m_queue->enqueue(buffer)) {
        buffer->size = buffer->capacity;
        m_free.push_back(buffer);
    }
    return 0;
}

void AppleAudioPlay::AppleCallbackFun(vqplat::AudioOutputQueue& queue, vqplat::AudioBuffer* buffer)
{
    std::lock_guard<std::mutex> lock(m_queueLock);
    // The buffer just handed back is not in m_free yet: with 20 buffers, 19 free ones mean that
    // nothing else is queued.
    if (m_free.size() == static_cast<size_t>(kAudioBufferCount - 1)) {
        // The last buffer in the queue: keep the queue running with silence.
        std::memset(buffer->data, 0, buffer->capacity);
        buffer->size = buffer->capacity;
        if (queue.enqueue(buffer))
            return;
    }
    m_free.push_back(buffer);
}

int AppleAudioPlay::SetVolume(int volume)
{
    std::lock_guard<std::mutex> lock(m_queueLock);
    m_volume = volume;
    if (!m_queue)
        m_applyWhenOpened = true;
    else if (!m_mute) // a muted stream stays silent when its volume changes
        m_queue->set_volume(GainLocked());
    return 0;
}

int AppleAudioPlay::GetVolume()
{
    std::lock_guard<std::mutex> lock(m_queueLock);
    return m_volume;
}

int AppleAudioPlay::SetMute(bool mute)
{
    std::lock_guard<std::mutex> lock(m_queueLock);
    m_mute = mute;
    if (!m_queue)
        m_applyWhenOpened = true;
    else
        m_queue->set_volume(mute ? 0.0f : GainLocked());
    return 0;
}

int AppleAudioPlay::GetMute()
{
    std::lock_guard<std::mutex> lock(m_queueLock);
    return m_mute ? 1 : 0;
}

int AppleAudioPlay::Close()
{
    std::unique_ptr<vqplat::AudioOutputQueue> queue;
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        queue = std::move(m_queue);
    }
    // Stopped without holding m_queueLock: the callback takes that lock, and a stop that waits for
    // a running callback would deadlock.
    if (queue)
        queue->stop(); // no callback after this
    std::lock_guard<std::mutex> lock(m_queueLock);
    // The pointers came from this queue's allocate_buffer, so they are dropped before the queue is
    // destroyed.
    m_free.clear();
    queue.reset();
    m_volume = kDefaultVolume;
    m_mute = false;
    m_applyWhenOpened = false;
    return 0;
}

bool AppleAudioPlay::IsOpen()
{
    std::lock_guard<std::mutex> lock(m_queueLock);
    return m_queue != nullptr;
}

size_t AppleAudioPlay::FreeBufferCount()
{
    std::lock_guard<std::mutex> lock(m_queueLock);
    return m_free.size();
}

bool AppleAudioPlay::OnNullDevice()
{
    std::lock_guard<std::mutex> lock(m_queueLock);
    return m_queue && m_queue->on_null_device();
}
