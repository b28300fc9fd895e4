// Pooled buffers of both generations: growth through the size classes, the 2^30 limit,
// failed allocations, hostile counts, moves, a seeded model test against std::string, and
// what a queue of them holds for a peer that sends one-byte frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "core/common/block_allocator.h"
#include "core/common/queue_memory.h"
#include "v0/common/buffer.h"
#include "v1/common/buffer.h"

namespace {

using vq_p2p::block_alloc_fn;

// Replaces the block allocator for one test and restores the system allocator after.
class AllocatorOverride {
public:
    explicit AllocatorOverride(block_alloc_fn fn) { vq_p2p::set_block_alloc(fn); }
    ~AllocatorOverride() { vq_p2p::set_block_alloc(nullptr); }
};

unsigned char* FailingAlloc(std::size_t)
{
    return nullptr;
}

template <class Buffer>
std::string ReadableOf(const Buffer& b)
{
    return b.empty() ? std::string() : std::string(reinterpret_cast<const char*>(b.read_begin()), b.readable_bytes());
}

// Brings a buffer to (capacity, read index, write index) with a pattern in the unread bytes.
template <class Buffer>
void Prepare(Buffer& b, std::uint64_t capacity, std::uint64_t read, std::uint64_t write)
{
    ASSERT_EQ(b.ensure_writeable_bytes(capacity), 0);
    ASSERT_EQ(b.capacity(), capacity);
    std::string bytes(write, '\0');
    for (std::uint64_t i = 0; i < write; ++i)
        bytes[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(b.append(bytes.data(), write), 0);
    ASSERT_EQ(b.update_read_index(read), 0);
    ASSERT_EQ(b.read_index(), read);
}

} // namespace

template <class Buffer>
class BufferTest : public ::testing::Test {};

using BufferTypes = ::testing::Types<vq_p2p::buffer, vq_p2p_v1::buffer>;
TYPED_TEST_SUITE(BufferTest, BufferTypes);

TYPED_TEST(BufferTest, FirstGrowthTakesTheSizeClass)
{
    struct Row {
        std::uint64_t need;
        std::uint64_t capacity;
    };
    const Row rows[] = {
        {0, 128},           {1, 128},           {128, 128},         {129, 192},         {193, 256},
        {257, 384},         {385, 512},         {513, 1024},        {1025, 2048},       {2049, 3072},
        {3073, 4096},       {4097, 8192},       {8193, 12288},      {12289, 16384},     {16385, 24576},
        {24577, 32768},     {32769, 49152},     {49153, 65536},     {65537, 98304},     {98305, 131072},
        {131073, 196608},   {196609, 262144},   {262145, 393216},   {393217, 524288},   {524289, 786432},
        {786433, 1048576},  {1048576, 1048576}, {1048577, 1048577}, {(1u << 30) - 1, (1u << 30) - 1},
    };
    for (const Row& row : rows) {
        TypeParam b;
        ASSERT_EQ(b.ensure_writeable_bytes(row.need), 0) << row.need;
        EXPECT_EQ(b.capacity(), row.capacity) << row.need;
        EXPECT_EQ(b.read_index(), 0u);
        EXPECT_EQ(b.write_index(), 0u);
        EXPECT_TRUE(b.has_block());
    }
}

TYPED_TEST(BufferTest, GrowthOfAFilledBuffer)
{
    // (capacity, read, write) and a request → (capacity, read, write) after; the unread
    // bytes always survive at the new read position.
    struct Row {
        std::uint64_t capacity, read, write, request;
        std::uint64_t capacity_after, read_after, write_after;
    };
    const Row rows[] = {
        {256, 50, 150, 150, 256, 0, 100},           // fits after moving the unread bytes to the front
        {256, 50, 150, 106, 256, 50, 150},          // fits as it is
        {256, 50, 150, 157, 384, 0, 100},           // new block of the class for 100 + 157
        {1024, 0, 1000, 100000, 131072, 0, 1000},   // the Part's example
        {128, 0, 128, 1048449, 1048577, 0, 128},    // beyond the classes: exactly the sum
        {128, 10, 20, 118, 128, 0, 10},             // exactly the room after the move
    };
    for (const Row& row : rows) {
        TypeParam b;
        Prepare(b, row.capacity, row.read, row.write);
        const std::string before = ReadableOf(b);
        ASSERT_EQ(b.ensure_writeable_bytes(row.request), 0);
        EXPECT_EQ(b.capacity(), row.capacity_after) << row.request;
        EXPECT_EQ(b.read_index(), row.read_after) << row.request;
        EXPECT_EQ(b.write_index(), row.write_after) << row.request;
        EXPECT_GE(b.writeable_bytes(), row.request);
        EXPECT_EQ(ReadableOf(b), before);
    }
}

TYPED_TEST(BufferTest, SizesReaching2To30AreRefused)
{
    const std::uint64_t limit = 1ull << 30;
    {
        TypeParam b;
        EXPECT_EQ(b.ensure_writeable_bytes(limit), vq_p2p_alloc_error);
        EXPECT_FALSE(b.has_block());
        EXPECT_EQ(b.capacity(), 0u);
        EXPECT_EQ(b.ensure_writeable_bytes(UINT64_MAX), vq_p2p_alloc_error);
    }
    {
        // The sum of unread bytes and the request reaches the limit: refused, unchanged.
        TypeParam b;
        Prepare(b, 1024, 0, 1000);
        EXPECT_EQ(b.ensure_writeable_bytes(limit - 1000), vq_p2p_alloc_error);
        EXPECT_EQ(b.capacity(), 1024u);
        EXPECT_EQ(b.readable_bytes(), 1000u);
        const char byte = 'x';
        EXPECT_EQ(b.append(&byte, UINT64_MAX), vq_p2p_alloc_error);
        EXPECT_EQ(b.append_zeros(limit), vq_p2p_alloc_error);
        EXPECT_EQ(b.readable_bytes(), 1000u);
        EXPECT_EQ(b.ensure_writeable_bytes(limit - 1001), 0);
        EXPECT_EQ(b.capacity(), limit - 1);
    }
}

TYPED_TEST(BufferTest, FailedAllocationsGiveMinus5AndChangeNothing)
{
    TypeParam fresh;
    TypeParam filled;
    Prepare(filled, 256, 50, 150);
    const std::string before = ReadableOf(filled);
    {
        AllocatorOverride failing(&FailingAlloc);
        EXPECT_EQ(fresh.ensure_writeable_bytes(10), vq_p2p_alloc_error);
        EXPECT_FALSE(fresh.has_block());
        const char bytes[300] = {};
        EXPECT_EQ(fresh.append(bytes, 10), vq_p2p_alloc_error);
        EXPECT_EQ(filled.append(bytes, 300), vq_p2p_alloc_error);
        EXPECT_EQ(filled.append_zeros(300), vq_p2p_alloc_error);
        EXPECT_EQ(filled.capacity(), 256u);
        EXPECT_EQ(ReadableOf(filled), before);
        // Room found by moving the unread bytes needs no allocation.
        EXPECT_EQ(filled.ensure_writeable_bytes(150), 0);
        TypeParam copy;
        EXPECT_EQ(filled.copy_to(copy), vq_p2p_alloc_error);
        EXPECT_FALSE(copy.has_block());
    }
    // The next call tries again.
    EXPECT_EQ(fresh.ensure_writeable_bytes(10), 0);
    EXPECT_EQ(fresh.capacity(), 128u);
}

TYPED_TEST(BufferTest, HostileIndexCountsAreRefused)
{
    TypeParam b;
    Prepare(b, 256, 50, 150);
    const std::string before = ReadableOf(b);
    // 100 unread bytes and 106 free ones.
    for (std::uint64_t n : {std::uint64_t{107}, std::uint64_t{1} << 40, UINT64_MAX, UINT64_MAX - 49}) {
        EXPECT_EQ(b.update_read_index(n), vq_p2p_param_err) << n;
        EXPECT_EQ(b.update_write_index(n), vq_p2p_param_err) << n;
    }
    EXPECT_EQ(b.update_read_index(101), vq_p2p_param_err);
    EXPECT_EQ(b.read_index(), 50u);
    EXPECT_EQ(b.write_index(), 150u);
    EXPECT_EQ(ReadableOf(b), before);
    // The exact counts are accepted.
    EXPECT_EQ(b.update_write_index(106), 0);
    EXPECT_EQ(b.update_read_index(b.readable_bytes()), 0);
    // A buffer without a block takes nothing either.
    TypeParam none;
    EXPECT_EQ(none.update_read_index(1), vq_p2p_param_err);
    EXPECT_EQ(none.update_write_index(1), vq_p2p_param_err);
    EXPECT_EQ(none.update_read_index(0), 0);
}

TYPED_TEST(BufferTest, EdgeCases)
{
    TypeParam b;
    EXPECT_EQ(b.append(nullptr, 10), 0);
    const char byte = 'x';
    EXPECT_EQ(b.append(&byte, 0), 0);
    EXPECT_EQ(b.append_zeros(0), 0);
    EXPECT_FALSE(b.has_block());
    EXPECT_EQ(b.append_zeros(3), 0);
    EXPECT_EQ(ReadableOf(b), std::string(3, '\0'));
    EXPECT_EQ(b.append("abc", 3), 0);
    // Consuming everything restarts both positions in the same block.
    EXPECT_EQ(b.update_read_index(6), 0);
    EXPECT_EQ(b.read_index(), 0u);
    EXPECT_EQ(b.write_index(), 0u);
    EXPECT_EQ(b.capacity(), 128u);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.append("xyz", 3), 0);
    b.reset_index();
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.capacity(), 128u);
}

