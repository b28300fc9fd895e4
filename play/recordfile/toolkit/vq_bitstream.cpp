#include "toolkit/vq_bitstream.h"

#include <cstddef>
#include <cstring>

namespace {

inline uint32_t ReadBE32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void WriteBE32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

inline bool IsStartCode4(const uint8_t* p)
{
    return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1;
}

} // namespace

const uint8_t* mp4_avc_find_startcode(const uint8_t* p, const uint8_t* end)
{
    if (!p || !end || end - p < 4)
        return end;
    // Candidates q satisfy q + 3 < end; `last` is the final candidate.
    const uint8_t* last = end - 4;
    auto matches = [](const uint8_t* q) { return q[0] == 0 && q[1] == 0 && q[2] == 1; };

    const uint8_t* q = p;
    while (q <= last && (reinterpret_cast<uintptr_t>(q) & 3u)) {
        if (matches(q))
            return q;
        ++q;
    }
    // Whole aligned words: only a word holding a zero byte can start or hold a start code.
    // A start code beginning in word w has its first zero in w, so words without one are
    // skipped safely; the word read covers bytes up to q + 3 <= last + 3 < end.
    while (q + 3 <= last) {
        uint32_t w;
        std::memcpy(&w, q, 4);
        if ((w - 0x01010101u) & ~w & 0x80808080u) {
            for (int i = 0; i < 4; ++i)
                if (matches(q + i))
                    return q + i;
        }
        q += 4;
    }
    for (; q <= last; ++q)
        if (matches(q))
            return q;
    return end;
}

const uint8_t* kmp_avc_find_startcode(const uint8_t* cur, const uint8_t* end)
{
    if (!cur || !end || cur >= end)
        return end;
    static const uint8_t kPattern[4] = {0, 0, 0, 1};
    // Failure table of the fixed pattern: after a mismatch at position i go on at kFail[i];
    // -1 restarts with the next text byte.
    static const int kFail[4] = {-1, -1, -1, 2};
    int i = 0;
    for (const uint8_t* t = cur; t < end; ++t) {
        while (i >= 0 && kPattern[i] != *t)
            i = kFail[i];
        ++i;
        if (i == 4)
            return t - 3;
    }
    return end;
}

const uint8_t* vq_find_startcode_with_zero(const uint8_t* p, const uint8_t* end)
{
    const uint8_t* q = mp4_avc_find_startcode(p, end);
    if (q > p && q < end && q[-1] == 0)
        --q;
    return q;
}

VQNalUnitWalker::VQNalUnitWalker(const uint8_t* data, const uint8_t* end)
    : m_pos(data && end && data < end ? vq_find_startcode_with_zero(data, end) : end), m_end(end)
{
}

bool VQNalUnitWalker::Next(const uint8_t** unit, uint32_t* size)
{
    if (!m_pos || m_pos >= m_end)
        return false;
    // Skip the zero bytes of the start code and its 01 byte.
    while (m_pos < m_end && *m_pos == 0)
        ++m_pos;
    if (m_pos < m_end)
        ++m_pos;
    if (m_pos >= m_end)
        return false;
    const uint8_t* next = vq_find_startcode_with_zero(m_pos, m_end);
    *unit = m_pos;
    *size = uint32_t(next - m_pos);
    m_pos = next;
    return true;
}

int vq_write_mp4_to_annexb(uint8_t* data, int size)
{
    if (!data || size <= 0)
        return -1;
    if (size >= 4 && IsStartCode4(data))
        return 0;
    // Check the whole chain of lengths before touching a byte.
    uint64_t pos = 0;
    while (pos < uint64_t(size)) {
        if (uint64_t(size) - pos < 4)
            return -1;
        const uint32_t nal = ReadBE32(data + pos);
        if (nal >= uint32_t(size))
            return -1;
        pos += 4 + uint64_t(nal);
    }
    if (pos != uint64_t(size))
        return -1;
    for (pos = 0; pos < uint64_t(size);) {
        const uint32_t nal = ReadBE32(data + pos);
        WriteBE32(data + pos, 1);
        pos += 4 + uint64_t(nal);
    }
    return 0;
}

int vq_write_annexb_to_mp4(uint8_t* data, int size)
{
    if (!data || size < 5 || !IsStartCode4(data))
        return -1;
    const uint8_t* end = data + size;
    // First pass only checks: every unit between two start codes must hold a byte.
    for (const uint8_t* code = data; code < end;) {
        const uint8_t* unit = code + 4;
        const uint8_t* next = kmp_avc_find_startcode(unit, end);
        if (next == unit)
            return -1;
        code = next;
    }
    for (uint8_t* code = data; code < end;) {
        uint8_t* unit = code + 4;
        uint8_t* next = const_cast<uint8_t*>(kmp_avc_find_startcode(unit, end));
        WriteBE32(code, uint32_t(next - unit));
        code = next;
    }
    return 0;
}
