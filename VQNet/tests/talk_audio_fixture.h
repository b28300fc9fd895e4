// Sound for the talk tests and benchmarks: a 440 Hz sine that ffmpeg makes and encodes
// as A-law or µ-law, cut into 40 ms talk frames (40-byte frame header and payload), and
// the signal-to-noise ratio of what came back, decoded by ffmpeg, against ffmpeg's own
// 16-bit rendering of the same sine.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "media_fixture.h"

namespace vqnettest {

constexpr int kTalkRate = 8000;
constexpr std::size_t kTalkFrameBytes = 320; // 40 ms of 8-bit samples

inline std::vector<std::string> SineInput(double seconds)
{
    return {"-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=" + std::to_string(kTalkRate) + ":duration=" + std::to_string(seconds)};
}

inline std::string RunFfmpeg(const std::vector<std::string>& input, const std::vector<std::string>& output)
{
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-nostdin"};
    argv.insert(argv.end(), input.begin(), input.end());
    argv.insert(argv.end(), output.begin(), output.end());
    int status = -1;
    std::string out = vqtest::RunCapture(argv, &status);
    return status == 0 ? out : std::string();
}

// The sine encoded as "alaw" or "mulaw" (ffmpeg's raw format names), one byte a sample.
inline std::string EncodedSine(const std::string& codec, double seconds)
{
    return RunFfmpeg(SineInput(seconds), {"-ac", "1", "-f", codec, "-"});
}

// The sine as ffmpeg renders it in 16-bit samples: the reference.
inline std::vector<std::int16_t> ReferenceSine(double seconds)
{
    const std::string raw = RunFfmpeg(SineInput(seconds), {"-ac", "1", "-f", "s16le", "-"});
    std::vector<std::int16_t> out(raw.size() / 2);
    if (!out.empty())
        std::memcpy(out.data(), raw.data(), out.size() * 2);
    return out;
}

// `encoded` decoded by ffmpeg into 16-bit samples (through a file of `dir`).
inline std::vector<std::int16_t> DecodeSamples(const std::string& codec, const std::string& encoded,
                                               const std::string& path)
{
    {
        std::ofstream f(path, std::ios::binary);
        f.write(encoded.data(), static_cast<std::streamsize>(encoded.size()));
    }
    const std::string raw =
        RunFfmpeg({"-f", codec, "-ar", std::to_string(kTalkRate), "-ac", "1", "-i", path}, {"-f", "s16le", "-"});
    std::vector<std::int16_t> out(raw.size() / 2);
    if (!out.empty())
        std::memcpy(out.data(), raw.data(), out.size() * 2);
    return out;
}

// Signal-to-noise ratio in dB of `got` against `ref` over the reference's length; samples
// missing from `got` count as silence, samples beyond it as noise.
inline double SnrDb(const std::vector<std::int16_t>& ref, const std::vector<std::int16_t>& got)
{
    double signal = 0, noise = 0;
    const std::size_t n = std::max(ref.size(), got.size());
    for (std::size_t i = 0; i < n; ++i) {
        const double r = i < ref.size() ? ref[i] : 0.0;
        const double g = i < got.size() ? got[i] : 0.0;
        signal += r * r;
        noise += (r - g) * (r - g);
    }
    if (noise == 0)
        return 200.0;
    return 10.0 * std::log10(signal / noise);
}

// Talk frames of `encoded`: 40-byte header ("ZKFm", 'A', codec byte, frame number at 8,
// payload size at 12, time in microseconds at 16) and up to 320 payload bytes.
inline std::vector<std::vector<std::uint8_t>> TalkFrames(const std::string& encoded, std::uint8_t codec_byte)
{
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::size_t at = 0, n = 1; at < encoded.size(); at += kTalkFrameBytes, ++n) {
        const std::size_t len = std::min(kTalkFrameBytes, encoded.size() - at);
        std::vector<std::uint8_t> f(40 + len, 0);
        std::memcpy(f.data(), "ZKFm", 4);
        f[4] = 'A';
        f[5] = codec_byte;
        const std::uint32_t number = static_cast<std::uint32_t>(n);
        const std::uint32_t size = static_cast<std::uint32_t>(len);
        const std::uint64_t us = static_cast<std::uint64_t>(at) * 1000000 / kTalkRate;
        std::memcpy(f.data() + 8, &number, 4);
        std::memcpy(f.data() + 12, &size, 4);
        std::memcpy(f.data() + 16, &us, 8);
        std::memcpy(f.data() + 40, encoded.data() + at, len);
        frames.push_back(std::move(f));
    }
    return frames;
}

} // namespace vqnettest
