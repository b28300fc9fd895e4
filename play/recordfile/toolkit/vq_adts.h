// ADTS framing of AAC: every AAC sound frame of the system travels with its 7-byte
// ADTS header, whichever container it was read from.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kAdtsHeaderSize = 7;
// The frame length field is 13 bits and counts the header too.
constexpr size_t kAdtsMaxPayload = 8191 - kAdtsHeaderSize;

// Sampling-frequency index of a rate (ADTS and AudioSpecificConfig), -1 when it has none.
int vq_adts_sampling_index(int sampleRate);
// The rate of a sampling-frequency index, 0 when the index has none (13-15).
int vq_adts_sampling_rate(int samplingIndex);

// True when the bytes begin with an ADTS sync word.
bool vq_has_adts_header(const unsigned char* data, size_t size);

// Writes the header of an MPEG-4 ADTS frame without CRC. `profile` is the audio object
// type minus one (1 = AAC LC). False, writing nothing, when a field does not fit.
bool vq_write_adts_header(unsigned char out[kAdtsHeaderSize], int profile, int samplingIndex, int channels,
                          size_t payload);

// The fields of one ADTS frame's header, as its decoder reads them.
struct VqAdtsFrame {
    int profile;        // audio object type minus one
    int samplingIndex;  // 0-12, or 15 when the rate is given elsewhere
    int channels;       // channel configuration, 0-7
    size_t headerSize;  // 7, or 9 with its CRC
    size_t frameLength; // header and raw data
};

// Reads the ADTS header at the start of `data`: false when there is none, when it is an
// MPEG-2 header of another layer, or when its frame length is shorter than its header or
// runs past `size`.
bool vq_read_adts_frame(const unsigned char* data, size_t size, VqAdtsFrame* frame);

// The AudioSpecificConfig (ISO/IEC 14496-3) a decoder of raw AAC frames needs: 2 bytes,
// or 5 when the rate has no sampling index (`samplingIndex` outside 0-12) and is written
// out. Returns its length, 0 when a field does not fit (a profile beyond 30, a rate of 0
// or above 2^24 without index, channels beyond 7).
size_t vq_audio_specific_config(int profile, int samplingIndex, int sampleRate, int channels, unsigned char out[5]);
