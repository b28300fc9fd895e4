// The segment layout: field offsets and byte order, the parser's length limits.
#include <gtest/gtest.h>

#include <vector>

#include "core/ptcp/ptcp_segment.h"

using namespace vq_ptcp;

// Checks the 24-byte header both ways: write_header must give the exact bytes, and parse_segment
// must recover the same fields from them. Parsing takes no copy of the payload, so a segment's
// data is usable only while the datagram's buffer lives. Sequence numbers are compared by modular
// distance, so their order survives the wrap at 2^32.
TEST(PtcpSegment, HeaderFieldsAreBigEndianAtTheirOffsets) {
    segment s;
    s.conv = 0x01020304;
    s.seq = 0x05060708;
    s.ack = 0x090a0b0c;
    s.flags = 0x44;
    s.wnd = 0xf000;
    s.tsval = 0x11121314;
    s.tsecr = 0x21222324;
    uint8_t b[24];
    write_header(b, s);
    const uint8_t want[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0x44, 0xf0, 0x00,
                              0x11, 0x12, 0x13, 0x14, 0x21, 0x22, 0x23, 0x24};
    EXPECT_EQ(0, memcmp(b, want, 24));
    segment r;
    ASSERT_EQ(parse_result::ok, parse_segment(b, 24, r));
    EXPECT_EQ(r.conv, s.conv);
    EXPECT_EQ(r.seq, s.seq);
    EXPECT_EQ(r.ack, s.ack);
    EXPECT_EQ(r.flags, s.flags);
    EXPECT_EQ(r.wnd, s.wnd);
    EXPECT_EQ(r.tsval, s.tsval);
    EXPECT_EQ(r.tsecr, s.tsecr);
    EXPECT_EQ(r.len, 0u);
    EXPECT_EQ(peek_conv(b, 24), 0x01020304u);
}

TEST(PtcpSegment, LengthLimits) {
    struct row {
        std::size_t size;
        parse_result want;
        const char* words;
    } rows[] = {
        {0, parse_result::too_short, "size(0)<head-24"},
        {23, parse_result::too_short, "size(23)<head-24"},
        {24, parse_result::ok, ""},
        {25, parse_result::ok, ""},
        {65535, parse_result::ok, ""},
        {65536, parse_result::too_long, "len(65536) > MAX_PACKET(65535)"},
    };
    // One buffer serves the rows and only the size passed in changes; it holds 65,536 bytes so
    // that the too-long row still describes real memory.
    std::vector<uint8_t> buf(65536, 0xab);
    for (const row& r : rows) {
        segment s;
        std::string why;
        EXPECT_EQ(parse_segment(buf.data(), r.size, s, &why), r.want) << r.size;
        EXPECT_EQ(why, r.words) << r.size;
        if (r.want == parse_result::ok) {
            EXPECT_EQ(s.len, r.size - 24);
            EXPECT_EQ(s.data, buf.data() + 24);
        }
    }
}

TEST(PtcpSegment, ControlByteIsNeverRead) {
    uint8_t a[30] = {0}, b[30] = {0};
    // Byte 12 lies between the acknowledgement (8 to 11) and the flags (13); a value there must
    // not leak into the parsed fields.
    b[12] = 0xff;
    segment sa, sb;
    ASSERT_EQ(parse_result::ok, parse_segment(a, 30, sa));
    ASSERT_EQ(parse_result::ok, parse_segment(b, 30, sb));
    EXPECT_EQ(sa.flags, sb.flags);
    EXPECT_EQ(sa.wnd, sb.wnd);
}

TEST(PtcpSegment, SequenceComparisonWraps) {
    // 0x10 is 32 steps after 0xfffffff0 modulo 2^32, so the numerically larger value comes first.
    EXPECT_TRUE(seq_before(0xfffffff0u, 0x10u));
    EXPECT_FALSE(seq_before(0x10u, 0xfffffff0u));
    EXPECT_TRUE(seq_before_eq(5u, 5u));
    EXPECT_EQ(seq_diff(3u, 0xffffffffu), 4);
}
