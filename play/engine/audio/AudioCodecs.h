// The sound codecs of the play engine, over spandsp: G.711 A-law and µ-law, and G.726 at
// 16, 24, 32 and 40 kbit/s with 16-bit linear samples and left (most significant bit
// first) packing.
#pragma once

#include <cstddef>
#include <cstdint>

struct g711_state_s;
struct g726_state_s;

namespace vq {

// Sound codes of the frame header's codec byte and of the talk encode type.
enum AudioCode : int {
    kAudioCodeAlaw = 1,
    kAudioCodeUlaw = 2,
    kAudioCodeAac = 10,
    kAudioCodeG726_16 = 36,
    kAudioCodeG726_24 = 37,
    kAudioCodeG726_32 = 38,
    kAudioCodeG726_40 = 39,
    kAudioCodeFlac = 200
};

inline bool IsG726Code(int code) { return code >= kAudioCodeG726_16 && code <= kAudioCodeG726_40; }
// Bit rate of a G.726 code (16000 to 40000), 0 for other codes.
int G726BitRate(int code);

class G711Codec {
public:
    explicit G711Codec(bool alaw);
    ~G711Codec();
    G711Codec(const G711Codec&) = delete;
    G711Codec& operator=(const G711Codec&) = delete;
    // Number of samples written (one per byte).
    int Decode(int16_t* samples, const uint8_t* coded, int bytes);
    // Number of bytes written (one per sample).
    int Encode(uint8_t* coded, const int16_t* samples, int count);

private:
    g711_state_s* m_state;
};

class G726Codec {
public:
    // `bitRate` 16000, 24000, 32000 or 40000; valid() tells whether spandsp took it.
    explicit G726Codec(int bitRate);
    ~G726Codec();
    G726Codec(const G726Codec&) = delete;
    G726Codec& operator=(const G726Codec&) = delete;
    bool valid() const { return m_state != nullptr; }
    int bitRate() const { return m_bitRate; }
    int Decode(int16_t* samples, const uint8_t* coded, int bytes);
    int Encode(uint8_t* coded, const int16_t* samples, int count);

private:
    g726_state_s* m_state;
    int m_bitRate;
};

} // namespace vq
