// ALSA playback and capture devices.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/vq_audio.h"

namespace vqplat {

namespace {

constexpr unsigned kLatencyUs = 100000;
// Writes and reads go in pieces of at most this long, so that a stop is seen quickly.
constexpr int kPiecesPerSecond = 50;

bool configure(snd_pcm_t* pcm, const AudioFormat& format)
{
    const int err = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED,
                                       static_cast<unsigned>(format.channels),
                                       static_cast<unsigned>(format.sample_rate), 1, kLatencyUs);
    if (err < 0)
        std::printf("[vqplat] ALSA set-up failed: %s\n", snd_strerror(err));
    return err >= 0;
}

// After a drop the device waits in the set-up state until prepared again.
void prepare_if_needed(snd_pcm_t* pcm)
{
    const snd_pcm_state_t state = snd_pcm_state(pcm);
    if (state == SND_PCM_STATE_SETUP || state == SND_PCM_STATE_XRUN)
        snd_pcm_prepare(pcm);
}

// One open ALSA device of either direction: what playback and capture share.
class AlsaPcm {
public:
    AlsaPcm(std::string device, snd_pcm_stream_t stream) : m_device(std::move(device)), m_stream(stream) {}
    ~AlsaPcm() { close(); }

    bool open(const AudioFormat& format)
    {
        close();
        if (snd_pcm_open(&m_pcm, m_device.c_str(), m_stream, 0) < 0) {
            m_pcm = nullptr;
            return false;
        }
        if (!configure(m_pcm, format)) {
            close();
            return false;
        }
        m_format = format;
        return true;
    }

    // Moves `frames` frames in pieces with `io` (snd_pcm_writei or snd_pcm_readi), recovering
    // from underruns and overruns. False when the device fails; a stop ends the loop early
    // and gives `on_stop`.
    template <class Io>
    bool transfer(Io io, size_t frames, SleepToken& stop, bool on_stop, const char* what)
    {
        if (!m_pcm)
            return false;
        prepare_if_needed(m_pcm);
        const size_t piece = std::max(1, m_format.sample_rate / kPiecesPerSecond);
        size_t done = 0;
        while (done < frames) {
            if (stop.cancelled())
                return on_stop;
            const size_t want = std::min(piece, frames - done);
            const snd_pcm_sframes_t n = io(m_pcm, done * static_cast<size_t>(m_format.channels), want);
            if (n < 0) {
                // Underrun, overrun or suspend: recover and go on; anything else ends the device.
                if (snd_pcm_recover(m_pcm, static_cast<int>(n), 1) < 0) {
                    std::printf("[vqplat] ALSA %s failed: %s\n", what, snd_strerror(static_cast<int>(n)));
                    return false;
                }
                continue;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    void drop()
    {
        if (m_pcm)
            snd_pcm_drop(m_pcm);
    }

    void close()
    {
        if (m_pcm)
            snd_pcm_close(m_pcm);
        m_pcm = nullptr;
    }

private:
    std::string m_device;
    snd_pcm_stream_t m_stream;
    snd_pcm_t* m_pcm = nullptr;
    AudioFormat m_format;
};

class AlsaSink final : public PcmSink {
public:
    explicit AlsaSink(std::string device) : m_pcm(std::move(device), SND_PCM_STREAM_PLAYBACK) {}

    bool open(const AudioFormat& format) override { return m_pcm.open(format); }

    bool write(const int16_t* samples, size_t frames, SleepToken& stop) override
    {
        auto io = [samples](snd_pcm_t* pcm, size_t offset, size_t count) {
            return snd_pcm_writei(pcm, samples + offset, count);
        };
        return m_pcm.transfer(io, frames, stop, true, "write");
    }

    void drop() override { m_pcm.drop(); }
    void close() override { m_pcm.close(); }

private:
    AlsaPcm m_pcm;
};

class AlsaSource final : public PcmSource {
public:
    explicit AlsaSource(std::string device) : m_pcm(std::move(device), SND_PCM_STREAM_CAPTURE) {}

    bool open(const AudioFormat& format) override { return m_pcm.open(format); }

    bool read(int16_t* samples, size_t frames, SleepToken& stop) override
    {
        auto io = [samples](snd_pcm_t* pcm, size_t offset, size_t count) {
            return snd_pcm_readi(pcm, samples + offset, count);
        };
        return m_pcm.transfer(io, frames, stop, false, "read");
    }

    void drop() override { m_pcm.drop(); }
    void close() override { m_pcm.close(); }

private:
    AlsaPcm m_pcm;
};

} // namespace

std::string alsa_device_name()
{
    const char* name = std::getenv("VQPLAY_ALSA_DEVICE");
    return name && *name ? name : "default";
}

std::unique_ptr<PcmSink> make_alsa_sink(const std::string& device)
{
    return std::make_unique<AlsaSink>(device);
}

std::unique_ptr<PcmSource> make_alsa_source(const std::string& device)
{
    return std::make_unique<AlsaSource>(device);
}

} // namespace vqplat
