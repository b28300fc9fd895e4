#include "toolkit/vq_adts.h"

int vq_adts_sampling_index(int sampleRate)
{
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000,  7350};
    for (int i = 0; i < 13; ++i)
        if (rates[i] == sampleRate)
            return i;
    return -1;
}

bool vq_has_adts_header(const unsigned char* data, size_t size)
{
    return data && size >= 2 && data[0] == 0xFF && (data[1] & 0xF0) == 0xF0;
}

bool vq_write_adts_header(unsigned char out[kAdtsHeaderSize], int profile, int samplingIndex, int channels,
                          size_t payload)
{
    if (profile < 0 || profile > 3 || samplingIndex < 0 || samplingIndex > 15 || channels < 0 || channels > 7 ||
        payload > kAdtsMaxPayload)
        return false;
    const size_t len = payload + kAdtsHeaderSize;
    out[0] = 0xFF;
    out[1] = 0xF1; // MPEG-4, layer 0, no CRC
    out[2] = static_cast<unsigned char>((profile << 6) | (samplingIndex << 2) | (channels >> 2));
    out[3] = static_cast<unsigned char>(((channels & 3) << 6) | (len >> 11));
    out[4] = static_cast<unsigned char>((len >> 3) & 0xFF);
    out[5] = static_cast<unsigned char>(((len & 7) << 5) | 0x1F);
    out[6] = 0xFC;
    return true;
}
