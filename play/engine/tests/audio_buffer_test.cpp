// The sound code's byte buffer: space at the front is reused before the vector grows.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "audio/VQAudioBuffer.h"

TEST(VQAudioBufferTest, ReusesFrontSpaceBeforeGrowing)
{
    VQAudioBuffer b;
    EXPECT_EQ(b.writableBytes(), 2048u);
    std::vector<uint8_t> bytes(1500);
    std::iota(bytes.begin(), bytes.end(), 0);
    b.append(bytes.data(), bytes.size());
    b.hasRead(1000); // 500 readable, 1000 prependable, 548 writable
    EXPECT_EQ(b.readableBytes(), 500u);
    EXPECT_EQ(b.prependableBytes(), 1000u);

    // 1000 more fit once the readable bytes move to the front.
    b.ensureWritableBytes(1000);
    EXPECT_EQ(b.prependableBytes(), 0u);
    EXPECT_EQ(b.readableBytes(), 500u);
    EXPECT_EQ(b.writableBytes(), 1548u);
    EXPECT_EQ(b.peek()[0], static_cast<uint8_t>(1000 % 256));

    // More than front and back together: the vector grows to write + n.
    b.ensureWritableBytes(4000);
    EXPECT_EQ(b.writableBytes(), 4000u);
    EXPECT_EQ(b.readableBytes(), 500u);
    EXPECT_EQ(b.peek()[499], static_cast<uint8_t>(1499 % 256));

    // Reading everything starts again at the front.
    b.hasRead(500);
    EXPECT_EQ(b.readableBytes(), 0u);
    EXPECT_EQ(b.prependableBytes(), 0u);
}
