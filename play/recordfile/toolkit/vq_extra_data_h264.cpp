/*
 * Builds an `avcC` record in one walk over the units of a start-code buffer. The walk only notes
 * where the parameter sets lie in the caller's data. Their bytes are copied, just as they stand,
 * into a vector, which reaches the caller's buffer once its length is known to fit.
 */
#include <cstring>
#include <vector>

#include "toolkit/vq_extra_data.h"

namespace {
constexpr int kNalSps = 7;
constexpr int kNalPps = 8;
} // namespace

int vq_extra_data_h264(const unsigned char* data, int size, void* buffer, int* buffer_size)
{
    if (!buffer_size)
        return -1;
    // Read before the length is zeroed, so that each later failure reports length 0.
    const int capacity = *buffer_size;
    *buffer_size = 0;
    if (!data || size < 4 || !buffer || capacity <= 0)
        return -1;
    if (!(data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1))
        return -1;

    const uint8_t* sps = nullptr;
    const uint8_t* pps = nullptr;
    uint32_t spsSize = 0, ppsSize = 0;
    VQNalUnitWalker walker(data, data + size);
    const uint8_t* unit;
    uint32_t unitSize;
    while (walker.Next(&unit, &unitSize)) {
        const int type = unit[0] & 0x1F;
        // A later set replaces an earlier one, so the record carries the last SPS and the last
        // PPS.
        if (type == kNalSps) {
            sps = unit;
            spsSize = unitSize;
        } else if (type == kNalPps) {
            pps = unit;
            ppsSize = unitSize;
        }
    }
    // Bytes 1 to 3 of the SPS are read below, and both lengths are stored in 16 bits.
    if (!sps || !pps || spsSize <= 3 || spsSize > 0xFFFF || ppsSize > 0xFFFF)
        return -1;

    std::vector<uint8_t> rec;
    rec.reserve(11 + spsSize + ppsSize);
    rec.push_back(1);      // configuration version
    rec.push_back(sps[1]); // profile
    rec.push_back(sps[2]); // profile compatibility
    rec.push_back(sps[3]); // level
    rec.push_back(0xFF);   // length size 4
    rec.push_back(0xE1);   // one SPS
    rec.push_back(uint8_t(spsSize >> 8));
    rec.push_back(uint8_t(spsSize));
    rec.insert(rec.end(), sps, sps + spsSize);
    rec.push_back(1); // one PPS
    rec.push_back(uint8_t(ppsSize >> 8));
    rec.push_back(uint8_t(ppsSize));
    rec.insert(rec.end(), pps, pps + ppsSize);
    if (rec.size() > size_t(capacity))
        return -1;
    std::memcpy(buffer, rec.data(), rec.size());
    *buffer_size = int(rec.size());
    return 0;
}
