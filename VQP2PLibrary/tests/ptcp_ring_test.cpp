// The byte ring under both engines: whole writes, wrapping reads, data placed beyond the
// stored bytes and counted in later.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "core/ptcp/ring_buffer.h"

using vq_ptcp::ring_buffer;

// Drives the ring with a few bytes at a time, so that full, wrapped and empty states are reached
// by hand. A write that does not fit changes nothing, while a read hands over what is there and
// returns that count.
TEST(PtcpRing, WriteIsWholeOrNothing) {
    ring_buffer r(10, 1);
    uint8_t d[11];
    std::iota(d, d + 11, 0);
    EXPECT_FALSE(r.write(d, 11));
    EXPECT_EQ(r.stored(), 0u);
    EXPECT_TRUE(r.write(d, 10));
    EXPECT_FALSE(r.write(d, 1));
    EXPECT_EQ(r.free_space(), 0u);
}

TEST(PtcpRing, ReadAndWriteWrapAroundTheEnd) {
    ring_buffer r(8, 1);
    uint8_t in[6] = {1, 2, 3, 4, 5, 6}, out[8] = {0};
    ASSERT_TRUE(r.write(in, 6));
    EXPECT_EQ(r.read(out, 5), 5u);
    ASSERT_TRUE(r.write(in, 6)); // wraps: positions 6,7,0..3
    EXPECT_EQ(r.stored(), 7u);
    EXPECT_EQ(r.read(out, 8), 7u);
    const uint8_t want[7] = {6, 1, 2, 3, 4, 5, 6};
    EXPECT_EQ(0, memcmp(out, want, 7));
    EXPECT_EQ(r.read(out, 8), 0u);
    // The last full read started at position 5 and took 7 bytes; 12 has to fold back below the
    // capacity of 8.
    EXPECT_LT(r.read_position(), r.capacity());
}

TEST(PtcpRing, OutOfOrderPlacementThenCommit) {
    ring_buffer r(8, 1);
    uint8_t a[3] = {1, 2, 3}, b[3] = {4, 5, 6}, out[8];
    EXPECT_TRUE(r.write_at(3, b, 3));
    EXPECT_EQ(r.stored(), 0u);
    EXPECT_FALSE(r.write_at(6, b, 3)); // beyond the free space
    EXPECT_TRUE(r.write_at(0, a, 3));
    // Nothing placed by write_at can be read until commit adds it to the stored count.
    EXPECT_TRUE(r.commit(6));
    EXPECT_EQ(r.read(out, 8), 6u);
    const uint8_t want[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(0, memcmp(out, want, 6));
}

TEST(PtcpRing, PeekAndConsumeForResending) {
    ring_buffer r(8, 1);
    uint8_t in[7] = {1, 2, 3, 4, 5, 6, 7}, out[4];
    r.write(in, 5);
    r.consume(4);
    r.write(in, 7); // stored: 5,1,2,3,4,5,6,7 wrapping
    ASSERT_TRUE(r.peek(2, out, 4));
    const uint8_t want[4] = {2, 3, 4, 5};
    EXPECT_EQ(0, memcmp(out, want, 4));
    // Only 2 bytes remain after offset 6, so a peek of 4 fails instead of coming back short.
    EXPECT_FALSE(r.peek(6, out, 4));
    EXPECT_EQ(r.stored(), 8u);
}
