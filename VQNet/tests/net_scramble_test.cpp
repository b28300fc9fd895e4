// The mode-1 scramble: the project's golden vector, round trips, the two ranges of a
// framed message, and the head read from a scrambled copy; the hex helpers' edge cases.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "net_test_util.h"
#include "vq_common/vq_hex.h"
#include "vq_common/vq_msg_head.h"
#include "vq_common/vq_scramble.h"

using vqnettest::FromHex;
using vqnettest::ToHex;

TEST(NetScramble, GoldenVector)
{
    std::vector<std::uint8_t> data = FromHex("01 02 03 04 05 06 07");
    vqnet::vq_scramble(data.data(), data.size());
    EXPECT_EQ(ToHex(data), "0c000c060a020e");
    vqnet::vq_descramble(data.data(), data.size());
    EXPECT_EQ(ToHex(data), "01020304050607");
}

// The definition bit by bit, written apart from the library's tables.
std::vector<std::uint8_t> ScrambleByDefinition(const std::vector<std::uint8_t>& in)
{
    std::vector<std::uint8_t> out(in.size(), 0);
    for (std::size_t g = 0; g < in.size(); g += 3) {
        const std::size_t k = std::min<std::size_t>(3, in.size() - g);
        const unsigned m = static_cast<unsigned>(8 * k);
        for (unsigned j = 0; j < m; ++j) {
            const unsigned src = (7 * j + 3) % m;
            if ((in[g + src / 8] >> (src % 8)) & 1)
                out[g + j / 8] |= static_cast<std::uint8_t>(1u << (j % 8));
        }
    }
    return out;
}

TEST(NetScramble, RoundTripsAndDefinitionForLengthsUpTo64)
{
    for (std::size_t len = 0; len <= 64; ++len) {
        std::vector<std::uint8_t> plain(len);
        for (std::size_t i = 0; i < len; ++i)
            plain[i] = static_cast<std::uint8_t>(i * 37 + len * 11 + 1);
        vqnettest::Guarded g(plain);
        vqnet::vq_scramble(g.data(), g.size());
        std::vector<std::uint8_t> scrambled(g.data(), g.data() + len);
        EXPECT_EQ(scrambled, ScrambleByDefinition(plain)) << "length " << len;
        if (len >= 3) {
            EXPECT_NE(scrambled, plain) << "length " << len;
        }
        vqnet::vq_descramble(g.data(), g.size());
        EXPECT_EQ(std::vector<std::uint8_t>(g.data(), g.data() + len), plain) << "length " << len;
        EXPECT_TRUE(g.GuardsIntact()) << "length " << len;
    }
    vqnet::vq_scramble(nullptr, 5); // nothing happens
}

// A message with 8 extension bytes, scrambled (flags 0x0A): head byte 2 to extension end
// is one range, the body another.
TEST(NetScramble, MessageWithExtensionIsTwoRanges)
{
    vqnet::MsgHeadWrap h;
    h.flags = 0x0A;
    h.ack = 0;
    h.main = 617;
    h.sub = 5;
    h.size = 11;
    h.seq = 0x01020304;
    std::vector<std::uint8_t> msg(16 + 8 + 11);
    h.write(msg.data());
    for (std::size_t i = 16; i < msg.size(); ++i)
        msg[i] = static_cast<std::uint8_t>(0x30 + i);
    const std::vector<std::uint8_t> plain = msg;

    ASSERT_TRUE(vqnet::scramble_message(msg.data(), msg.size()));
    EXPECT_EQ(msg[0], 0x0A);
    std::vector<std::uint8_t> head_range(plain.begin() + 2, plain.begin() + 24);
    std::vector<std::uint8_t> body_range(plain.begin() + 24, plain.end());
    EXPECT_EQ(std::vector<std::uint8_t>(msg.begin() + 2, msg.begin() + 24), ScrambleByDefinition(head_range));
    EXPECT_EQ(std::vector<std::uint8_t>(msg.begin() + 24, msg.end()), ScrambleByDefinition(body_range));

    // The receiver learns size and codes from a descrambled copy of bytes 2-15.
    const vqnet::MsgHeadWrap peek = vqnet::peek_scrambled_head(msg.data());
    EXPECT_EQ(peek.main, 617);
    EXPECT_EQ(peek.sub, 5);
    EXPECT_EQ(peek.size, 11u);
    EXPECT_EQ(peek.extension_length(), 8u);

    ASSERT_TRUE(vqnet::descramble_message(msg.data(), msg.size()));
    EXPECT_EQ(msg, plain);
    // A length other than the head's total is refused untouched.
    EXPECT_FALSE(vqnet::scramble_message(msg.data(), msg.size() - 1));
    EXPECT_EQ(msg, plain);
}

TEST(NetHex, EdgeCases)
{
    const std::uint8_t bytes[] = {0x0A, 0xFF};
    char out5[5];
    std::memset(out5, '#', sizeof out5);
    vq_hex_to_string(bytes, 2, out5, 5);
    EXPECT_STREQ(out5, "0AFF");

    char out4[4];
    std::memset(out4, '#', sizeof out4);
    vq_hex_to_string(bytes, 2, out4, 4);
    EXPECT_EQ(std::string(out4, 4), "####");
    vq_hex_to_string(nullptr, 2, out5, 5);
    vq_hex_to_string(bytes, 0, out5, 5);

    struct Case {
        const char* text;
        int out_len;
        std::vector<std::uint8_t> want; // empty: nothing written
    };
    const Case cases[] = {
        {"0aFf", 2, {0x0A, 0xFF}},
        {"abc", 2, {}},  // odd length
        {"0aFf", 1, {}}, // output too small
        {"", 2, {}},
        {"0A0B0C", 3, {0x0A, 0x0B, 0x0C}},
    };
    for (const Case& c : cases) {
        std::uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(vq_string_to_hex(c.text, static_cast<int>(std::strlen(c.text)), out, c.out_len), 0);
        if (c.want.empty()) {
            EXPECT_EQ(out[0], 0xEE) << c.text;
        } else {
            EXPECT_EQ(std::vector<std::uint8_t>(out, out + c.want.size()), c.want) << c.text;
            EXPECT_EQ(out[c.want.size()], 0xEE) << c.text;
        }
    }
    EXPECT_TRUE(vq_is_hex_text("0aFf", 4));
    EXPECT_FALSE(vq_is_hex_text("0aFg", 4));
    EXPECT_FALSE(vq_is_hex_text("", 0));
}
