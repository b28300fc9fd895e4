// MSB-first bit reader over a NAL unit's payload with the emulation-prevention bytes
// removed. Reads past the end give zero bits and set the overrun flag, so a damaged
// parameter set cannot read outside its buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class VQBitReader {
public:
    VQBitReader(const uint8_t* data, size_t size) : m_data(data), m_bits(uint64_t(size) * 8) {}

    uint32_t Bits(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i)
            v = (v << 1) | Bit();
        return v;
    }
    uint64_t Bits64(int n)
    {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            v = (v << 1) | Bit();
        return v;
    }
    uint32_t Bit()
    {
        if (m_pos >= m_bits) {
            m_overrun = true;
            ++m_pos;
            return 0;
        }
        const uint32_t b = (m_data[m_pos >> 3] >> (7 - (m_pos & 7))) & 1u;
        ++m_pos;
        return b;
    }
    void Skip(uint64_t n)
    {
        m_pos += n;
        if (m_pos > m_bits)
            m_overrun = true;
    }
    // Unsigned Exp-Golomb code of up to 32 bits.
    uint32_t Ue()
    {
        int zeros = 0;
        while (Bit() == 0) {
            if (m_overrun || ++zeros > 31) {
                m_overrun = true;
                return 0;
            }
        }
        return uint32_t(((uint64_t(1) << zeros) | Bits(zeros)) - 1);
    }
    int32_t Se()
    {
        const uint32_t k = Ue();
        return (k & 1) ? int32_t((k + 1) / 2) : -int32_t(k / 2);
    }
    uint64_t BitsLeft() const { return m_pos >= m_bits ? 0 : m_bits - m_pos; }
    bool Overrun() const { return m_overrun; }

private:
    const uint8_t* m_data;
    uint64_t m_bits;
    uint64_t m_pos = 0;
    bool m_overrun = false;
};

// The raw byte sequence of a NAL unit: every 00 00 03 becomes 00 00.
inline std::vector<uint8_t> VQUnescapeNal(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> out;
    out.reserve(size);
    int zeros = 0;
    for (size_t i = 0; i < size; ++i) {
        if (zeros >= 2 && data[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = data[i] == 0 ? zeros + 1 : 0;
        out.push_back(data[i]);
    }
    return out;
}
