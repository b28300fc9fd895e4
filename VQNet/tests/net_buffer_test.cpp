// The network buffer's growth, compaction and index contracts, the pool's limits, and
// the stdio file helper's reads, seeks and sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "media_fixture.h"
#include "vq_common/CVQFile.h"
#include "vq_common/vq_buffer.h"

namespace {

// Byte i is seed + 7 * i, cut to eight bits. Since 7 is odd, the values repeat after 256 bytes and
// not sooner, so a block copied from a slightly wrong offset fails a memcmp. Pattern(1000,
// 11)[400] is 11 + 2800 = 2811, which leaves 251.
std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed)
{
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(seed + i * 7);
    return v;
}

// Fills a buffer with `written` bytes and consumes `consumed` of them.
void Prepare(vq::buffer& b, std::size_t written, std::size_t consumed)
{
    const auto bytes = Pattern(written, 1);
    // A failed ASSERT leaves this helper but not the test that called it, so the calling test goes
    // on with a half-prepared buffer. The macro also requires the helper to return void.
    ASSERT_EQ(b.append(bytes.data(), bytes.size()), 0);
    ASSERT_EQ(b.update_read_index(consumed), 0);
}

struct GrowthCase {
    const char* name;
    std::size_t written;   // bytes appended first (0: a new buffer)
    std::size_t consumed;  // bytes of them read
    std::uint64_t ask;     // ensure_writeable_bytes argument
    // 0 when the room was made, -10 when no block could be had. For -10 the fields below hold the
    // state before the call, since a refused request must leave the buffer as it was.
    int result;
    // Capacity and indexes are those expected after ensure_writeable_bytes, not after the
    // preparation.
    std::uint64_t capacity;
    std::uint64_t read_index;
    std::uint64_t write_index;
};

class NetBufferGrowth : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(NetBufferGrowth, Table)
{
    const GrowthCase& c = GetParam();
    vq::buffer b;
    if (c.written)
        Prepare(b, c.written, c.consumed);
    // The unread bytes are copied out before the call, because a growth can replace the block and
    // leave an old read pointer dangling. A new buffer has no block, so no pointer range is formed
    // for it.
    const std::vector<std::uint8_t> unread =
        c.written ? std::vector<std::uint8_t>(b.read_ptr(), b.read_ptr() + b.readable_bytes())
                  : std::vector<std::uint8_t>();
    EXPECT_EQ(b.ensure_writeable_bytes(c.ask), c.result);
    EXPECT_EQ(b.capacity(), c.capacity);
    EXPECT_EQ(b.read_index(), c.read_index);
    EXPECT_EQ(b.write_index(), c.write_index);
    EXPECT_LE(b.read_index(), b.write_index());
    EXPECT_LE(b.write_index(), b.capacity());
    if (c.result == 0) {
        // The room promised is a lower bound, as classes round up: asking for 1 in a new buffer
        // gives 128.
        EXPECT_GE(b.writeable_bytes(), c.ask);
        ASSERT_NE(b.data(), nullptr);
        // The unread bytes survive a compaction or a growth, at the front of the block.
        if (!unread.empty())
            EXPECT_EQ(std::memcmp(b.read_ptr(), unread.data(), unread.size()), 0);
    }
}