TYPED_TEST(BufferTest, MovesSwapsAndCopies)
{
    const boost::asio::ip::udp::endpoint ep(boost::asio::ip::make_address("127.0.0.9"), 4321);
    TypeParam a;
    Prepare(a, 256, 50, 150);
    a.set_endpoint(ep);
    const std::string bytes = ReadableOf(a);

    TypeParam b(std::move(a));
    EXPECT_EQ(ReadableOf(b), bytes);
    EXPECT_EQ(b.capacity(), 256u);
    EXPECT_EQ(b.read_index(), 50u);
    EXPECT_EQ(b.endpoint(), ep);
    EXPECT_FALSE(a.has_block());
    EXPECT_EQ(a.capacity(), 0u);
    EXPECT_EQ(a.readable_bytes(), 0u);
    EXPECT_EQ(a.writeable_bytes(), 0u);
    // The moved-from buffer grows again from scratch.
    EXPECT_EQ(a.append("ok", 2), 0);
    EXPECT_EQ(a.capacity(), 128u);
    EXPECT_EQ(ReadableOf(a), "ok");

    TypeParam c;
    c.take_over(b);
    EXPECT_EQ(ReadableOf(c), bytes);
    EXPECT_FALSE(b.has_block());

    c.swap(a);
    EXPECT_EQ(ReadableOf(a), bytes);
    EXPECT_EQ(ReadableOf(c), "ok");
    EXPECT_EQ(a.endpoint(), ep);

    TypeParam copy;
    ASSERT_EQ(a.copy_to(copy), 0);
    EXPECT_EQ(ReadableOf(copy), bytes);
    EXPECT_EQ(copy.read_index(), 0u);
    EXPECT_EQ(copy.endpoint(), ep);
    EXPECT_EQ(ReadableOf(a), bytes);

    a = std::move(a);
    EXPECT_EQ(ReadableOf(a), bytes);
}

