/*
 * Turns an MP4-style decoder configuration into start-code form and looks for a sequence parameter
 * set in start-code payloads. Mp4ParameterSetsToAnnexB copies start-code input as it is and
 * otherwise has AvcConfig or HevcConfig walk the bytes through ConfigReader, whose bounds checks
 * make truncated input fail.
 */
#include "toolkit/vq_parameter_sets.h"

namespace vq {

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

class ConfigReader {
public:
    ConfigReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool Skip(size_t n)
    {
        // m_pos never exceeds m_size, so the subtraction cannot wrap, whereas m_pos + n might.
        if (m_size - m_pos < n)
            return false;
        m_pos += n;
        return true;
    }
    bool U8(uint8_t* v)
    {
        if (m_pos >= m_size)
            return false;
        *v = m_data[m_pos++];
        return true;
    }
    bool U16(uint16_t* v)
    {
        uint8_t hi, lo;
        if (!U8(&hi) || !U8(&lo))
            return false;
        *v = uint16_t(hi << 8 | lo);
        return true;
    }
    // One length-prefixed NAL unit appended in start-code form.
    bool Nal(std::vector<uint8_t>* out)
    {
        uint16_t len;
        // The length is big-endian, 00 19 being 25 bytes; an empty unit counts as malformed.
        if (!U16(&len) || len == 0 || m_size - m_pos < len)
            return false;
        out->insert(out->end(), kStartCode, kStartCode + 4);
        out->insert(out->end(), m_data + m_pos, m_data + m_pos + len);
        m_pos += len;
        return true;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

bool AvcConfig(const uint8_t* config, size_t size, std::vector<uint8_t>* out)
{
    ConfigReader r(config, size);
    uint8_t version, count;
    if (!r.U8(&version) || version != 1 || !r.Skip(4) || !r.U8(&count))
        return false;
    // Only the low five bits hold the count of sequence parameter sets: 0xE1 gives 1. Picture
    // parameter sets follow with a full-byte count, and bytes after them are ignored.
    for (int i = 0; i < (count & 0x1F); ++i)
        if (!r.Nal(out))
            return false;
    if (!r.U8(&count))
        return false;
    for (int i = 0; i < count; ++i)
        if (!r.Nal(out))
            return false;
    return true;
}

bool HevcConfig(const uint8_t* config, size_t size, std::vector<uint8_t>* out)
{
    ConfigReader r(config, size);
    uint8_t version, arrays;
    if (!r.U8(&version) || version != 1 || !r.Skip(21) || !r.U8(&arrays))
        return false;
    for (int a = 0; a < arrays; ++a) {
        uint8_t type;
        uint16_t count;
        if (!r.U8(&type) || !r.U16(&count))
            return false;
        // Units of each array are taken in file order whatever its type says.
        for (int i = 0; i < count; ++i)
            if (!r.Nal(out))
                return false;
    }
    return true;
}

} // namespace

bool Mp4ParameterSetsToAnnexB(const uint8_t* config, size_t size, bool hevc, std::vector<uint8_t>* out)
{
    if (!config || size == 0)
        return false;
    if (size >= 3 && config[0] == 0 && config[1] == 0 && (config[2] == 1 || (size >= 4 && config[2] == 0 && config[3] == 1))) {
        out->insert(out->end(), config, config + size);
        return true;
    }
    // Collected separately so that a failure halfway leaves the caller's vector untouched.
    std::vector<uint8_t> sets;
    if (!(hevc ? HevcConfig(config, size, &sets) : AvcConfig(config, size, &sets)))
        return false;
    out->insert(out->end(), sets.begin(), sets.end());
    return true;
}

bool PayloadHasSequenceParameterSet(const uint8_t* payload, size_t size, bool hevc)
{
    // Stops while a header byte still follows the start code. A four-byte start code is found by
    // its last three bytes.
    for (size_t i = 0; i + 3 < size; ++i) {
        if (payload[i] != 0 || payload[i + 1] != 0 || payload[i + 2] != 1)
            continue;
        const uint8_t header = payload[i + 3];
        // 0x67 & 0x1F is 7 for H.264; 0x42 shifted right by one is 33 for H.265.
        if (hevc ? ((header >> 1) & 0x3F) == 33 : (header & 0x1F) == 7)
            return true;
        i += 2;
    }
    return false;
}

} // namespace vq
