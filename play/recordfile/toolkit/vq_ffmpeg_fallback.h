// The one fallback reader for files other programs made: packets of the FFmpeg input
// become frame records with built headers, in the same way for every container. What a
// container makes different (which packet counts as a key packet, whether frames start at
// the first key frame, how it seeks and what its time range is) is given by its rules.
//
// Video frames carry their presentation times, in decoding order (the decoder puts the
// pictures in order); a file whose composition offsets cannot be trusted plays by its
// decoding times. H.264 and H.265 come out in start-code form; length-prefixed units (always in
// MP4, in any container whose decoder configuration is "avcC"/"hvcC") are rewritten, and
// a key frame without its parameter sets gets those of the configuration in front. A
// packet that ends with one of this system's own frame headers keeps that header.
// Sound: AAC behind an ADTS header (unless the packet has one), the other codecs behind
// the 4-byte pack head.
#pragma once

#include <cstdint>
#include <vector>

#include "toolkit/vq_ffmpeg_input.h"

struct AVPacket;

namespace vq {

struct FallbackRules {
    const char* tag;             // the container in the log lines
    bool keyFlagExact;           // a key packet carries the key flag and no other flag
    bool startAtKeyFrame;        // nothing is handed out before the first video key frame
    bool lengthPrefixedVideo;    // H.264/H.265 packets are length-prefixed whatever the configuration says
    bool seekSetsVideoFrameCount; // after a seek the video frame count is the seek target in stream ticks
};

class FfmpegFallbackReader {
public:
    explicit FfmpegFallbackReader(const FallbackRules& rules) : m_rules(rules), m_input(rules.tag) {}
    FfmpegFallbackReader(const FfmpegFallbackReader&) = delete;
    FfmpegFallbackReader& operator=(const FfmpegFallbackReader&) = delete;

    // False when the reader was opened before (it opens once in its owner's life), the
    // input cannot be demuxed, has no video stream a frame record can carry, or is an MP4
    // whose sample tables FFmpeg could not index.
    bool Open(const char* path);
    void Close();
    bool IsOpen() const { return m_input.IsOpen(); }

    // The next frame (header and payload) into `frame`. False at the end of the input,
    // and for a packet that cannot become a frame (too large for a frame buffer, broken
    // unit lengths, sound a pack or ADTS header cannot carry); that packet is consumed.
    bool Next(std::vector<uint8_t>& frame);

    // Positions at the last video key frame at or before `timeUs`.
    bool SeekByTime(unsigned long long timeUs);

    // The container's duration in microseconds and the video stream's in milliseconds,
    // 0 when unknown.
    uint64_t ContainerDurationUs() const { return m_containerUs; }
    uint64_t VideoDurationMs() const { return m_videoMs; }

private:
    bool BuildVideo(const AVPacket* pkt, bool key, uint64_t timeUs, std::vector<uint8_t>& frame);
    bool BuildSound(const AVPacket* pkt, uint64_t timeUs, std::vector<uint8_t>& frame);
    // The packet's presentation time in microseconds (its decoding time once the file's
    // composition offsets proved untrustworthy).
    uint64_t PacketTime(const AVPacket* pkt);

    FallbackRules m_rules;
    FfmpegInput m_input;
    bool m_lengthPrefixed = false;
    std::vector<uint8_t> m_paramSets; // start-code form, for key frames without them
    uint64_t m_containerUs = 0;
    uint64_t m_videoMs = 0;
    uint8_t m_frameRate = 0; // of the built video headers
    uint32_t m_videoCount = 0;
    uint32_t m_audioCount = 0;
    bool m_keySeen = false;
    uint64_t m_lastTime = 0;
    bool m_decodeOrder = false;
};

} // namespace vq
