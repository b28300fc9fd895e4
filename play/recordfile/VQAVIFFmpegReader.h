// Reads AVI files made by other programs (no frame headers behind their chunks) through
// FFmpeg's demuxer and turns their packets into frame records with synthesised headers.
// Frames start at the first key frame; times are the packets' own, in microseconds.
#pragma once

#include <cstdint>
#include <vector>

#include "toolkit/vq_ffmpeg_input.h"

struct AVPacket;

class CVQAVIFFmpegReader {
public:
    CVQAVIFFmpegReader() = default;
    ~CVQAVIFFmpegReader();
    CVQAVIFFmpegReader(const CVQAVIFFmpegReader&) = delete;
    CVQAVIFFmpegReader& operator=(const CVQAVIFFmpegReader&) = delete;

    // 0, or -1 when the file cannot be demuxed, carries no video we can hand out, or the
    // reader was opened before (a reader opens once in its life).
    int Open(const char* path);
    int Close();
    // The next frame into `frame` (capacity `size`); size becomes 40 + FrameSize. -1 at
    // the end of the input and for a frame larger than the buffer (which is consumed).
    int NextFrame(unsigned char* frame, int& size);
    // Positions at the last video key frame at or before `timeUs`.
    int SeekByTime(unsigned long long timeUs);
    // begin 0, end the container's duration (microseconds).
    void GetTimeRange(unsigned long long& begin, unsigned long long& end) const;

    bool IsOpen() const { return m_input.IsOpen(); }

private:
    bool BuildVideo(const AVPacket* pkt, uint64_t timeUs);
    bool BuildAudio(const AVPacket* pkt, uint64_t timeUs);
    uint64_t PacketTime(const AVPacket* pkt) const;

    vq::FfmpegInput m_input{"VQ_AVI"};
    int64_t m_durationUs = 0;
    uint32_t m_videoCount = 0;
    uint32_t m_audioCount = 0;
    bool m_keySeen = false;
    uint64_t m_lastTime = 0;
    std::vector<unsigned char> m_frame; // the frame being handed out
};
