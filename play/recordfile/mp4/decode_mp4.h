// FFmpeg-based reader for MP4 files this system did not write: packets become frame
// records (H.264/H.265 in start-code form, AAC behind an ADTS header, PCM, G.711 and
// G.726 behind a pack head) with microsecond times. Opened once in the life of its owner.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/vq_ffmpeg_input.h"
#include "vq_frame.h"

class decode_mp4 {
public:
    decode_mp4() = default;
    ~decode_mp4();
    decode_mp4(const decode_mp4&) = delete;
    decode_mp4& operator=(const decode_mp4&) = delete;

    bool open(const std::string& path);
    // One frame (header and payload), or null at the end or on failure.
    std::shared_ptr<std::vector<uint8_t>> read();
    bool seek(unsigned long long seconds);
    // 0, or -1 when the range is empty.
    int time_range(unsigned long long& first, unsigned long long& last);
    void close();

private:
    vq::FfmpegInput m_input{"VQ_MP4"};
    unsigned long long m_durationMs = 0;
    uint32_t m_videoFrames = 0;
    uint32_t m_audioFrames = 0;
    uint32_t m_keyFrames = 0;
    char m_type = 0;
    uint32_t m_size = 0;
    uint64_t m_time = 0;
    VQFrameHead m_videoHead{};
    VQFrameHead m_audioHead{};
    std::vector<uint8_t> m_paramSets; // start-code form, for key frames without them
};
