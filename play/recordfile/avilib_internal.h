// The handle behind avilib.h and the helpers its writer, reader and repair share.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "avilib.h"
#include "toolkit/vq_byte_order.h"
#include "toolkit/vq_file_access.h"

namespace avi_detail {

// One entry of "idx1": tag, flags, absolute offset of the chunk's tag, data length.
struct IndexEntry {
    char tag[4];
    uint32_t flags;
    uint32_t offset;
    uint32_t size;
};

struct VideoEntry {
    uint64_t pos = 0;        // data position
    uint64_t len = 0;        // data length D
    bool key = false;        // I or V frame
    bool virtualKey = false; // V frame
    bool startIsRef = false; // the reference frame the file starts with
    uint64_t refPos = 0;     // data position of the I frame to start decoding from
    uint32_t refNo = 0;      // its frame number
};

struct AudioEntry {
    uint64_t pos = 0;
    uint64_t len = 0;
    uint64_t tot = 0; // sound bytes before this chunk
};

constexpr uint32_t kIndexKeyFlag = 0x10;
constexpr uint32_t kAvihFlagsWriting = 0x00010020;
constexpr uint32_t kAvihFlagsIndexed = 0x00010030;
constexpr uint32_t kAvihFlagsNoIndex = 0x00010000;
constexpr int kVideoRecordLength = 40;
constexpr int kAudioRecordLength = 48;
// A sound record is the frame header and 8 bytes: the pack head the chunk leaves out (4
// bytes), or for raw AAC the frame's ADTS header (7 bytes).
constexpr int kAdtsRecordBytes = 7;
constexpr size_t kTableStep = 4096;

// Fixed places of the 2048-byte header this library writes.
constexpr int kOffRiffLength = 4;
constexpr int kOffHdrlLength = 16;
constexpr int kOffAvihFlags = 44;
constexpr int kOffAvihFrames = 48;
constexpr int kOffAvihStreams = 56;
constexpr int kOffVideoLength = 140;
constexpr int kOffAudioLength = 264;
constexpr int kOffAudioScale = 252;
constexpr int kOffAudioSampleSize = 276; // 0: one coded frame a chunk
constexpr int kHdrlVideoOnly = 192;
constexpr int kHdrlWithAudio = 300;
// The sound format's decoder configuration behind a WAVEFORMATEX: at most this many bytes.
constexpr int kMaxAudioConfig = 64;
// The header list with a sound format of `configLength` configuration bytes: the 16-byte
// format grows by its 2-byte length field and the configuration, padded to even.
constexpr int HdrlWithAudioConfig(int configLength) { return kHdrlWithAudio + 2 + configLength + (configLength & 1); }
constexpr int kOffMoviLength = 2040;

using vq::LoadLe16;
using vq::LoadLe32;
using vq::LoadLe64;
using vq::StoreLe16;
using vq::StoreLe32;
inline bool TagIs(const void* p, const char* tag) { return std::memcmp(p, tag, 4) == 0; }

// Sets the thread's error number and returns -1 (or null through the callers).
int Fail(int code);

} // namespace avi_detail

struct avi_t {
    vq::FileAccess file; // positional: the header and the index are patched in place
    int mode = AVI_MODE_WRITE;

    uint64_t firstTimeSec = 0; // Time / 1,000,000 of the first chunk written
    uint64_t lastTimeSec = 0;
    bool anyChunk = false;

    int width = 0;
    int height = 0;
    double fps = 0;
    uint32_t videoRate = 0;  // rate / scale frames a second, when set as a fraction
    uint32_t videoScale = 0;
    char compressor[5] = {};
    int bitCount = 0;
    long videoFrames = 0;
    char videoTag[5] = "00db";

    int audioFormat = 0;
    int audioChannels = 0;
    long audioRate = 0;
    int audioBits = 0;
    int audioBlock = 0;
    long audioBitRate = 0; // bits per second
    long audioChunks = 0;
    long long audioBytes = 0;
    char audioTag[5] = "01wb";
    bool headerHasAudio = false; // the sound path wrote the header
    int audioFrameSamples = 0;   // > 0: one coded frame of this many samples a chunk
    std::vector<unsigned char> audioConfig; // decoder configuration behind the format
    uint32_t audioLargestChunk = 0;
    uint64_t videoStartUs = 0; // each stream's start from the file's start
    uint64_t audioStartUs = 0;

    uint64_t pos = 0;        // current file length (writing) or read position (reading)
    uint64_t fileSize = 0;   // reading: size of the file at open
    uint64_t moviStart = 0;  // position of the "movi" data

    std::vector<avi_detail::IndexEntry> index;
    std::vector<avi_detail::VideoEntry> video;
    std::vector<avi_detail::AudioEntry> audio;
    std::vector<uint64_t> times; // Time of every video frame, in order

    long currentFrame = 0;
    long currentAudioChunk = 0;
    uint64_t audioChunkOffset = 0; // bytes of the current sound chunk already read
    uint64_t stopPos = 0;          // data position of the V frame after a seek to it
    long stopFrame = 0;
    bool pendingRef = false;
    bool startIsRef = false;

    uint64_t lastVideoPos = 0; // tag offset of the last video chunk written
    uint64_t lastVideoLen = 0;
    bool haveLastVideo = false;

    std::vector<unsigned char> chunk; // reading: one chunk at a time
};
