// The player's output: an audio queue of 20 buffers of 960 bytes that opens on the first
// played chunk. When only one buffer is left in the queue it is played again as silence,
// so that the queue keeps running between chunks; a chunk that finds no free buffer is
// dropped.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "audio/BaseAudio.h"
#include "platform/vq_audio.h"

class AppleAudioPlay final : public BaseAudio {
public:
    static constexpr int kDefaultVolume = 50;

    AppleAudioPlay();
    ~AppleAudioPlay() override;

    int PlayPcm(const uint8_t* data, int length) override;
    int SetVolume(int volume) override;
    int GetVolume() override;
    int SetMute(bool mute) override;
    int GetMute() override;
    int Open() override;
    int Close() override;

    // For observation: whether the queue is open, its free buffers, its device.
    bool IsOpen();
    size_t FreeBufferCount();
    bool OnNullDevice();

private:
    void AppleCallbackFun(vqplat::AudioOutputQueue& queue, vqplat::AudioBuffer* buffer);
    float GainLocked() const;

    std::unique_ptr<vqplat::AudioOutputQueue> m_queue;
    std::mutex m_queueLock;
    std::deque<vqplat::AudioBuffer*> m_free;
    int m_volume = kDefaultVolume;
    bool m_mute = false;
    bool m_applyWhenOpened = false;
};
