/*
 * Checks the ADTS helpers: the sampling index found for a rate, the bits of a written header, and
 * the refusal of values too large for their fields.
 */
#include <gtest/gtest.h>

#include "toolkit/vq_adts.h"

namespace {

TEST(Adts, SamplingIndexTable)
{
    struct {
        int rate;
        int index;
    } cases[] = {{96000, 0}, {48000, 3}, {44100, 4}, {16000, 8}, {8000, 11}, {7350, 12}, {44000, -1}, {0, -1}};
    for (const auto& c : cases)
        EXPECT_EQ(vq_adts_sampling_index(c.rate), c.index) << c.rate;
}

// The header fields as a decoder reads them back: profile, index, channels, frame length.
TEST(Adts, HeaderFieldsReadBack)
{
    unsigned char h[kAdtsHeaderSize];
    ASSERT_TRUE(vq_write_adts_header(h, 1, 8, 2, 300));
    EXPECT_TRUE(vq_has_adts_header(h, sizeof h));
    EXPECT_EQ(h[1] & 0x01, 1) << "no CRC";
    EXPECT_EQ(h[2] >> 6, 1);
    EXPECT_EQ((h[2] >> 2) & 0xF, 8);
    EXPECT_EQ(((h[2] & 1) << 2) | (h[3] >> 6), 2);
    // The 13-bit length is spread over three bytes and counts the header too: 300 + 7 = 307.
    EXPECT_EQ(((h[3] & 3) << 11) | (h[4] << 3) | (h[5] >> 5), 307);
}

TEST(Adts, FieldsThatDoNotFitAreRefused)
{
    // Profile 4 needs three bits where the field has two, and 8 channels need four where it has
    // three; -1 is the index of an unknown rate.
    unsigned char h[kAdtsHeaderSize] = {};
    EXPECT_FALSE(vq_write_adts_header(h, 4, 8, 1, 10));
    EXPECT_FALSE(vq_write_adts_header(h, 1, -1, 1, 10));
    EXPECT_FALSE(vq_write_adts_header(h, 1, 8, 8, 10));
    EXPECT_FALSE(vq_write_adts_header(h, 1, 8, 1, kAdtsMaxPayload + 1));
    EXPECT_TRUE(vq_write_adts_header(h, 1, 8, 1, kAdtsMaxPayload));
    EXPECT_FALSE(vq_has_adts_header(h, 1));
    EXPECT_FALSE(vq_has_adts_header(nullptr, 7));
}

} // namespace
