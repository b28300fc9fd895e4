// The recorder's input: an audio queue of 20 buffers of 960 bytes whose filled buffers
// are measured and coded, then handed back to the queue.
#pragma once

#include <memory>
#include <mutex>

#include "audio/BaseAudio.h"
#include "platform/vq_audio.h"

class AppleAudioRecord final : public BaseAudio {
public:
    AppleAudioRecord();
    ~AppleAudioRecord() override;

    int Open() override;
    int Close() override;

    bool IsOpen();

private:
    void AppleCallbackFun(vqplat::AudioInputQueue& queue, vqplat::AudioBuffer* buffer);

    std::unique_ptr<vqplat::AudioInputQueue> m_queue;
    std::mutex m_queueLock;
};
