// The queued copy of a frame: H.264/H.265 payloads get 4-byte start codes everywhere,
// other frames are copied as they are, and the copy never outgrows its block.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "decode/StandardFrame.h"
#include "media_frames.h"

namespace {

using Bytes = std::vector<unsigned char>;

// One row of the table: `type` and `codec` choose how the payload `in` is treated, and `out` is
// the payload a forced copy must hold. Rows that are not rewritten have `out` equal to `in`.
struct Case {
    const char* name;
    char type;
    uint8_t codec;
    Bytes in;
    Bytes out;
    bool rewritten; // the destination comes back (without forced copy)
};

TEST(StandardFrame, NormalisesStartCodesAsATable)
{
    // In the third row the 4-byte code at offset 0 stays and the 3-byte code at offset 6 gains one
    // zero, so 11 bytes become 12. The MJPEG and sound rows also contain 0 0 1, which shows that
    // codec and frame type are checked before the payload is touched.
    const Case cases[] = {
        {"only 4-byte codes stay", 'I', 2, {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x65, 2}, {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x65, 2}, false},
        {"3-byte code at the start", 'I', 2, {0, 0, 1, 0x65, 9, 9}, {0, 0, 0, 1, 0x65, 9, 9}, true},
        {"3-byte code after 4-byte ones", 'P', 8, {0, 0, 0, 1, 0x40, 1, 0, 0, 1, 0x26, 5},
         {0, 0, 0, 1, 0x40, 1, 0, 0, 0, 1, 0x26, 5}, true},
        {"4-byte after 3-byte", 'V', 9, {0, 0, 1, 0x41, 0, 0, 0, 1, 0x41}, {0, 0, 0, 1, 0x41, 0, 0, 0, 1, 0x41}, true},
        {"bytes before the first code kept", 'I', 1, {7, 0, 0, 1, 0x65}, {7, 0, 0, 0, 1, 0x65}, true},
        {"MJPEG untouched", 'I', 4, {0, 0, 1, 0xFF, 0xD8}, {0, 0, 1, 0xFF, 0xD8}, false},
        {"sound untouched", 'A', 2, {0, 0, 1, 2}, {0, 0, 1, 2}, false},
        {"no start code at all", 'P', 2, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vqtest::MediaFrame src = vqtest::MakeFrame(c.type, c.codec, 1000, c.in);
        auto* s = reinterpret_cast<__VQ_FRAME_S__*>(src.bytes.data());
        EXPECT_EQ(vq::StandardPayloadSize(s), c.out.size());
        // The block holds exactly header, normalised payload and padding. The 0xEE fill makes a
        // byte that was never written differ from the zeros expected in the padding.
        std::vector<uint8_t> dst(VQ_FRAME_HEAD_SIZE + c.out.size() + vq::kFramePadding, 0xEE);

        // Without the forced copy, a frame that needs no change comes back as the source pointer
        // itself, so callers must use the returned pointer and not assume `dst`.
        __VQ_FRAME_S__* got = convert_to_standard_frame(dst.data(), dst.size(), s, false);
        EXPECT_EQ(got != s, c.rewritten);

        // With the forced copy every row must land in `dst`, and `FrameSize` there is the grown
        // payload, not the source's.
        got = convert_to_standard_frame(dst.data(), dst.size(), s, true);
        ASSERT_EQ(reinterpret_cast<uint8_t*>(got), dst.data());
        ASSERT_EQ(got->frame_head.FrameSize, c.out.size());
        EXPECT_EQ(Bytes(dst.begin() + VQ_FRAME_HEAD_SIZE, dst.begin() + VQ_FRAME_HEAD_SIZE + c.out.size()), c.out);
        EXPECT_EQ(0, std::memcmp(dst.data() + 4, src.bytes.data() + 4, 8)) << "header copied";
        for (size_t i = VQ_FRAME_HEAD_SIZE + c.out.size(); i < dst.size(); ++i)
            ASSERT_EQ(dst[i], 0) << "padding zeroed at " << i;
        // The caller's frame is never changed.
        EXPECT_EQ(src.head().FrameSize, c.in.size());
    }
}

// Many short start codes grow the payload by one byte each: far beyond the 64 spare
// bytes. The size function tells how much; a block that is too small is refused.
TEST(StandardFrame, ManyShortStartCodesAreSizedAndNeverOverrun)
{
    // 500 units of 4 bytes make 2000 bytes; each unit becomes 5 bytes, so the normalised payload
    // is 2500.
    Bytes payload;
    for (int i = 0; i < 500; ++i) {
        payload.insert(payload.end(), {0, 0, 1, 0x41});
    }
    vqtest::MediaFrame src = vqtest::MakeFrame('P', 2, 1000, payload);
    auto* s = reinterpret_cast<__VQ_FRAME_S__*>(src.bytes.data());
    ASSERT_EQ(vq::StandardPayloadSize(s), payload.size() + 500);

    // Room for the source frame and its padding only, too little for the 500 added zeros, so null
    // is expected instead of a cut copy.
    std::vector<uint8_t> small(src.bytes.size() + vq::kFramePadding);
    EXPECT_EQ(convert_to_standard_frame(small.data(), small.size(), s, true), nullptr);

    // Exactly header and 2500 payload bytes: a block without room for padding is still accepted.
    std::vector<uint8_t> fit(VQ_FRAME_HEAD_SIZE + payload.size() + 500);
    __VQ_FRAME_S__* got = convert_to_standard_frame(fit.data(), fit.size(), s, true);
    ASSERT_NE(got, nullptr);
    for (int i = 0; i < 500; ++i)
        ASSERT_EQ(0, std::memcmp(fit.data() + VQ_FRAME_HEAD_SIZE + 5 * i, "\0\0\0\1\x41", 5)) << i;
}

TEST(StandardFrame, MissingArgumentsGiveNull)
{
    vqtest::MediaFrame src = vqtest::MakeFrame('I', 2, 1, {0, 0, 0, 1, 0x65});
    uint8_t dst[128];
    // Each call leaves out one thing, the destination, its size or the frame, and keeps the other
    // arguments valid.
    EXPECT_EQ(convert_to_standard_frame(nullptr, 128, reinterpret_cast<__VQ_FRAME_S__*>(src.bytes.data()), true), nullptr);
    EXPECT_EQ(convert_to_standard_frame(dst, 0, reinterpret_cast<__VQ_FRAME_S__*>(src.bytes.data()), true), nullptr);
    EXPECT_EQ(convert_to_standard_frame(dst, sizeof dst, nullptr, true), nullptr);
}

} // namespace
