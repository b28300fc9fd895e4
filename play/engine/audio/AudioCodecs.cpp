/*
 * Wraps spandsp's G.711 and G.726 states in objects that own and free them. Decode and Encode
 * return 0 for a missing state or empty input, which BaseAudio treats as a failed pack.
 */
#include "audio/AudioCodecs.h"

#include <cstddef>

#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/bitstream.h>
#include <spandsp/g711.h>
#include <spandsp/g726.h>

namespace vq {

int G726BitRate(int code)
{
    switch (code) {
    case kAudioCodeG726_16: return 16000;
    case kAudioCodeG726_24: return 24000;
    case kAudioCodeG726_32: return 32000;
    case kAudioCodeG726_40: return 40000;
    default: return 0;
    }
}

G711Codec::G711Codec(bool alaw) : m_state(g711_init(nullptr, alaw ? G711_ALAW : G711_ULAW)) {}

G711Codec::~G711Codec()
{
    if (m_state)
        g711_free(m_state);
}

int G711Codec::Decode(int16_t* samples, const uint8_t* coded, int bytes)
{
    return m_state && bytes > 0 ? g711_decode(m_state, samples, coded, bytes) : 0;
}

int G711Codec::Encode(uint8_t* coded, const int16_t* samples, int count)
{
    return m_state && count > 0 ? g711_encode(m_state, coded, samples, count) : 0;
}

// The bit rate fixes the bits per sample: at 8000 samples a second, 32000 bit/s gives 4 bits, so
// 480 samples code to 240 bytes. The state adapts to the signal, so each direction and stream
// needs its own object.
G726Codec::G726Codec(int bitRate)
    : m_state(g726_init(nullptr, bitRate, G726_ENCODING_LINEAR, G726_PACKING_LEFT)), m_bitRate(bitRate)
{
}

G726Codec::~G726Codec()
{
    if (m_state)
        g726_free(m_state);
}

int G726Codec::Decode(int16_t* samples, const uint8_t* coded, int bytes)
{
    return m_state && bytes > 0 ? g726_decode(m_state, samples, coded, bytes) : 0;
}

int G726Codec::Encode(uint8_t* coded, const int16_t* samples, int count)
{
    return m_state && count > 0 ? g726_encode(m_state, coded, samples, count) : 0;
}

} // namespace vq