TEST(BufferFields, FirstGenerationMoveTakesTheMark)
{
    vq_p2p::buffer a;
    a.set_heart_beat(true);
    ASSERT_EQ(a.append("hb", 2), 0);
    vq_p2p::buffer b(std::move(a));
    EXPECT_TRUE(b.heart_beat());
    EXPECT_FALSE(a.heart_beat());
    EXPECT_EQ(vq_p2p::buffer().endpoint().port(), 0);
    EXPECT_TRUE(vq_p2p::buffer().endpoint().address().is_v4());
}

TEST(BufferFields, SecondGenerationMoveCopiesTheDescription)
{
    vq_p2p_v1::buffer a;
    a.set_desc("punch syn");
    ASSERT_EQ(a.append("x", 1), 0);
    vq_p2p_v1::buffer b(std::move(a));
    EXPECT_EQ(b.desc(), "punch syn");
    EXPECT_EQ(a.desc(), "punch syn");
    EXPECT_FALSE(a.has_block());
}

// 10^5 random appends, zero appends, consumes, in-place writes, moves and swaps, each
// checked against a std::string holding what the buffer should hold.
TYPED_TEST(BufferTest, SeededModelAgainstAString)
{
    std::mt19937_64 rng(0x5eed2026);
    TypeParam b;
    TypeParam spare;
    std::string model;
    std::string spare_model;
    auto size = [&](std::uint64_t max) { return std::uniform_int_distribution<std::uint64_t>(0, max)(rng); };
    auto big = [&]() { return size(49) == 0 ? size(300000) : size(3000); };
    // Random bytes to append are cut from one random pool.
    std::string pool(600000, '\0');
    for (char& c : pool)
        c = static_cast<char>(rng());
    for (int op = 0; op < 100000; ++op) {
        const std::uint64_t kind = size(6);
        switch (kind) {
        case 0: {
            const std::uint64_t n = big();
            const std::string bytes = pool.substr(size(pool.size() - n), n);
            ASSERT_EQ(b.append(bytes.data(), bytes.size()), 0);
            model += bytes;
            break;
        }
        case 1: {
            const std::uint64_t n = size(500);
            ASSERT_EQ(b.append_zeros(n), 0);
            model.append(n, '\0');
            break;
        }
        case 2: {
            const std::uint64_t n = size(model.size() + 10);
            const int ret = b.update_read_index(n);
            if (n <= model.size()) {
                ASSERT_EQ(ret, 0);
                model.erase(0, n);
            } else {
                ASSERT_EQ(ret, vq_p2p_param_err);
            }
            break;
        }
        case 3: {
            // Writes in place after making room, sometimes claiming more than the room.
            const std::uint64_t n = size(4000);
            ASSERT_EQ(b.ensure_writeable_bytes(n), 0);
            ASSERT_GE(b.writeable_bytes(), n);
            for (std::uint64_t i = 0; i < n; ++i)
                b.write_begin()[i] = static_cast<unsigned char>(i * 7);
            if (size(9) == 0) {
                ASSERT_EQ(b.update_write_index(b.writeable_bytes() + 1), vq_p2p_param_err);
            } else {
                ASSERT_EQ(b.update_write_index(n), 0);
                for (std::uint64_t i = 0; i < n; ++i)
                    model.push_back(static_cast<char>(static_cast<unsigned char>(i * 7)));
            }
            break;
        }
        case 4: {
            TypeParam moved(std::move(b));
            ASSERT_FALSE(b.has_block());
            ASSERT_EQ(b.readable_bytes(), 0u);
            b = std::move(moved);
            break;
        }
        case 5:
            b.swap(spare);
            std::swap(model, spare_model);
            break;
        default: {
            TypeParam copy;
            ASSERT_EQ(b.copy_to(copy), 0);
            ASSERT_EQ(ReadableOf(copy), model);
            b.take_over(copy);
            break;
        }
        }
        ASSERT_EQ(b.readable_bytes(), model.size()) << "op " << op << " kind " << kind;
        ASSERT_LE(b.read_index(), b.write_index());
        ASSERT_LE(b.write_index(), b.capacity());
        if (op % 97 == 0 || model.size() < 64) {
            ASSERT_EQ(ReadableOf(b), model) << "op " << op;
        }
    }
    EXPECT_EQ(ReadableOf(b), model);
    EXPECT_EQ(ReadableOf(spare), spare_model);
}

