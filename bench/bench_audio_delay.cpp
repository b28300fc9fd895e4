// Delay from the first sound frame handed in to its first sample reaching the sink.
//  - ours: A-law frames of 40 ms (320 bytes) go through the audio part of a play
//    instance into an output queue whose sink (paced by the real clock) notes when the
//    first non-silent sample arrives. Frames arrive as a device sends them (one per 40
//    ms) and, second, all at once (as from a full cushion).
//  - reference: the ffmpeg command line decoding the same frames from a pipe to a pipe
//    (`-f alaw ... -f s16le`), fed at the same pace; its first non-silent output sample.
// The delay is dominated by the 1920 bytes (120 ms) buffered before playing starts and by
// the queue's leading buffer of silence (60 ms). Prints medians in milliseconds and the
// ratios ours / reference.
// Usage: bench_audio_delay [rounds]   (default 5)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>
#include <sys/wait.h>
#include <vector>

#include "audio/AudioDevices.h"
#include "audio/AudioRenderWrapper.h"
#include "platform/vq_audio.h"
#include "vq_frame.h"

namespace {

using Steady = std::chrono::steady_clock;
constexpr int kFrameBytes = 320;
constexpr int kFrames = 12;
constexpr auto kFrameInterval = std::chrono::milliseconds(40);

double Ms(Steady::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// A-law bytes of a 440 Hz tone (no sample decodes to 0).
std::vector<uint8_t> AlawTone()
{
    std::vector<uint8_t> bytes(static_cast<size_t>(kFrameBytes) * kFrames);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(0xE5 ^ (i % 8));
    return bytes;
}

std::vector<uint8_t> Frame(const std::vector<uint8_t>& tone, int index)
{
    std::vector<uint8_t> f(VQ_FRAME_HEAD_SIZE + kFrameBytes, 0);
    VQFrameHead head;
    std::memset(&head, 0, sizeof head);
    std::memcpy(head.Magic, VQ_FRAME_MAGIC_PLAIN, 4);
    head.FrameType = VQ_FRAME_A;
    head.Codec = VQ_ACODEC_ALAW;
    head.FrameNo = static_cast<uint32_t>(index + 1);
    head.FrameSize = kFrameBytes;
    head.AudioHead.SampleRate = 8000;
    head.AudioHead.Channels = 1;
    head.AudioHead.BitsPerSample = 16;
    head.AudioHead.PackLen = kFrameBytes;
    std::memcpy(f.data(), &head, sizeof head);
    std::memcpy(f.data() + VQ_FRAME_HEAD_SIZE, tone.data() + static_cast<size_t>(index) * kFrameBytes, kFrameBytes);
    return f;
}

// A sink paced by the real clock that notes the arrival of the first non-silent sample.
class TimingSink final : public vqplat::PcmSink {
public:
    explicit TimingSink(std::atomic<int64_t>* firstSound)
        : m_paced(vqplat::make_memory_sink(nullptr, &vqplat::default_clock())), m_firstSound(firstSound)
    {
    }
    bool open(const vqplat::AudioFormat& format) override { return m_paced->open(format); }
    bool write(const int16_t* samples, size_t frames, vqplat::SleepToken& stop) override
    {
        if (m_firstSound->load() == 0) {
            for (size_t i = 0; i < frames; ++i) {
                if (samples[i] != 0) {
                    m_firstSound->store(Steady::now().time_since_epoch().count());
                    break;
                }
            }
        }
        return m_paced->write(samples, frames, stop);
    }
    void drop() override { m_paced->drop(); }
    void close() override { m_paced->close(); }

private:
    std::unique_ptr<vqplat::PcmSink> m_paced;
    std::atomic<int64_t>* m_firstSound;
};

class TimingDevices final : public vq::AudioDevices {
public:
    std::atomic<int64_t> firstSound{0};
    std::unique_ptr<vqplat::AudioOutputQueue> CreateOutput(const vqplat::AudioFormat& format,
                                                           vqplat::AudioOutputQueue::Callback callback) override
    {
        return vqplat::AudioOutputQueue::create_with_sink(format, std::move(callback),
                                                          std::make_unique<TimingSink>(&firstSound));
    }
};

double OursOnce(bool paced)
{
    TimingDevices devices;
    vq::SetAudioDevices(&devices);
    const std::vector<uint8_t> tone = AlawTone();
    AudioRenderWrapper audio;
    const Steady::time_point start = Steady::now();
    for (int i = 0; i < kFrames; ++i) {
        if (paced)
            std::this_thread::sleep_until(start + i * kFrameInterval);
        const std::vector<uint8_t> f = Frame(tone, i);
        audio.Update(reinterpret_cast<const __VQ_FRAME_S__*>(f.data()));
    }
    for (int i = 0; i < 2000 && devices.firstSound == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int64_t first = devices.firstSound.load();
    audio.Close();
    vq::SetAudioDevices(nullptr);
    return first ? Ms(Steady::time_point(Steady::duration(first)) - start) : -1.0;
}

double FfmpegOnce(bool paced)
{
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0)
        return -1.0;
    const pid_t pid = fork();
    if (pid < 0)
        return -1.0;
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        close(in[0]), close(in[1]), close(out[0]), close(out[1]);
        execlp("ffmpeg", "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostats", "-probesize", "32",
               "-fflags", "nobuffer", "-f", "alaw", "-ar", "8000", "-ac", "1", "-i", "pipe:0", "-f", "s16le",
               "-flush_packets", "1", "pipe:1", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    const std::vector<uint8_t> tone = AlawTone();
    const Steady::time_point start = Steady::now();
    std::thread writer([&] {
        for (int i = 0; i < kFrames; ++i) {
            if (paced)
                std::this_thread::sleep_until(start + i * kFrameInterval);
            if (write(in[1], tone.data() + static_cast<size_t>(i) * kFrameBytes, kFrameBytes) != kFrameBytes)
                break;
        }
        close(in[1]);
    });
    double delay = -1.0;
    int16_t samples[4096];
    ssize_t n;
    while (delay < 0 && (n = read(out[0], samples, sizeof samples)) > 0) {
        for (ssize_t i = 0; i < n / 2; ++i) {
            if (samples[i] != 0) {
                delay = Ms(Steady::now() - start);
                break;
            }
        }
    }
    writer.join();
    char drain[4096];
    while (read(out[0], drain, sizeof drain) > 0) {
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return delay;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1.0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    for (bool paced : {true, false}) {
        std::vector<double> ours, reference;
        for (int r = 0; r < rounds; ++r) {
            ours.push_back(OursOnce(paced));
            reference.push_back(FfmpegOnce(paced));
        }
        const double o = Median(ours), f = Median(reference);
        std::printf("%-28s ours %7.1f ms   ffmpeg %7.1f ms   ratio %.2f\n",
                    paced ? "frames every 40 ms:" : "frames all at once:", o, f, f > 0 ? o / f : 0.0);
    }
    return 0;
}
