/*
 * Pins the numbers and byte layout that frame records depend on: which codec numbers and type
 * letters fall in which class, which magics are accepted, how long a padded record is, and where
 * the head's fields lie. A failure here means that the meaning or layout of stored records has
 * changed.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "vq_frame.h"

namespace {

TEST(FrameRecord, CodecNumbersSelectCoding)
{
    // Numbers in the gaps (3, 6) and beyond the listed codecs (11, 255) must give no coding rather
    // than a neighbour's.
    struct {
        uint8_t codec;
        VQVideoCoding coding;
    } cases[] = {{1, VQ_CODING_H264},  {2, VQ_CODING_H264},  {9, VQ_CODING_H264},  {7, VQ_CODING_H265},
                 {8, VQ_CODING_H265},  {10, VQ_CODING_H265}, {4, VQ_CODING_MJPEG}, {5, VQ_CODING_MJPEG},
                 {0, VQ_CODING_NONE},  {3, VQ_CODING_NONE},  {6, VQ_CODING_NONE},  {11, VQ_CODING_NONE},
                 {255, VQ_CODING_NONE}};
    for (const auto& c : cases)
        EXPECT_EQ(vq_video_coding(c.codec), c.coding) << int(c.codec);
}

TEST(FrameRecord, FrameTypeClasses)
{
    for (char t : {'I', 'P', 'V', 'J', 'K'})
        EXPECT_TRUE(vq_is_video_frame(t)) << t;
    for (char t : {'A', 'B', 'C'})
        EXPECT_TRUE(vq_is_audio_frame(t)) << t;
    // Being video does not make a frame a key frame: J passes the video check above but is refused
    // here.
    EXPECT_TRUE(vq_is_key_frame('I'));
    EXPECT_TRUE(vq_is_key_frame('V'));
    EXPECT_FALSE(vq_is_key_frame('P'));
    EXPECT_FALSE(vq_is_key_frame('J'));
    EXPECT_FALSE(vq_is_video_frame('A') || vq_is_audio_frame('I') || vq_is_video_frame('X'));
}

TEST(FrameRecord, MagicAcceptsPlainAndEncryptedOnly)
{
    VQFrameHead h{};
    for (const char* m : {"ZKFm", "ZKFe"}) {
        std::memcpy(h.Magic, m, 4);
        EXPECT_TRUE(vq_has_frame_magic(&h)) << m;
    }
    for (const char* m : {"ZKFx", "zKFm", "IMKH", "\0\0\0\0"}) {
        std::memcpy(h.Magic, m, 4);
        EXPECT_FALSE(vq_has_frame_magic(&h)) << m;
    }
}

TEST(FrameRecord, PaddedLength)
{
    // The record is a 40-byte head plus the payload rounded up to a multiple of 8: 9 becomes 16,
    // giving 56. The largest size rounds up to 0x100000000, so the sum must be done in 64 bits.
    struct {
        uint32_t size;
        uint64_t record;
    } cases[] = {{0, 40}, {1, 48}, {8, 48}, {9, 56}, {0xFFFFFFFFu, 0x100000028ULL}};
    for (const auto& c : cases)
        EXPECT_EQ(vq_padded_record_length(c.size), c.record) << c.size;
}

TEST(FrameRecord, BytesAreLittleEndianAtTheirOffsets)
{
    // Each field's bytes differ, so a swapped order or a shifted offset shows up.
    VQFrameHead h{};
    h.FrameNo = 0x04030201;
    h.FrameSize = 0x0A090807;
    h.Time = 0x1122334455667788ULL;
    h.AudioHead.PackLen = 0x0140;
    const auto* b = reinterpret_cast<const unsigned char*>(&h);
    EXPECT_EQ(b[8], 0x01);
    EXPECT_EQ(b[11], 0x04);
    EXPECT_EQ(b[12], 0x07);
    EXPECT_EQ(b[16], 0x88);
    EXPECT_EQ(b[23], 0x11);
    EXPECT_EQ(b[38], 0x40);
    EXPECT_EQ(b[39], 0x01);
    // 2 MiB (2097152) plus the 40 bytes of a head.
    EXPECT_EQ(VQ_FRAME_BUFFER_CAPACITY, 2097192);
}

} // namespace
