// The byte-order loads and stores every container reader and writer shares: known byte
// images of each width, at an odd address, both ways.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "toolkit/vq_byte_order.h"

namespace {

TEST(ByteOrder, KnownImagesAtAnOddAddress)
{
    // One spare byte in front, so that every access is misaligned.
    const uint8_t image[] = {0xEE, 0x01, 0x82, 0x03, 0xF4, 0x05, 0x06, 0x07, 0x88};
    const uint8_t* p = image + 1;
    EXPECT_EQ(vq::LoadLe16(p), 0x8201u);
    EXPECT_EQ(vq::LoadLe32(p), 0xF4038201u);
    EXPECT_EQ(vq::LoadLe64(p), 0x88070605F4038201ull);
    EXPECT_EQ(vq::LoadBe32(p), 0x018203F4u);

    uint8_t out[9] = {0};
    vq::StoreLe16(out + 1, 0x8201);
    EXPECT_EQ(std::memcmp(out + 1, p, 2), 0);
    vq::StoreLe32(out + 1, 0xF4038201u);
    EXPECT_EQ(std::memcmp(out + 1, p, 4), 0);
    vq::StoreBe32(out + 1, 0x018203F4u);
    EXPECT_EQ(std::memcmp(out + 1, p, 4), 0);
    EXPECT_EQ(out[0], 0) << "nothing written in front";
    EXPECT_EQ(out[5], 0) << "nothing written behind";
}

TEST(ByteOrder, SixteenBitStoreTakesTheLowHalfOnly)
{
    uint8_t out[3] = {0, 0, 0};
    vq::StoreLe16(out, 0xABCD1234u);
    EXPECT_EQ(out[0], 0x34);
    EXPECT_EQ(out[1], 0x12);
    EXPECT_EQ(out[2], 0);
}

} // namespace
