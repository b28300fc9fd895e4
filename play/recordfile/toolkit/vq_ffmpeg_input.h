// The FFmpeg side of the fallback readers for files other programs made: opens the input
// once, picks the first video and the first sound stream whose codec a frame record can
// carry (one table for every container), and hands out packets. What a container makes
// of the packets (times, frame records, parameter sets) stays with the container.
#pragma once

#include <cstdint>
#include <string>

struct AVFormatContext;
struct AVPacket;
struct AVStream;

namespace vq {

// The streams chosen, with the frame-record codec numbers of their codecs.
struct FfmpegStreams {
    int video = -1;
    int audio = -1;
    uint8_t videoCodec = 0;
    uint8_t audioCodec = 0;
    int width = 0;
    int height = 0;
    int channels = 0;
    int sampleRate = 0;
    int aacProfile = 1; // the stream's AAC profile, 1 (low complexity) when unknown
};

class FfmpegInput {
public:
    // `tag` names the container in the log lines.
    explicit FfmpegInput(const char* tag) : m_tag(tag) {}
    ~FfmpegInput();
    FfmpegInput(const FfmpegInput&) = delete;
    FfmpegInput& operator=(const FfmpegInput&) = delete;

    // False when the input was opened before (it opens once in its owner's life), cannot
    // be demuxed, or has no video stream a frame record can carry.
    bool Open(const char* path);
    void Close();
    bool IsOpen() const { return m_fmt != nullptr; }

    const FfmpegStreams& Streams() const { return m_streams; }
    AVFormatContext* Format() const { return m_fmt; }
    AVStream* VideoStream() const;

    // The next packet of any stream (unreferenced by the caller), or null at the end.
    AVPacket* ReadPacket();

private:
    const char* m_tag;
    bool m_opened = false;
    AVFormatContext* m_fmt = nullptr;
    AVPacket* m_pkt = nullptr;
    FfmpegStreams m_streams;
};

} // namespace vq
