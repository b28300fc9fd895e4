/*
 * Packs AAC stream parameters into ADTS headers and AudioSpecificConfig bytes, and unpacks ADTS
 * headers again. The writer and the reader use the same bit layout, so the fields of a written
 * header come back unchanged. Nothing is kept between calls, and each function reports unusable
 * input through its return value.
 */
#include "toolkit/vq_adts.h"

namespace {
// The position in this table is the sampling index itself, so the order must not change.
const int kSamplingRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
constexpr int kSamplingRateCount = sizeof kSamplingRates / sizeof kSamplingRates[0];
} // namespace

int vq_adts_sampling_index(int sampleRate)
{
    for (int i = 0; i < kSamplingRateCount; ++i)
        if (kSamplingRates[i] == sampleRate)
            return i;
    return -1;
}

int vq_adts_sampling_rate(int samplingIndex)
{
    return samplingIndex >= 0 && samplingIndex < kSamplingRateCount ? kSamplingRates[samplingIndex] : 0;
}

bool vq_has_adts_header(const unsigned char* data, size_t size)
{
    return data && size >= 2 && data[0] == 0xFF && (data[1] & 0xF0) == 0xF0;
}

bool vq_write_adts_header(unsigned char out[kAdtsHeaderSize], int profile, int samplingIndex, int channels,
                          size_t payload)
{
    // The limits are the field widths: 2 bits of profile, 4 of index, 3 of channels, 13 of length.
    if (profile < 0 || profile > 3 || samplingIndex < 0 || samplingIndex > 15 || channels < 0 || channels > 7 ||
        payload > kAdtsMaxPayload)
        return false;
    const size_t len = payload + kAdtsHeaderSize;
    out[0] = 0xFF;
    out[1] = 0xF1; // MPEG-4, layer 0, no CRC
    // Profile 1, index 4, 2 channels and 100 payload bytes (len 107) give 50 80 0D 7F in bytes 2
    // to 5.
    out[2] = static_cast<unsigned char>((profile << 6) | (samplingIndex << 2) | (channels >> 2));
    out[3] = static_cast<unsigned char>(((channels & 3) << 6) | (len >> 11));
    out[4] = static_cast<unsigned char>((len >> 3) & 0xFF);
    out[5] = static_cast<unsigned char>(((len & 7) << 5) | 0x1F);
    out[6] = 0xFC;
    return true;
}

bool vq_read_adts_frame(const unsigned char* data, size_t size, VqAdtsFrame* frame)
{
    // 12 sync bits, then layer 0 (bits 1-2 of the second byte).
    if (!frame || !vq_has_adts_header(data, size) || size < kAdtsHeaderSize || (data[1] & 0x06) != 0)
        return false;
    // A cleared lowest bit announces a CRC, which adds two bytes to the header.
    const size_t header = (data[1] & 0x01) ? kAdtsHeaderSize : kAdtsHeaderSize + 2;
    const size_t length = (size_t(data[3] & 0x03) << 11) | (size_t(data[4]) << 3) | (data[5] >> 5);
    // Checked before `frame` is filled, so a refused header leaves it untouched.
    if (length < header || length > size)
        return false;
    frame->profile = data[2] >> 6;
    frame->samplingIndex = (data[2] >> 2) & 0x0F;
    frame->channels = ((data[2] & 0x01) << 2) | (data[3] >> 6);
    frame->headerSize = header;
    frame->frameLength = length;
    return true;
}

size_t vq_audio_specific_config(int profile, int samplingIndex, int sampleRate, int channels, unsigned char out[5])
{
    constexpr int kEscapeIndex = 15;
    const int objectType = profile + 1;
    // Object type 31 is the escape value of the 5-bit field, so it cannot be written directly.
    if (!out || objectType < 1 || objectType > 30 || channels < 0 || channels > 7)
        return 0;
    const bool explicitRate = samplingIndex < 0 || samplingIndex > 12;
    if (explicitRate && (sampleRate <= 0 || sampleRate >= (1 << 24)))
        return 0;
    const int index = explicitRate ? kEscapeIndex : samplingIndex;
    // 5 bits object type, 4 bits index, [24 bits rate], 4 bits channels, 3 bits of zero flags.
    uint64_t bits = (uint64_t(objectType) << 4) | uint64_t(index);
    int count = 9;
    if (explicitRate) {
        bits = (bits << 24) | uint64_t(sampleRate);
        count += 24;
    }
    // Profile 1, index 4, 2 channels: 0x24 becomes 0x1210, giving bytes 12 10. With an explicit
    // rate the count is 9 + 24 + 7 = 40 bits, five bytes.
    bits = (bits << 7) | (uint64_t(channels) << 3);
    count += 7;
    const size_t bytes = size_t(count + 7) / 8;
    bits <<= bytes * 8 - size_t(count);
    for (size_t i = 0; i < bytes; ++i)
        out[i] = static_cast<unsigned char>(bits >> (8 * (bytes - 1 - i)));
    return bytes;
}