// With 100 bytes written and 90 read, 10 are unread in a block of 128. Asking for 28 fits behind
// the write index, so nothing moves. Asking for 100 fits once the 10 bytes go to the front (128 -
// 10 = 118). Asking for 200 needs 210, so the block becomes 256. Above 1048576 the capacity is the
// exact size. In HugeGrowNoWrap the ask is 2^64 - 6; adding the write index 100 without an
// overflow check would wrap to 94 and look as if it fitted.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetBufferGrowth,
    ::testing::Values(
        GrowthCase{"OneByteNew", 0, 0, 1, 0, 128, 0, 0},
        GrowthCase{"SixHundredNew", 0, 0, 600, 0, 1024, 0, 0},
        GrowthCase{"ExactAboveOneMiB", 0, 0, 2000000, 0, 2000000, 0, 0},
        GrowthCase{"JustAboveOneMiB", 0, 0, 1048577, 0, 1048577, 0, 0},
        GrowthCase{"ClassBoundary", 0, 0, 1048576, 0, 1048576, 0, 0},
        GrowthCase{"NoMoveWhenRoom", 100, 90, 28, 0, 128, 90, 100},
        GrowthCase{"CompactInsteadOfGrowing", 100, 90, 100, 0, 128, 0, 10},
        GrowthCase{"GrowKeepsUnread", 100, 90, 200, 0, 256, 0, 10},
        GrowthCase{"EmptyAfterReadGrows", 100, 100, 200, 0, 256, 0, 0},
        GrowthCase{"SizeZeroNew", 0, 0, 0, 0, 128, 0, 0},
        GrowthCase{"TwoToThirtyNew", 0, 0, std::uint64_t{1} << 30, -10, 0, 0, 0},
        GrowthCase{"TwoToThirtyGrow", 100, 10, std::uint64_t{1} << 30, -10, 128, 10, 100},
        GrowthCase{"HugeGrowNoWrap", 100, 10, ~std::uint64_t{0} - 5, -10, 128, 10, 100}),
    [](const ::testing::TestParamInfo<GrowthCase>& info) { return std::string(info.param.name); });

// The media connection's receive buffer: 100 unread bytes at read index 70000 of a 131072
// block, 60000 free, asking for 131072 more. Compaction cannot give room (131072 - 100 <
// 131072), so the block grows to the class holding 100 + 131072 bytes: 196608.
TEST(NetBuffer, MediaReceiveGrowthTakesTheRightClass)
{
    vq::buffer b;
    ASSERT_EQ(b.ensure_writeable_bytes(131072), 0);
    ASSERT_EQ(b.capacity(), 131072u);
    // 131072 - 71072 leaves 60000 bytes free, and reading 70972 of the 71072 leaves 100 unread.
    const auto bytes = Pattern(71072, 3);
    ASSERT_EQ(b.append(bytes.data(), bytes.size()), 0);
    ASSERT_EQ(b.update_read_index(70972), 0);
    ASSERT_EQ(b.readable_bytes(), 100u);
    ASSERT_EQ(b.writeable_bytes(), 60000u);
    ASSERT_EQ(b.ensure_writeable_bytes(131072), 0);
    // The need is 131172 bytes. The classes are therefore not just powers of two, or the result
    // would be 262144.
    EXPECT_EQ(b.capacity(), 196608u);
    EXPECT_EQ(b.read_index(), 0u);
    EXPECT_EQ(b.write_index(), 100u);
    EXPECT_EQ(std::memcmp(b.data(), bytes.data() + 70972, 100), 0);
}

TEST(NetBuffer, FullConsumeRestartsAtTheFront)
{
    vq::buffer b;
    const auto first = Pattern(300, 5);
    ASSERT_EQ(b.append(first.data(), first.size()), 0);
    // The block's address is kept to show that the second append reuses it and does not take
    // another.
    const std::uint8_t* block = b.data();
    ASSERT_EQ(b.update_read_index(300), 0);
    // Reading the last unread byte sets both indexes back to 0, so the read index is 0 here and
    // not 300. Code that keeps an old index across a full read would point at the wrong place.
    EXPECT_EQ(b.read_index(), 0u);
    EXPECT_EQ(b.write_index(), 0u);
    const auto second = Pattern(20, 9);
    ASSERT_EQ(b.append(second.data(), second.size()), 0);
    EXPECT_EQ(b.data(), block);
    EXPECT_EQ(b.read_index(), 0u);
    EXPECT_EQ(std::memcmp(b.data(), second.data(), 20), 0);
}

TEST(NetBuffer, EmptyAppendTakesNoBlock)
{
    vq::buffer b;
    const std::uint8_t byte = 1;
    // A null pointer counts as nothing to append even with a length of 10, and the result is still
    // 0. A successful append therefore does not prove that data() is non-null.
    EXPECT_EQ(b.append(nullptr, 10), 0);
    EXPECT_EQ(b.append(&byte, 0), 0);
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.capacity(), 0u);
}

