/*
 * Hands out the audio queues through a replaceable AudioDevices object. An atomic pointer holds
 * the replacement, and null selects the built-in default.
 */
#include "audio/AudioDevices.h"

#include <atomic>

namespace vq {

namespace {
AudioDevices g_defaultDevices;
std::atomic<AudioDevices*> g_devices{nullptr};
} // namespace

std::unique_ptr<vqplat::AudioOutputQueue> AudioDevices::CreateOutput(const vqplat::AudioFormat& format,
                                                                     vqplat::AudioOutputQueue::Callback callback)
{
    return vqplat::AudioOutputQueue::create(format, std::move(callback));
}

std::unique_ptr<vqplat::AudioInputQueue> AudioDevices::CreateInput(const vqplat::AudioFormat& format,
                                                                   vqplat::AudioInputQueue::Callback callback)
{
    return vqplat::AudioInputQueue::create(format, std::move(callback));
}

AudioDevices& GetAudioDevices()
{
    // The pointer is read once, so the test and the use see the same object even if
    // SetAudioDevices runs in between.
    AudioDevices* devices = g_devices.load();
    return devices ? *devices : g_defaultDevices;
}

void SetAudioDevices(AudioDevices* devices)
{
    g_devices.store(devices);
}

} // namespace vq
