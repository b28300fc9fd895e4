// Devices without hardware: the null sink and source, and the memory ones used by tests.
// Their pace comes from the clock: a stretch of frames takes as long as it would play.
#include <algorithm>
#include <cstring>

#include "platform/vq_audio.h"

namespace vqplat {

namespace {

// The play (or capture) position of a device that runs only while it is fed.
class Timeline {
public:
    void reset(int sample_rate) { m_rate = sample_rate, m_running = false; }

    // Accounts for `frames` more and returns the time at which they are done. After a gap
    // (the time already past the end) a new stretch starts from now.
    int64_t advance(int64_t now_ns, size_t frames)
    {
        if (!m_running || now_ns > end_ns()) {
            m_start_ns = now_ns;
            m_frames = 0;
            m_running = true;
        }
        m_frames += frames;
        return end_ns();
    }
    void stop() { m_running = false; }

private:
    int64_t end_ns() const
    {
        // Whole seconds and the rest apart, so that no product overflows.
        const uint64_t rate = static_cast<uint64_t>(m_rate);
        return m_start_ns + static_cast<int64_t>(m_frames / rate) * 1000000000LL +
               static_cast<int64_t>((m_frames % rate) * 1000000000ULL / rate);
    }

    int m_rate = 8000;
    bool m_running = false;
    int64_t m_start_ns = 0;
    uint64_t m_frames = 0;
};

class PacedSink final : public PcmSink {
public:
    PacedSink(Clock* clock, std::shared_ptr<PcmRecording> recording)
        : m_clock(clock), m_recording(std::move(recording))
    {
    }
    bool open(const AudioFormat& format) override
    {
        m_format = format;
        m_timeline.reset(format.sample_rate);
        if (m_recording) {
            std::lock_guard<std::mutex> lock(m_recording->mutex);
            m_recording->format = format;
            ++m_recording->opens;
        }
        return true;
    }
    bool write(const int16_t* samples, size_t frames, SleepToken& stop) override
    {
        if (m_recording) {
            std::lock_guard<std::mutex> lock(m_recording->mutex);
            m_recording->samples.insert(m_recording->samples.end(), samples,
                                        samples + frames * static_cast<size_t>(m_format.channels));
        }
        if (!m_clock)
            return true;
        const int64_t done = m_timeline.advance(m_clock->now_ns(), frames);
        m_clock->sleep_until(done, stop);
        return true;
    }
    void drop() override
    {
        m_timeline.stop();
        if (m_recording) {
            std::lock_guard<std::mutex> lock(m_recording->mutex);
            ++m_recording->drops;
        }
    }
    void close() override {}
    bool is_null() const override { return !m_recording; }

private:
    Clock* m_clock;
    std::shared_ptr<PcmRecording> m_recording;
    AudioFormat m_format;
    Timeline m_timeline;
};

class PacedSource final : public PcmSource {
public:
    PacedSource(Clock* clock, std::vector<int16_t> samples, bool is_null)
        : m_clock(clock), m_samples(std::move(samples)), m_is_null(is_null)
    {
    }
    bool open(const AudioFormat& format) override
    {
        m_format = format;
        m_timeline.reset(format.sample_rate);
        return true;
    }
    bool read(int16_t* out, size_t frames, SleepToken& stop) override
    {
        if (m_clock) {
            const int64_t done = m_timeline.advance(m_clock->now_ns(), frames);
            if (!m_clock->sleep_until(done, stop))
                return false;
        }
        const size_t count = frames * static_cast<size_t>(m_format.channels);
        const size_t left = m_samples.size() - std::min(m_position, m_samples.size());
        const size_t take = std::min(count, left);
        if (take)
            std::memcpy(out, m_samples.data() + m_position, take * 2);
        std::fill(out + take, out + count, int16_t{0});
        m_position += take;
        return true;
    }
    void drop() override { m_timeline.stop(); }
    void close() override {}
    bool is_null() const override { return m_is_null; }

private:
    Clock* m_clock;
    std::vector<int16_t> m_samples;
    size_t m_position = 0;
    bool m_is_null;
    AudioFormat m_format;
    Timeline m_timeline;
};

} // namespace

std::unique_ptr<PcmSink> make_null_sink(Clock& clock)
{
    return std::make_unique<PacedSink>(&clock, nullptr);
}

std::unique_ptr<PcmSource> make_null_source(Clock& clock)
{
    return std::make_unique<PacedSource>(&clock, std::vector<int16_t>{}, true);
}

std::unique_ptr<PcmSink> make_memory_sink(std::shared_ptr<PcmRecording> recording, Clock* pace)
{
    if (!recording)
        recording = std::make_shared<PcmRecording>();
    return std::make_unique<PacedSink>(pace, std::move(recording));
}

std::unique_ptr<PcmSource> make_memory_source(std::vector<int16_t> samples, Clock* pace)
{
    return std::make_unique<PacedSource>(pace, std::move(samples), false);
}

} // namespace vqplat
