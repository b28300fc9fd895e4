// FFmpeg-based reader for MP4 files this system did not write: packets become frame
// records (H.264/H.265 in start-code form, AAC behind an ADTS header, G.711 behind a
// pack head) with microsecond times. Opened once in the life of its owner.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vq_frame.h"

struct AVFormatContext;
struct AVPacket;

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
    bool m_opened = false;
    std::string m_path;
    AVFormatContext* m_fmt = nullptr;
    AVPacket* m_pkt = nullptr;
    int m_videoIndex = -1;
    int m_audioIndex = -1;
    uint8_t m_audioCodec = 0;
    int m_channels = 0;
    int m_sampleRate = 0;
    uint8_t m_videoCodec = 0;
    int m_width = 0;
    int m_height = 0;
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
