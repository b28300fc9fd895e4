/*
 * Permutes the bits of a byte range in place, three bytes at a time through lookup tables and a
 * last one or two bytes bit by bit. vq_scramble and vq_descramble run transform on a single range;
 * the message functions first read the head, check the length against it and then transform two
 * ranges. The only state is the pair of tables, built on first use.
 */
#include "vq_common/vq_scramble.h"

#include <array>
#include <cstring>

namespace vqnet {

namespace {

// Source bit of scrambled bit j in a group of m bits.
constexpr unsigned source_bit(unsigned j, unsigned m)
{
    // 7 shares no factor with 8, 16 or 24, so each source bit is taken exactly once and the step
    // can be undone. With m = 24, j = 0 takes bit 3 and j = 3 takes bit 0. For 8 and 24 bits the
    // mapping is its own inverse; for 16 it is not: 0 leads to 3, but 3 leads to 8.
    return (7 * j + 3) % m;
}

// For 3-byte groups: for each byte position and value, the 24-bit output it contributes.
struct group_tables {
    std::array<std::array<std::uint32_t, 256>, 3> forward{};
    std::array<std::array<std::uint32_t, 256>, 3> inverse{};

    group_tables()
    {
        constexpr unsigned m = 24;
        for (unsigned pos = 0; pos < 3; ++pos) {
            for (unsigned v = 0; v < 256; ++v) {
                std::uint32_t fwd = 0, inv = 0;
                for (unsigned j = 0; j < m; ++j) {
                    const unsigned src = source_bit(j, m);
                    // Scrambling: output bit j takes input bit src.
                    if (src / 8 == pos && ((v >> (src % 8)) & 1u))
                        fwd |= 1u << j;
                    // Descrambling: output bit src takes input bit j.
                    if (j / 8 == pos && ((v >> (j % 8)) & 1u))
                        inv |= 1u << src;
                }
                // Each input bit lands in an output bit of its own, so OR-ing the entries of the
                // three positions gives the whole group: forward[0][8] is 1, since plain bit 3
                // moves to bit 0.
                forward[pos][v] = fwd;
                inverse[pos][v] = inv;
            }
        }
    }
};

const group_tables& tables()
{
    static const group_tables t;
    return t;
}

// A final group of 1 or 2 bytes, bit by bit.
void short_group(std::uint8_t* g, unsigned k, bool inverse)
{
    const unsigned m = 8 * k;
    std::uint32_t in = g[0] | (k > 1 ? g[1] << 8 : 0);
    std::uint32_t out = 0;
    for (unsigned j = 0; j < m; ++j) {
        const unsigned src = source_bit(j, m);
        if (!inverse && ((in >> src) & 1u))
            out |= 1u << j;
        if (inverse && ((in >> j) & 1u))
            out |= 1u << src;
    }
    g[0] = static_cast<std::uint8_t>(out);
    if (k > 1)
        g[1] = static_cast<std::uint8_t>(out >> 8);
}

void transform(std::uint8_t* data, std::size_t len, bool inverse)
{
    if (!data || len == 0)
        return;
    const auto& t = inverse ? tables().inverse : tables().forward;
    std::size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        const std::uint32_t out = t[0][data[i]] | t[1][data[i + 1]] | t[2][data[i + 2]];
        data[i] = static_cast<std::uint8_t>(out);
        data[i + 1] = static_cast<std::uint8_t>(out >> 8);
        data[i + 2] = static_cast<std::uint8_t>(out >> 16);
    }
    if (i < len)
        short_group(data + i, static_cast<unsigned>(len - i), inverse);
}

bool message_ranges(std::uint8_t* msg, std::size_t len, bool inverse, bool body_from_scrambled_head)
{
    if (!msg || len < kMsgHeadSize)
        return false;
    MsgHeadWrap head = MsgHeadWrap::read(msg);
    if (body_from_scrambled_head)
        head = peek_scrambled_head(msg);
    if (head.total_length() != len)
        return false;
    const std::size_t ext = head.extension_length();
    // Bytes 0 and 1 are left out, so the extension length can be read from the flags in either
    // form. head is a copy and keeps its lengths while these lines rewrite the message.
    transform(msg + 2, kMsgHeadSize - 2 + ext, inverse);
    transform(msg + kMsgHeadSize + ext, head.size, inverse);
    return true;
}

} // namespace

void vq_scramble(std::uint8_t* data, std::size_t len)
{
    transform(data, len, false);
}

void vq_descramble(std::uint8_t* data, std::size_t len)
{
    transform(data, len, true);
}

bool scramble_message(std::uint8_t* msg, std::size_t len)
{
    return message_ranges(msg, len, false, false);
}

bool descramble_message(std::uint8_t* msg, std::size_t len)
{
    return message_ranges(msg, len, true, true);
}

MsgHeadWrap peek_scrambled_head(const std::uint8_t head[kMsgHeadSize])
{
    std::uint8_t copy[kMsgHeadSize];
    std::memcpy(copy, head, kMsgHeadSize);
    vq_descramble(copy + 2, kMsgHeadSize - 2);
    return MsgHeadWrap::read(copy);
}

} // namespace vqnet
