// Helpers of the sound tests: memory audio devices in place of the sound card, a clock
// that runs faster than real time for them, ffmpeg as the outside decoder, and signal
// measures.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/AudioDevices.h"
#include "media_fixture.h"
#include "platform/vq_audio.h"
#include "platform/vq_clock.h"

namespace audiotest {

// Steady time sped up by `factor`: a memory device paced by it plays a second of sound
// in 1/factor of a second.
class FastClock final : public vqplat::Clock {
public:
    explicit FastClock(int factor) : m_factor(factor), m_base(m_real.now_ns()) {}
    int64_t now_ns() const override { return m_base + (m_real.now_ns() - m_base) * m_factor; }
    bool sleep_until(int64_t deadline_ns, vqplat::SleepToken& token) override
    {
        return m_real.sleep_until(m_base + (deadline_ns - m_base) / m_factor, token);
    }

private:
    vqplat::SteadyClock m_real;
    int m_factor;
    int64_t m_base;
};

// Output queues write into memory (one recording per queue opened); input queues read
// the given samples, then silence. Both paced by `clock`.
class MemoryDevices final : public vq::AudioDevices {
public:
    explicit MemoryDevices(vqplat::Clock& clock) : m_clock(clock) { vq::SetAudioDevices(this); }
    ~MemoryDevices() override { vq::SetAudioDevices(nullptr); }

    void SetCaptureSamples(std::vector<int16_t> samples)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_capture = std::move(samples);
    }
    void FailInput(bool fail) { m_failInput = fail; }

    std::unique_ptr<vqplat::AudioOutputQueue> CreateOutput(const vqplat::AudioFormat& format,
                                                           vqplat::AudioOutputQueue::Callback callback) override
    {
        auto recording = std::make_shared<vqplat::PcmRecording>();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_recordings.push_back(recording);
        }
        return vqplat::AudioOutputQueue::create_with_sink(format, std::move(callback),
                                                          vqplat::make_memory_sink(recording, &m_clock), m_clock);
    }
    std::unique_ptr<vqplat::AudioInputQueue> CreateInput(const vqplat::AudioFormat& format,
                                                         vqplat::AudioInputQueue::Callback callback) override
    {
        if (m_failInput)
            return nullptr;
        std::vector<int16_t> samples;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            samples = m_capture;
            ++m_inputs;
        }
        return vqplat::AudioInputQueue::create_with_source(format, std::move(callback),
                                                           vqplat::make_memory_source(std::move(samples), &m_clock),
                                                           m_clock);
    }

    size_t OutputsOpened()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_recordings.size();
    }
    int InputsOpened()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_inputs;
    }
    // Everything played into the last output queue opened (empty when none).
    std::vector<int16_t> Played()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_recordings.empty() ? std::vector<int16_t>{} : m_recordings.back()->copy();
    }

private:
    vqplat::Clock& m_clock;
    std::mutex m_mutex;
    std::vector<std::shared_ptr<vqplat::PcmRecording>> m_recordings;
    std::vector<int16_t> m_capture;
    bool m_failInput = false;
    int m_inputs = 0;
};

// The platform layer's own queues on a sound device that does not exist, paced by
// `clock`: what the player meets on a machine without sound.
class MissingDevice final : public vq::AudioDevices {
public:
    explicit MissingDevice(vqplat::Clock& clock) : m_clock(clock) { vq::SetAudioDevices(this); }
    ~MissingDevice() override { vq::SetAudioDevices(nullptr); }
    std::unique_ptr<vqplat::AudioOutputQueue> CreateOutput(const vqplat::AudioFormat& format,
                                                           vqplat::AudioOutputQueue::Callback callback) override
    {
        vqplat::AudioQueueOptions options;
        options.device = "vq_no_such_sound_device";
        options.clock = &m_clock;
        return vqplat::AudioOutputQueue::create(format, std::move(callback), options);
    }

private:
    vqplat::Clock& m_clock;
};

// The played samples without the queue's silence: chunks of `chunk` samples that are all
// zero are left out.
inline std::vector<int16_t> WithoutSilentChunks(const std::vector<int16_t>& played, size_t chunk = 480)
{
    std::vector<int16_t> out;
    for (size_t i = 0; i + chunk <= played.size(); i += chunk) {
        bool silent = true;
        for (size_t j = i; j < i + chunk && silent; ++j)
            silent = played[j] == 0;
        if (!silent)
            out.insert(out.end(), played.begin() + static_cast<long>(i), played.begin() + static_cast<long>(i + chunk));
    }
    return out;
}

inline bool WriteFile(const std::string& path, const void* data, size_t size)
{
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(out);
}

// ffmpeg's decode of a raw file of the given input format arguments to s16le mono 8 kHz.
inline std::vector<int16_t> FfmpegDecode(const std::string& path, const std::vector<std::string>& inputArgs)
{
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin"};
    argv.insert(argv.end(), inputArgs.begin(), inputArgs.end());
    for (const char* a : {"-i", path.c_str(), "-f", "s16le", "-ac", "1", "-"})
        argv.push_back(a);
    int status = -1;
    const std::string out = vqtest::RunCapture(argv, &status);
    if (status != 0)
        return {};
    std::vector<int16_t> samples(out.size() / 2);
    std::memcpy(samples.data(), out.data(), samples.size() * 2);
    return samples;
}

// Signal-to-noise ratio of `test` against `reference` over their common length, in dB.
inline double SnrDb(const std::vector<int16_t>& reference, const std::vector<int16_t>& test)
{
    const size_t n = std::min(reference.size(), test.size());
    double signal = 0, noise = 0;
    for (size_t i = 0; i < n; ++i) {
        signal += double(reference[i]) * reference[i];
        const double d = double(reference[i]) - test[i];
        noise += d * d;
    }
    if (noise == 0)
        return 200.0;
    return 10.0 * std::log10(signal / noise);
}

// Normalised correlation of two signals over their common length (1: the same shape).
inline double Correlation(const std::vector<int16_t>& a, const std::vector<int16_t>& b)
{
    const size_t n = std::min(a.size(), b.size());
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < n; ++i) {
        ab += double(a[i]) * b[i];
        aa += double(a[i]) * a[i];
        bb += double(b[i]) * b[i];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

inline std::vector<int16_t> Sine(size_t count, double amplitude, double frequency = 440.0, int rate = 8000)
{
    std::vector<int16_t> s(count);
    for (size_t i = 0; i < count; ++i)
        s[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * M_PI * frequency * double(i) / rate)));
    return s;
}

// Polls `done` every millisecond for at most `ms` milliseconds.
template <class F>
bool WaitFor(F done, int ms = 10000)
{
    for (int i = 0; i < ms; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

} // namespace audiotest
