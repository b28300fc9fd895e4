// The MP4 container's configuration of the fallback reader, for MP4 files this system
// did not write: H.264/H.265 samples are always length-prefixed, any packet with the key
// flag is a key frame, every frame is handed out from the first packet on, a seek lands on
// the last key frame at or before the time to the microsecond, and the time range is the
// video stream's duration in milliseconds.
// Opened once in the life of its owner.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/vq_ffmpeg_fallback.h"

class decode_mp4 {
public:
    bool open(const std::string& path) { return m_reader.Open(path.c_str()); }
    // One frame (header and payload), or null at the end or on failure.
    std::shared_ptr<std::vector<uint8_t>> read();
    // Positions at the last video key frame at or before `time_us` (microseconds).
    bool seek(unsigned long long time_us);
    // 0, or -1 when the range is empty.
    int time_range(unsigned long long& first, unsigned long long& last);
    void close() { m_reader.Close(); }

private:
    static constexpr vq::FallbackRules kRules{"VQ_MP4", /*keyFlagExact*/ false, /*startAtKeyFrame*/ false,
                                              /*lengthPrefixedVideo*/ true, /*seekSetsVideoFrameCount*/ false};
    vq::FfmpegFallbackReader m_reader{kRules};
};