// A peer's one-byte frames queued behind a reader that is held back at a mark of 64 KiB,
// both ways a frame is queued (its bytes, or a buffer of its own): the queue counts the
// memory its buffers hold, so the mark bounds that memory; and each frame joins the buffer
// before it where it fits, so the blocks fill up and the mark holds about its size in
// bytes instead of a few bytes per block.
TYPED_TEST(BufferTest, OneByteFramesHeldAtAMarkFillBlocksAndCountTheirMemory)
{
    constexpr std::uint64_t kMark = 64u << 10;
    constexpr std::uint64_t kMaxFrames = 4 * kMark;
    const char byte = 'x';
    for (const bool own_buffer : {false, true}) {
        SCOPED_TRACE(own_buffer ? "a buffer of its own" : "its bytes");
        std::deque<TypeParam> queue;
        std::uint64_t counted = 0;
        std::uint64_t frames = 0;
        while (counted < kMark && frames < kMaxFrames) {
            if (own_buffer) {
                TypeParam one;
                ASSERT_EQ(one.append(&byte, 1), 0);
                counted += vq_p2p::push_joined(queue, std::move(one), true);
            } else {
                std::uint64_t grown = 0;
                ASSERT_EQ(vq_p2p::push_joined(queue, &byte, 1, true, grown), 0);
                counted += grown;
            }
            ++frames;
        }
        std::uint64_t held = 0, payload = 0, largest = 0;
        for (const auto& b : queue) {
            const std::uint64_t memory = sizeof(TypeParam) + b.capacity();
            held += memory;
            payload += b.readable_bytes();
            largest = std::max(largest, memory);
        }
        EXPECT_EQ(payload, frames);
        EXPECT_EQ(counted, held) << "the count is the memory the buffers hold";
        EXPECT_LT(frames, kMaxFrames) << "the mark was reached";
        EXPECT_LE(held, kMark + largest);
        EXPECT_GE(payload, kMark / 2) << queue.size() << " buffers for " << frames << " frames";
    }
}
