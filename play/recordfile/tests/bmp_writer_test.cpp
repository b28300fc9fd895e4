// The shared BMP writer: the layout decides row order, resolution and the size limit;
// sizes outside it are refused without touching the output.
#include <gtest/gtest.h>

#include <vector>

#include "toolkit/vq_bmp_writer.h"
#include "toolkit/vq_byte_order.h"

namespace {

TEST(BmpWriter, LayoutDecidesRowOrderAndResolution)
{
    // 2 x 2: top row red, bottom row blue; rows of 6 bytes padded to 8.
    const uint8_t rgb[] = {255, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 255};
    struct Case {
        vq::BmpLayout layout;
        uint32_t heightField;
        uint8_t firstStoredBlue; // blue byte of the first stored pixel
    } cases[] = {
        {{vq::BmpRows::BottomUp, 2835, 0xffffffffu}, 2, 255},
        {{vq::BmpRows::TopDown, 0, 0x7fffffff}, 0xfffffffeu, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out;
        ASSERT_TRUE(vq::WriteBmp24(rgb, 6, 2, 2, c.layout, &out));
        ASSERT_EQ(out.size(), 54u + 2 * 8);
        EXPECT_EQ(vq::LoadLe32(&out[2]), out.size());
        EXPECT_EQ(vq::LoadLe32(&out[22]), c.heightField);
        EXPECT_EQ(vq::LoadLe32(&out[38]), c.layout.pixelsPerMetre);
        EXPECT_EQ(vq::LoadLe32(&out[42]), c.layout.pixelsPerMetre);
        EXPECT_EQ(out[54], c.firstStoredBlue);
        EXPECT_EQ(out[54 + 6], 0); // padding
        EXPECT_EQ(out[54 + 7], 0);
    }
}

TEST(BmpWriter, RefusesSizesOutsideTheLayout)
{
    const uint8_t rgb[3 * 4] = {};
    const vq::BmpLayout small{vq::BmpRows::BottomUp, 0, 54 + 4 * 2 - 1};
    struct Case {
        int width, height;
    } cases[] = {{1, 2}, {0, 1}, {1, 0}, {-1, 1}};
    for (const Case& c : cases) {
        std::vector<uint8_t> out{7};
        EXPECT_FALSE(vq::WriteBmp24(rgb, 3, c.width, c.height, small, &out)) << c.width << "x" << c.height;
        EXPECT_EQ(out, std::vector<uint8_t>{7});
    }
    std::vector<uint8_t> out;
    EXPECT_TRUE(vq::WriteBmp24(rgb, 3, 1, 1, small, &out));
    // No layout reaches past the 32-bit length field.
    const vq::BmpLayout unlimited{vq::BmpRows::BottomUp, 0, ~uint64_t{0}};
    EXPECT_FALSE(vq::WriteBmp24(rgb, 3, 40000, 40000, unlimited, &out));
}

} // namespace
