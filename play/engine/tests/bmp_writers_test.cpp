// The two BMP images the engine writes: still-picture files (bottom-up rows, 72 dpi)
// and the picture callback's image (top-down rows, no resolution). Both are pinned byte
// for byte on a small picture whose rows need padding, so a change of the shared writer
// cannot change either file.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "decode/Picture.h"
#include "platform/vq_picture_writer.h"
#include "render/BmpPicture.h"

namespace {

std::string Hex(const std::vector<uint8_t>& bytes)
{
    std::string text;
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        text += two;
    }
    return text;
}

// 5 x 3 pixels: each row of 15 bytes is padded to 16.
std::vector<uint8_t> StillRgb()
{
    std::vector<uint8_t> rgb(5 * 3 * 3);
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = static_cast<uint8_t>(i * 7 + 1);
    return rgb;
}

TEST(BmpWriters, StillPictureFileKeepsItsBytes)
{
    const std::vector<uint8_t> rgb = StillRgb();
    std::vector<uint8_t> bmp;
    ASSERT_TRUE(vqplat::encode_picture(vqplat::PictureFormat::Bmp, rgb.data(), 5, 3, &bmp));
    EXPECT_EQ(Hex(bmp), "424d660000000000000036000000280000000500000003000000010018000000"
              "000030000000130b0000130b00000000000000000000e1dad3f6efe80b04fd20"
              "1912352e270078716a8d867fa29b94b7b0a9ccc5be000f0801241d1639322b4e"
              "4740635c5500");
}

TEST(BmpWriters, CallbackImageKeepsItsBytes)
{
    // 6 x 4 pixels (rows of 18 bytes padded to 20), planes filled with a ramp.
    VQFrameHead head{};
    __VQ_PICTURE_S__* picture = vq::AllocPicture(head, 6, 4);
    ASSERT_NE(picture, nullptr);
    __VQ_DEC_FRAME_S__& dec = picture->dec;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x)
            dec.plane0[y * dec.stride0 + x] = static_cast<uint8_t>(40 + 17 * x + 29 * y);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            dec.plane1[y * dec.stride1 + x] = static_cast<uint8_t>(90 + 31 * x + 11 * y);
            dec.plane2[y * dec.stride1 + x] = static_cast<uint8_t>(160 - 23 * x + 13 * y);
        }
    std::vector<uint8_t> bmp;
    const bool made = vq::BuildCallbackBmp(*picture, &bmp);
    ZKFreePicture(picture);
    ASSERT_TRUE(made);
    EXPECT_EQ(Hex(bmp), "424d8600000000000000360000002800000006000000fcffffff010018000000"
              "0000500000000000000000000000000000000000000000114f002563363f5249"
              "53669b6d55af816900000033710546845761746b7487bd8f77d1a38a00002945"
              "a73d59bb8f74aaa387bef5a2adffb6c100004b67c95f7bddb195ccc5a9e0ffc3"
              "cfffd7e30000");
}

} // namespace
