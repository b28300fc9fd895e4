// V0 packs (cuts at the 8192-byte boundary, pack and datagram checks) and V1 frame
// messages (clear and sealed, opened back, malformed ones refused).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "net_test_util.h"
#include "vq_common/aes_256_gcm.h"
#include "vq_common/vq_bytes.h"
#include "vq_common/vq_media_pack.h"
#include "vq_common/vq_sequence.h"

namespace {

// Builds a 40-byte header plus frame_size body bytes: "ZKFm" at 0, type 'I' at 4, the frame number
// at 8 and the body size at 12. That size leaves out the header, so a frame takes frame_size + 40
// bytes.
std::vector<std::uint8_t> MakeFrame(std::uint32_t frame_size, std::uint32_t frame_no)
{
    std::vector<std::uint8_t> f(40 + std::size_t{frame_size});
    std::memcpy(f.data(), "ZKFm", 4);
    f[4] = 'I';
    vqnet::store_u32(f.data() + 8, frame_no);
    vqnet::store_u32(f.data() + 12, frame_size);
    for (std::size_t i = 40; i < f.size(); ++i)
        f[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return f;
}

// Asks for packs 0, 1, 2 and so on until v0_build_pack returns 0, as it does for the number past
// the last pack. The count thus comes from the builder itself and can be held against
// v0_pack_count.
std::vector<std::vector<std::uint8_t>> Cut(const std::vector<std::uint8_t>& frame)
{
    std::vector<std::vector<std::uint8_t>> packs;
    std::vector<std::uint8_t> buf(vqnet::kPackDatagramMax);
    for (std::uint32_t no = 0;; ++no) {
        const std::size_t n = vqnet::v0_build_pack(frame.data(), frame.size(), no, buf.data(), buf.size());
        if (n == 0)
            break;
        packs.emplace_back(buf.begin(), buf.begin() + n);
    }
    return packs;
}

} // namespace

// The slot limit applies to header and body together: 8152 + 40 = 8192 fills one pack, 8153 spills
// one byte into a second, and 20000 + 40 gives 8192 + 8192 + 3656. A body of 0 still makes one
// pack, holding the bare header.
TEST(NetV0, CutsAtTheSlotBoundary)
{
    const struct {
        std::uint32_t frame_size;
        std::vector<std::size_t> payloads;
    } cases[] = {
        {0, {40}},
        {8152, {8192}},
        {8153, {8192, 1}},
        {20000, {8192, 8192, 3656}},
    };
    for (const auto& c : cases) {
        const std::vector<std::uint8_t> frame = MakeFrame(c.frame_size, 900 + c.frame_size);
        const auto packs = Cut(frame);
        ASSERT_EQ(packs.size(), c.payloads.size()) << c.frame_size;
        EXPECT_EQ(vqnet::v0_pack_count(c.frame_size), c.payloads.size());
        std::vector<std::uint8_t> joined;
        for (std::size_t i = 0; i < packs.size(); ++i) {
            const vqnet::PackHead h = vqnet::PackHead::read(packs[i].data());
            EXPECT_EQ(h.flags, 1);
            EXPECT_EQ(h.pack_type, 0);
            EXPECT_EQ(h.pack_count, c.payloads.size());
            EXPECT_EQ(h.frame_no, 900 + c.frame_size);
            EXPECT_EQ(h.pack_no, i);
            EXPECT_EQ(h.payload_len, c.payloads[i]);
            EXPECT_EQ(packs[i].size(), 12 + c.payloads[i]);
            EXPECT_TRUE(vqnet::v0_pack_acceptable(h));
            EXPECT_TRUE(vqnet::v0_datagram_consistent(packs[i].data(), packs[i].size()));
            // Dropping each 12-byte pack head and joining the payloads in order must restore the
            // whole frame, since the frame's own header travels as the first 40 bytes of pack 0.
            joined.insert(joined.end(), packs[i].begin() + 12, packs[i].end());
        }
        EXPECT_EQ(joined, frame) << c.frame_size;
    }
    // A frame whose header claims more than is held is not cut.
    const std::vector<std::uint8_t> frame = MakeFrame(100, 1);
    std::vector<std::uint8_t> out(vqnet::kPackDatagramMax);
    EXPECT_EQ(vqnet::frame_total_length(frame.data(), frame.size() - 1), 0u);
    // The frame is complete here with 140 bytes, but its single pack needs 12 + 140 = 152 and the
    // output is declared as 100, so nothing is built.
    EXPECT_EQ(vqnet::v0_build_pack(frame.data(), 140, 0, out.data(), 100), 0u);
}

TEST(NetV0, MalformedPacksAndDatagrams)
{
    vqnet::PackHead h;
    h.pack_count = 3;
    h.pack_no = 3; // number = count
    h.payload_len = 100;
    EXPECT_FALSE(vqnet::v0_pack_acceptable(h));
    h.pack_no = 2;
    h.payload_len = 8193;
    EXPECT_FALSE(vqnet::v0_pack_acceptable(h));
    h.pack_type = 5; // another type passes unchecked
    // payload_len is still 8193, so this shows that a pack of type 5 skips the length limit.
    EXPECT_TRUE(vqnet::v0_pack_acceptable(h));

    // payload is the length the head claims, size the bytes received. They agree when size = 12 +
    // payload + (flags & 0xFC): flags 1 gives 112 and flags 1 | 8 gives 120. The 8461 case adds up
    // too, 12 + 8197 + 252, so the sum alone cannot refuse it.
    struct Case {
        const char* what;
        std::uint8_t flags;
        std::uint16_t payload;
        std::size_t size;
        bool ok;
    } cases[] = {
        {"exact", 1, 100, 112, true},
        {"exact with extension", 1 | 8, 100, 120, true},
        {"one byte more", 1, 100, 113, false},
        {"one byte less", 1, 100, 111, false},
        {"extension not counted", 1 | 8, 100, 112, false},
        {"over 8460", 1 | 0xFC, 8197, 8461, false},
        {"under a head", 1, 0, 11, false},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> d(c.size, 0);
        if (c.size >= 12) {
            vqnet::PackHead p;
            p.flags = c.flags;
            p.pack_count = 1;
            p.payload_len = c.payload;
            p.write(d.data());
        }
        EXPECT_EQ(vqnet::v0_datagram_consistent(d.data(), d.size()), c.ok) << c.what;
    }
}

// A V1 message is a 16-byte outer head, a 272-byte block, a 16-byte inner head and the frame.
// Sealing covers the inner head and the frame and adds 28 bytes. With this 5040-byte frame the
// message has 5344 bytes clear and 5372 sealed.
TEST(NetV1, ClearAndSealedFramesOpenBack)
{
    std::vector<std::uint8_t> key(32);
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(200 - i);
    const vqnet::envelope_keys keys{key.data(), key.size(), nullptr, 0};
    for (bool encrypt : {false, true}) {
        const std::vector<std::uint8_t> frame = MakeFrame(5000, 33);
        std::vector<std::uint8_t> msg;
        // The inner sequence number comes from a shared counter that other builds advance as well,
        // so it is read just before the build and compared as a difference. The outer number is
        // the caller's argument, 21.
        const std::uint32_t counter_before = vqnet::frame_message_sequence.load();
        ASSERT_TRUE(vqnet::build_frame_msg_v1(frame.data(), frame.size(), encrypt, 21, 4, keys, msg));
        const std::size_t inner = 16 + frame.size();
        ASSERT_EQ(msg.size(), 16 + 272 + inner + (encrypt ? 28 : 0));
        const vqnet::MsgHeadWrap outer = vqnet::MsgHeadWrap::read(msg.data());
        EXPECT_EQ(outer.main, vqnet::kMainEnvelope);
        EXPECT_EQ(outer.size, msg.size() - 16);
        EXPECT_EQ(outer.seq, 21u);
        EXPECT_EQ(vqnet::load_u32(msg.data() + 16), 272u);
        // The block's word at offset 8 tells the two forms apart: 0 for a clear message, otherwise
        // the sealed length, here 5056 + 28 = 5084.
        EXPECT_EQ(vqnet::load_u32(msg.data() + 16 + 8), encrypt ? inner + 28 : 0u);
        EXPECT_EQ(vqnet::load_u32(msg.data() + 16 + 24), 4u);
        if (!encrypt) {
            const vqnet::MsgHeadWrap in = vqnet::MsgHeadWrap::read(msg.data() + 16 + 272);
            EXPECT_EQ(in.main, 0);
            EXPECT_EQ(in.size, frame.size());
            EXPECT_EQ(in.seq, counter_before + 1);
        }

        vqnet::FrameBuf buf;
        ASSERT_TRUE(buf.reserve(outer.size));
        // The buffer gets the body without the outer head, which open_frame_msg_v1 takes by a
        // separate pointer. Offsets therefore count from the block: 272 + 16 = 288 for a clear
        // frame, 316 for a sealed one.
        std::memcpy(buf.data.get(), msg.data() + 16, outer.size);
        const vqnet::v1_frame_result r = vqnet::open_frame_msg_v1(msg.data(), buf, keys);
        ASSERT_EQ(r.error, vqnet::wire_error::ok) << encrypt;
        EXPECT_EQ(r.encrypted_length, encrypt ? inner + 28 : 0u);
        EXPECT_EQ(buf.frame_length, frame.size());
        EXPECT_EQ(buf.frame_offset, 272 + 16 + (encrypt ? 28u : 0u));
        EXPECT_EQ(std::vector<std::uint8_t>(buf.data.get() + buf.frame_offset,
                                            buf.data.get() + buf.frame_offset + buf.frame_length),
                  frame);
    }
}

TEST(NetV1, MalformedFrameMessagesAreRefused)
{
    std::vector<std::uint8_t> key(32, 9);
    const vqnet::envelope_keys keys{key.data(), key.size(), nullptr, 0};
    const std::vector<std::uint8_t> frame = MakeFrame(300, 1);
    std::vector<std::uint8_t> clear, sealed;
    ASSERT_TRUE(vqnet::build_frame_msg_v1(frame.data(), frame.size(), false, 1, 4, keys, clear));
    ASSERT_TRUE(vqnet::build_frame_msg_v1(frame.data(), frame.size(), true, 1, 4, keys, sealed));

    struct Case {
        const char* what;
        std::vector<std::uint8_t> msg;
        std::function<void(std::vector<std::uint8_t>&)> change;
        vqnet::wire_error want;
    };
    // In a clear message the frame's size field sits at 16 + 272 + 16 + 12, and 301 claims one
    // byte more than was sent. 0xFFFFFFF0 plus the 40-byte header wraps to 24 in 32 bits, so the
    // comparison must not be made on the wrapped sum. The sealed length is 16 + 340 + 28 = 384:
    // one more runs past the body, while 28 leaves nothing for an inner head. The last two cases
    // flip one bit each, as the outer head is authenticated together with the sealed bytes.
    const std::vector<Case> cases = {
        {"frame size past the bytes received", clear,
         [](auto& m) { vqnet::store_u32(m.data() + 16 + 272 + 16 + 12, 301); }, vqnet::wire_error::bad_inner},
        {"frame size huge", clear,
         [](auto& m) { vqnet::store_u32(m.data() + 16 + 272 + 16 + 12, 0xFFFFFFF0u); }, vqnet::wire_error::bad_inner},
        {"block length past the body", clear, [](auto& m) { vqnet::store_u32(m.data() + 16, 0x7FFFFFFF); },
         vqnet::wire_error::bad_block},
        {"block length under 272", clear, [](auto& m) { vqnet::store_u32(m.data() + 16, 100); },
         vqnet::wire_error::bad_block},
        {"not a 10003 message", clear, [](auto& m) { m[4] = 1; }, vqnet::wire_error::bad_length},
        {"cipher length past the body", sealed,
         [](auto& m) { vqnet::store_u32(m.data() + 16 + 8, vqnet::load_u32(m.data() + 16 + 8) + 1); },
         vqnet::wire_error::bad_cipher_length},
        {"cipher length 28", sealed, [](auto& m) { vqnet::store_u32(m.data() + 16 + 8, 28); },
         vqnet::wire_error::bad_cipher_length},
        {"tag changed", sealed, [](auto& m) { m.back() ^= 1; }, vqnet::wire_error::auth_failed},
        {"outer head changed", sealed, [](auto& m) { m[12] ^= 1; }, vqnet::wire_error::auth_failed},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> m = c.msg;
        c.change(m);
        vqnet::FrameBuf buf;
        const std::uint32_t size = vqnet::load_u32(m.data() + 8);
        ASSERT_TRUE(buf.reserve(size));
        std::memcpy(buf.data.get(), m.data() + 16, size);
        EXPECT_EQ(vqnet::open_frame_msg_v1(m.data(), buf, keys).error, c.want) << c.what;
        // frame_length stays 0 on each refusal, so a caller going by the length finds no frame.
        EXPECT_EQ(buf.frame_length, 0u) << c.what;
    }
    // A body over 16 MiB gets no buffer.
    vqnet::FrameBuf buf;
    EXPECT_FALSE(buf.reserve(0x1000001));
    // The buffer grows by replacement and keeps its size for smaller messages.
    ASSERT_TRUE(buf.reserve(100));
    const std::uint8_t* first = buf.data.get();
    ASSERT_TRUE(buf.reserve(50));
    EXPECT_EQ(buf.data.get(), first);
    ASSERT_TRUE(buf.reserve(200));
    EXPECT_EQ(buf.capacity, 200u);
}

namespace {

// The packs of `frame` as received PackBufs (flags 1: 8192-byte slots; flags 0: 1400).
std::vector<vqnet::PackBuf> Packs(const std::vector<std::uint8_t>& frame, std::uint8_t flags = 1)
{
    const std::size_t slot = (flags & 3) ? 8192 : 1400;
    const std::size_t count = (frame.size() + slot - 1) / slot;
    std::vector<vqnet::PackBuf> packs(count);
    for (std::size_t no = 0; no < count; ++no) {
        vqnet::PackHead h;
        h.flags = flags;
        h.pack_count = static_cast<std::uint16_t>(count);
        h.frame_no = vqnet::load_u32(frame.data() + 8);
        h.pack_no = static_cast<std::uint16_t>(no);
        // Each pack is full except possibly the last: a 20040-byte frame leaves 20040 - 16384 =
        // 3656 bytes for pack 2.
        const std::size_t len = std::min(slot, frame.size() - no * slot);
        h.payload_len = static_cast<std::uint16_t>(len);
        h.write(packs[no].data);
        std::memcpy(packs[no].data + 12, frame.data() + no * slot, len);
        packs[no].length = 12 + len;
    }
    return packs;
}

// Changes the type byte alone. In the assembly tests 'I' is the key frame that ends a wait, which
// an 'A' frame does not.
std::vector<std::uint8_t> Typed(char type, std::uint32_t frame_size, std::uint32_t frame_no)
{
    std::vector<std::uint8_t> f = MakeFrame(frame_size, frame_no);
    f[4] = static_cast<std::uint8_t>(type);
    return f;
}

// Feeds every pack; the number of frames completed, the last one compared with `frame`.
int Feed(vqnet::FrameBuf& buf, const std::vector<vqnet::PackBuf>& packs, bool check,
         const std::vector<std::uint8_t>* frame = nullptr)
{
    int done = 0;
    for (const vqnet::PackBuf& p : packs)
        if (vqnet::FrameBuf::AddPack(buf, p, check)) {
            ++done;
            if (frame) {
                EXPECT_EQ(buf.frame_length, frame->size());
                EXPECT_EQ(std::memcmp(buf.data.get() + buf.frame_offset, frame->data(), frame->size()), 0);
            }
        }
    return done;
}

} // namespace

// With the 40-byte header added, 1360 and 1361 lie on either side of a full 1400-byte slot, 8152
// and 8153 of a full 8192-byte one. 70000 makes 9 large or 51 small packs. One FrameBuf takes all
// sizes in turn, so nothing left from one frame may disturb the next.
TEST(NetV0Assembly, FramesOfOneAndSeveralPacksInBothSlotSizes)
{
    for (std::uint8_t flags : {std::uint8_t{1}, std::uint8_t{0}}) {
        vqnet::FrameBuf buf;
        for (std::uint32_t size : {1u, 100u, 1360u, 1361u, 8152u, 8153u, 70000u}) {
            const std::vector<std::uint8_t> f = Typed('I', size, size + 1);
            EXPECT_EQ(Feed(buf, Packs(f, flags), true, &f), 1) << size << " flags " << int(flags);
        }
        // Blocks grow in steps of 64 KiB, sized by the first pack's count.
        EXPECT_EQ(buf.capacity % 65536, 0u);
        EXPECT_GE(buf.capacity, 70040u);
    }
    // A bare header holds no frame when checked; unchecked it is handed out.
    vqnet::FrameBuf bare;
    EXPECT_EQ(Feed(bare, Packs(Typed('I', 0, 1)), true), 0);
    EXPECT_EQ(Feed(bare, Packs(Typed('I', 0, 2)), false), 1);
    vqnet::FrameBuf one;
    ASSERT_EQ(Feed(one, Packs(Typed('I', 100, 1)), true), 1);
    EXPECT_EQ(one.capacity, 65536u);
    // Nine full slots need 73728 bytes, more than the 65536 held, so the block moves up one step
    // to 131072.
    ASSERT_EQ(Feed(one, Packs(Typed('I', 9 * 8192 - 40, 2)), true), 1);
    EXPECT_EQ(one.capacity, 131072u);
}

TEST(NetV0Assembly, LossesWaitForAKeyFrame)
{
    vqnet::FrameBuf buf;
    const std::vector<std::uint8_t> key = Typed('I', 20000, 10);
    const auto key_packs = Packs(key);
    // The key frame loses its last pack; the next frame starts.
    for (std::size_t i = 0; i + 1 < key_packs.size(); ++i)
        EXPECT_FALSE(vqnet::FrameBuf::AddPack(buf, key_packs[i], true));
    const std::vector<std::uint8_t> p = Typed('P', 3000, 11);
    // Frame 11 fits in one pack and is whole, yet it is held back: frame 10 got only two of its
    // three packs, and the start of another frame turns that loss into key_wait.
    EXPECT_EQ(Feed(buf, Packs(p), true), 0);
    EXPECT_TRUE(buf.key_wait);
    // Without the check the same frame comes out.
    vqnet::FrameBuf unchecked;
    // Set by hand to show that an unchecked feed ignores the wait.
    unchecked.key_wait = true;
    EXPECT_EQ(Feed(unchecked, Packs(p), false, &p), 1);
    // A sound frame does not end the wait; a key frame does and is remembered.
    EXPECT_EQ(Feed(buf, Packs(Typed('A', 320, 12)), true), 0);
    const std::vector<std::uint8_t> next_key = Typed('I', 9000, 13);
    EXPECT_EQ(Feed(buf, Packs(next_key), true, &next_key), 1);
    EXPECT_FALSE(buf.key_wait);
    EXPECT_EQ(buf.last_key_frame_no, 13u);
    // The frame 11 refused above now comes out although its number is below 13: once the wait is
    // over, a lower number does not hold it back.
    EXPECT_EQ(Feed(buf, Packs(p), true, &p), 1);
}

TEST(NetV0Assembly, HostilePacksDropTheFrame)
{
    const std::vector<std::uint8_t> f = Typed('I', 20000, 7);
    // The changes write straight into the pack head: type at 1, count at 2, number at 8. 2049
    // slots of 8192 bytes are one slot over 16 MiB. Flags 0 on pack 0 shrink its slot to 1400
    // while it still claims 8192. A length of 100 falls short of the 3656 bytes pack 2 claims, and
    // a header size of 30000 exceeds the 20040 bytes assembled.
    struct Case {
        const char* what;
        std::function<void(std::vector<vqnet::PackBuf>&)> change;
    } cases[] = {
        {"pack type not 0", [](auto& v) { v[1].data[1] = 6; }},
        {"number not below the frame's count", [](auto& v) { vqnet::store_u16(v[1].data + 8, 3); }},
        {"later pack claims a larger count", [](auto& v) {
             vqnet::store_u16(v[1].data + 2, 60000);
             vqnet::store_u16(v[1].data + 8, 50000);
         }},
        {"count beyond 16 MiB of slots", [](auto& v) {
             for (auto& p : v)
                 vqnet::store_u16(p.data + 2, 2049);
         }},
        {"count 0", [](auto& v) {
             for (auto& p : v)
                 vqnet::store_u16(p.data + 2, 0);
         }},
        {"payload over a 1400-byte slot", [](auto& v) { v[0].data[0] = 0; }},
        {"payload past the pack received", [](auto& v) { v[2].length = 100; }},
        {"header claims more than assembled", [](auto& v) { vqnet::store_u32(v[0].data + 12 + 12, 30000); }},
    };
    for (const Case& c : cases) {
        auto packs = Packs(f);
        c.change(packs);
        vqnet::FrameBuf buf;
        EXPECT_EQ(Feed(buf, packs, true), 0) << c.what;
        EXPECT_TRUE(buf.key_wait) << c.what;
        // Three slots take 24576 bytes, so one 64 KiB step is enough; a claimed count of 60000 or
        // 2049 must not bring a larger block.
        EXPECT_LE(buf.capacity, 65536u) << c.what;
        // The next key frame comes through whole.
        const std::vector<std::uint8_t> next = Typed('I', 500, 8);
        EXPECT_EQ(Feed(buf, Packs(next), true, &next), 1) << c.what;
    }
}

TEST(NetV0Assembly, PacksThatDisagreeWithTheirFirstPackDropTheFrame)
{
    // A frame of 47 packs in 1400-byte slots: its block holds 47 * 1400 bytes (rounded to
    // 64 KiB), so a later pack in 8192-byte slots would land far past it.
    const std::vector<std::uint8_t> f = Typed('I', 47 * 1400 - 40 - 700, 7);
    const auto full_slot = [](vqnet::PackBuf& p, std::uint8_t flags, std::size_t len) {
        p.data[0] = flags;
        vqnet::store_u16(p.data + 10, static_cast<std::uint16_t>(len));
        std::memset(p.data + 12, 0xAA, len);
        p.length = 12 + len;
    };
    // Pack 16 in 8192-byte slots would start at 16 * 8192 = 131072, right at the end of the block,
    // so even a 100-byte payload lands outside. Number 5 is below both 40 and 48, so those counts
    // show up only against the first pack's count. With pack 3 in place of pack 4 there are still
    // 47 arrivals, so counting them does not prove a frame complete.
    struct Case {
        const char* what;
        std::function<void(std::vector<vqnet::PackBuf>&)> change;
    } cases[] = {
        {"pack 16 in 8192-byte slots", [&](auto& v) { full_slot(v[16], 1, 8192); }},
        {"pack 46 in 8192-byte slots", [&](auto& v) { full_slot(v[46], 2, 8192); }},
        {"pack 16 in 8192-byte slots, short payload", [&](auto& v) { full_slot(v[16], 2, 100); }},
        {"pack 5 claims a larger count", [](auto& v) { vqnet::store_u16(v[5].data + 2, 48); }},
        {"pack 5 claims a smaller count", [](auto& v) { vqnet::store_u16(v[5].data + 2, 40); }},
        {"number past the count", [](auto& v) { vqnet::store_u16(v[9].data + 8, 47); }},
        {"a pack repeated in place of another", [](auto& v) { v[4] = v[3]; }},
        {"a pack repeated before the last", [](auto& v) { v.insert(v.begin() + 10, v[9]); }},
    };
    for (const Case& c : cases) {
        auto packs = Packs(f, 0);
        ASSERT_EQ(packs.size(), 47u);
        c.change(packs);
        vqnet::FrameBuf buf;
        EXPECT_EQ(Feed(buf, packs, true), 0) << c.what;
        EXPECT_TRUE(buf.key_wait) << c.what;
        EXPECT_LE(buf.capacity, 131072u) << c.what;
        const std::vector<std::uint8_t> next = Typed('I', 500, 8);
        EXPECT_EQ(Feed(buf, Packs(next), true, &next), 1) << c.what;
    }
    // A frame begun in 8192-byte slots takes no pack in 1400-byte slots either.
    const std::vector<std::uint8_t> big = Typed('I', 20000, 9);
    auto packs = Packs(big);
    packs[1].data[0] = 0;
    // 1000 bytes fit a 1400-byte slot, so the pack is sound by itself and fails only against the
    // slot size its frame began with.
    vqnet::store_u16(packs[1].data + 10, 1000);
    packs[1].length = 12 + 1000;
    vqnet::FrameBuf buf;
    EXPECT_EQ(Feed(buf, packs, true), 0);
    EXPECT_TRUE(buf.key_wait);
}