TEST(NetBuffer, IndexContractsRefuseOverruns)
{
    vq::buffer b;
    ASSERT_EQ(b.ensure_writeable_bytes(10), 0);
    // The arguments are distances to advance, not new positions. The request for 10 gave a block
    // of 128, so 129 is one too many, and a refused step leaves the index where it was.
    EXPECT_EQ(b.update_write_index(129), vq::buffer::kBadIndex);
    EXPECT_EQ(b.write_index(), 0u);
    ASSERT_EQ(b.update_write_index(50), 0);
    EXPECT_EQ(b.update_read_index(51), vq::buffer::kBadIndex);
    EXPECT_EQ(b.read_index(), 0u);
    ASSERT_EQ(b.update_read_index(20), 0);
    EXPECT_EQ(b.readable_bytes(), 30u);
    // The write index is 50, so 79 would reach 129 and is refused, while 78 reaches 128 exactly.
    // The 20 bytes already read at the front do not count as room.
    EXPECT_EQ(b.update_write_index(79), vq::buffer::kBadIndex);
    EXPECT_EQ(b.update_write_index(78), 0);
    EXPECT_EQ(b.writeable_bytes(), 0u);
}

TEST(NetBuffer, PoolLimits)
{
    vq::buffer_pool& pool = vq::buffer_pool::instance();
    EXPECT_EQ(&pool, &vq::buffer_pool::instance());
    // Both ends are refused with null: a size of zero, and 2^30, the same size that gives -10 in
    // the growth table.
    EXPECT_EQ(pool.alloc(0), nullptr);
    EXPECT_EQ(pool.alloc(std::size_t{1} << 30), nullptr);
    std::uint8_t* one = pool.alloc(1);
    ASSERT_NE(one, nullptr);
    pool.free(one);
}

// An allocator failure is a result, never an abort.
TEST(NetBuffer, AllocatorFailureIsAResult)
{
    {
        vq::buffer b;
        // The count belongs to the pool and not to one buffer, so the next allocation anywhere
        // uses it up. The append below then succeeds, which shows that a buffer stays usable after
        // a failure.
        vq::buffer_pool::fail_next_allocs_for_tests(1);
        EXPECT_EQ(b.ensure_writeable_bytes(1), -10);
        EXPECT_EQ(b.capacity(), 0u);
        EXPECT_EQ(b.data(), nullptr);
        const auto bytes = Pattern(10, 1);
        EXPECT_EQ(b.append(bytes.data(), bytes.size()), 0);
        EXPECT_EQ(b.capacity(), 128u);
    }
    {
        vq::buffer b;
        // 128 bytes fill the smallest class exactly, so one more byte forces a growth, and that
        // growth meets the failure.
        const auto bytes = Pattern(128, 1);
        ASSERT_EQ(b.append(bytes.data(), bytes.size()), 0);
        vq::buffer_pool::fail_next_allocs_for_tests(1);
        EXPECT_EQ(b.append(bytes.data(), 1), -10);
        EXPECT_EQ(b.capacity(), 128u);
        EXPECT_EQ(b.readable_bytes(), 128u);
        EXPECT_EQ(std::memcmp(b.data(), bytes.data(), 128), 0);
    }
    // Clears a failure that was armed but not used up, which would otherwise hit a later test.
    vq::buffer_pool::fail_next_allocs_for_tests(0);
}

TEST(NetBuffer, MoveHandsTheBlockOver)
{
    vq::buffer a;
    const auto bytes = Pattern(40, 2);
    ASSERT_EQ(a.append(bytes.data(), bytes.size()), 0);
    vq::buffer b(std::move(a));
    // The source of a move gives up its block, so two buffers cannot return the same block to the
    // pool. Construction and assignment are both checked.
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(a.capacity(), 0u);
    EXPECT_EQ(b.readable_bytes(), 40u);
    vq::buffer c;
    c = std::move(b);
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(std::memcmp(c.read_ptr(), bytes.data(), 40), 0);
}

