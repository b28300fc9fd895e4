// Turns a media file made by the ffmpeg command line into frame records (40-byte
// VQFrameHead + payload), one per demuxed packet, at a chosen start time. H.264 and
// H.265 payloads come out as Annex B; AAC gets an ADTS header when it has none.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vq_frame.h"

namespace vqtest {

struct MediaFrame {
    std::vector<unsigned char> bytes; // 40 + FrameSize
    const VQFrameHead& head() const { return *reinterpret_cast<const VQFrameHead*>(bytes.data()); }
    VQFrameHead& head() { return *reinterpret_cast<VQFrameHead*>(bytes.data()); }
    const unsigned char* payload() const { return bytes.data() + VQ_FRAME_HEAD_SIZE; }
    int length() const { return static_cast<int>(bytes.size()); }
};

struct MediaFrameOptions {
    uint64_t startTimeUs = 1700000000000000ULL; // 2023-11-14 22:13:20 UTC
    uint8_t channel = 0;
    // When not 0, every sound frame's PackLen; otherwise the packet's own size.
    uint16_t packLen = 0;
};

// Fills `frames` in demux order. False (with a reason in `error`) when the file cannot
// be read or holds a codec the frame record cannot carry.
bool LoadMediaFrames(const std::string& path, std::vector<MediaFrame>& frames, std::string* error = nullptr,
                     const MediaFrameOptions& options = {});

// Every frame of a record file, read back with this system's record-file reader (chosen by
// the extension, as the player opens it); empty, with a reason in `error`, when it cannot
// be opened.
std::vector<MediaFrame> ReadRecording(const std::string& path, std::string* error = nullptr);

// Builds one frame record by hand, for tests that need exact bytes.
MediaFrame MakeFrame(char type, uint8_t codec, uint64_t timeUs, const std::vector<unsigned char>& payload);

} // namespace vqtest
