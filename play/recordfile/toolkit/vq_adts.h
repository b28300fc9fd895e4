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

// True when the bytes begin with an ADTS sync word.
bool vq_has_adts_header(const unsigned char* data, size_t size);

// Writes the header of an MPEG-4 ADTS frame without CRC. `profile` is the audio object
// type minus one (1 = AAC LC). False, writing nothing, when a field does not fit.
bool vq_write_adts_header(unsigned char out[kAdtsHeaderSize], int profile, int samplingIndex, int channels,
                          size_t payload);
