/*
 * Captures sound from a platform input queue and feeds it to the coding in BaseAudio. Open fills
 * the queue with buffers and starts it; each filled buffer goes through CaptureProcess and back to
 * the queue until Close stops it. m_queueLock guards only the queue pointer.
 */
#include "audio/AppleAudioRecord.h"

#include "audio/AudioDevices.h"

AppleAudioRecord::AppleAudioRecord() : BaseAudio(kRecorder) {}

AppleAudioRecord::~AppleAudioRecord()
{
    // The queue stops first because its callback runs on this object. The base destructor's own
    // StopWorker then finds nothing left to stop.
    Close();
    StopWorker();
}

int AppleAudioRecord::Open()
{
    std::lock_guard<std::mutex> lock(m_queueLock);
    if (m_queue)
        return 0;
    vqplat::AudioFormat format;
    format.sample_rate = m_encRate;
    format.channels = m_encChannels;
    std::unique_ptr<vqplat::AudioInputQueue> queue = vq::GetAudioDevices().CreateInput(
        format, [this](vqplat::AudioInputQueue& q, vqplat::AudioBuffer* b) { AppleCallbackFun(q, b); });
    if (!queue)
        return -1;
    for (int i = 0; i < kAudioBufferCount; ++i) {
        vqplat::AudioBuffer* buffer = queue->allocate_buffer(kPackBytes);
        if (buffer)
            queue->enqueue(buffer);
    }
    queue->start();
    m_queue = std::move(queue);
    return 0;
}

void AppleAudioRecord::AppleCallbackFun(vqplat::AudioInputQueue& queue, vqplat::AudioBuffer* buffer)
{
    CaptureProcess(buffer->data, buffer->size);
    queue.enqueue(buffer);
}

int AppleAudioRecord::Close()
{
    std::unique_ptr<vqplat::AudioInputQueue> queue;
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        // Moving the queue out lets stop() run without m_queueLock, and a second Close finds null
        // and does nothing.
        queue = std::move(m_queue);
    }
    if (queue)
        queue->stop();
    return 0;
}

bool AppleAudioRecord::IsOpen()
{
    std::lock_guard<std::mutex> lock(m_queueLock);
    return m_queue != nullptr;
}
