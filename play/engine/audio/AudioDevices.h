// Where the sound objects get their audio queues. By default the output and input
// queues of the platform layer on the configured ALSA device (the clock-paced null device
// when it does not open); tests put memory devices in its place.
#pragma once

#include <memory>

#include "platform/vq_audio.h"

namespace vq {

class AudioDevices {
public:
    virtual ~AudioDevices() = default;
    // Null when the queue cannot be created.
    virtual std::unique_ptr<vqplat::AudioOutputQueue> CreateOutput(const vqplat::AudioFormat& format,
                                                                   vqplat::AudioOutputQueue::Callback callback);
    virtual std::unique_ptr<vqplat::AudioInputQueue> CreateInput(const vqplat::AudioFormat& format,
                                                                 vqplat::AudioInputQueue::Callback callback);
};

// The devices in use; the default ones unless SetAudioDevices put others in place.
AudioDevices& GetAudioDevices();
// Null restores the default devices. The caller keeps ownership and keeps `devices` alive
// while sound objects may open queues.
void SetAudioDevices(AudioDevices* devices);

} // namespace vq