// A file of `n` known bytes.
std::string MakeFile(const vqtest::TempDir& dir, std::size_t n)
{
    const std::string path = dir.file("data.bin");
    const auto bytes = Pattern(n, 11);
    FILE* f = std::fopen(path.c_str(), "wb");
    // EXPECT is used because ASSERT cannot leave a function that returns a value; the check below
    // then guards the null file.
    EXPECT_NE(f, nullptr);
    if (f) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    return path;
}

TEST(NetFile, NothingOpen)
{
    CVQFile f;
    std::uint8_t byte = 0;
    // A value the call would not produce by chance: a failed GetSize must leave the caller's
    // variable alone.
    unsigned long long size = 7;
    EXPECT_EQ(f.Read(&byte, 1), 1);
    EXPECT_EQ(f.Seek(0, SEEK_SET), 1);
    EXPECT_EQ(f.GetSize(size), 1);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(f.Close(), 0);
    EXPECT_EQ(f.Create("/nonexistent-folder/none.bin", true), 1);
    EXPECT_EQ(f.Create(nullptr, true), 1);
}

TEST(NetFile, SizeFromTheMiddleKeepsThePosition)
{
    vqtest::TempDir dir;
    const std::string path = MakeFile(dir, 1000);
    CVQFile f;
    ASSERT_EQ(f.Create(path.c_str(), true), 0);
    ASSERT_EQ(f.Seek(400, SEEK_SET), 0);
    unsigned long long size = 0;
    ASSERT_EQ(f.GetSize(size), 0);
    // GetSize gives the bytes from the current position to the end, 1000 - 400 = 600, not the
    // whole length. The read below must still return byte 400, so measuring may not move the
    // position.
    EXPECT_EQ(size, 600u);
    std::uint8_t byte = 0;
    ASSERT_EQ(f.Read(&byte, 1), 0);
    EXPECT_EQ(byte, Pattern(1000, 11)[400]);
    EXPECT_EQ(f.Seek(-5000, SEEK_CUR), 1);
}

// 100 bytes asked with 40 left: 0, the 40 bytes, and zeros in place of the rest.
TEST(NetFile, ShortLastPieceIsZeroFilled)
{
    vqtest::TempDir dir;
    const std::string path = MakeFile(dir, 1000);
    const auto bytes = Pattern(1000, 11);
    CVQFile f;
    ASSERT_EQ(f.Create(path.c_str(), true), 0);
    ASSERT_EQ(f.Seek(960, SEEK_SET), 0);
    // Filled with 0xEE so that the zeros checked at 40 and 99 must have been written by Read.
    std::vector<std::uint8_t> out(100, 0xEE);
    std::size_t got = 99;
    EXPECT_EQ(f.Read(out.data(), out.size(), &got), 0);
    EXPECT_EQ(got, 40u);
    EXPECT_EQ(std::memcmp(out.data(), bytes.data() + 960, 40), 0);
    EXPECT_EQ(out[40], 0);
    EXPECT_EQ(out[99], 0);
    // At the end of the file Read still returns 0. A caller has to look at the count, here 0, to
    // know when to stop; the result alone would let it loop on zeros.
    EXPECT_EQ(f.Read(out.data(), 10, &got), 0);
    EXPECT_EQ(got, 0u);
}

TEST(NetFile, WriteModeCreatesAndReadFailsThere)
{
    vqtest::TempDir dir;
    const std::string path = dir.file("out.bin");
    CVQFile f;
    ASSERT_EQ(f.Create(path.c_str(), false), 0);
    std::uint8_t byte = 0;
    // A file opened for writing cannot be read: an error, not an end of file.
    EXPECT_EQ(f.Read(&byte, 1), 1);
    EXPECT_EQ(f.Close(), 0);
    EXPECT_EQ(f.Close(), 0);
    CVQFile g;
    EXPECT_EQ(g.Create(path.c_str(), true), 0);
    // Starts at 9 so that the 0 below comes from the call: the write mode made a file that exists
    // and is empty.
    unsigned long long size = 9;
    EXPECT_EQ(g.GetSize(size), 0);
    EXPECT_EQ(size, 0u);
}

} // namespace
