// Drives a first-generation pseudo-TCP multiplexer (and through it its engines) with
// fuzzed batches on a virtual clock: segments of live and unknown conversations, connect
// segments with arbitrary option lists, floods of connects for distinct ids, cut and
// random segments, interleaved with clock steps, opens, connects, sends, reads, closes and
// stops. At most 1,024 conversations may be open passively, and the owner's callbacks
// never run inside a call into the multiplexer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/ptcp/ptcp_segment.h"
#include "fuzz/ptcp_fuzz_loop.h"
#include "v0/ptcp/ptcp_io.h"

namespace {

using vq_ptcp_fuzz::fuzz_loop;
using vq_ptcp_fuzz::reader;

// Send lengths are taken modulo this size, so they run from 0 to 8191.
const uint8_t kSendBytes[8192] = {1};

// Builds a control segment whose byte after the header stays 0, followed by the options. About
// half the time there are exactly three option bytes, otherwise 0 to 39.
std::vector<uint8_t> connect_segment(reader& in, uint32_t conv) {
    vq_ptcp::segment s;
    s.conv = conv;
    s.flags = uint8_t(vq_ptcp::FLAG_CTL | (in.u8() & 0x40));
    s.wnd = in.u16();
    const std::size_t options = in.u8() & 1 ? 3 : in.u8() % 40;
    std::vector<uint8_t> b(vq_ptcp::HEADER_SIZE + 1 + options, 0);
    vq_ptcp::write_header(b.data(), s);
    if (options == 3) {
        // The fixed positions from 25 on assume a 24-byte header plus the zero byte. With three
        // options the vector holds 28 bytes, so index 27 is the last one. This branch also takes a
        // random length that happens to be 3.
        b[25] = 3;
        b[26] = 1;
        b[27] = in.u8();
    } else {
        for (std::size_t i = 0; i < options; ++i)
            b[25 + i] = in.u8();
    }
    return b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    reader in{data, size};
    auto loop = std::make_shared<fuzz_loop>();
    int depth = 0;
    const uint8_t setup = in.u8();
    const uint16_t mtu = uint16_t(20 + (in.u16() % 1500));
    // Filled by the state callback when a conversation opens and never trimmed, so live() may also
    // return conversations that have closed since, which tests calls on stale ids.
    std::vector<uint32_t> ids;
    auto io = std::make_shared<vq_ptcp_v0::ptcp_io>(
        loop, mtu,
        [&loop](pj::shared_buffer&, vq_ptcp_v0::send_done_fn done, bool) {
            // Posting the completion keeps it out of the send callback, which may be running
            // inside the multiplexer.
            if (done)
                loop->post([done]() { done(true); });
        },
        [&depth, &ids](uint32_t conv, vq_ptcp_v0::ptcp_state s) {
            // The depth is nonzero during direct calls, so a state change delivered from within
            // one aborts.
            if (depth)
                std::abort();
            if (s == vq_ptcp_v0::ptcp_state::OPENED)
                ids.push_back(conv);
        },
        setup & 1, uint16_t((setup >> 1) & 7));
    io->set_logger([](const std::string&) {});

    std::vector<std::vector<uint8_t>> storage;
    for (int op = 0; op < 2000 && in.n; ++op) {
        const uint8_t code = in.u8();
        // Before anything has opened, ids come from 0 to 63, the same small range new_ptcp draws
        // from below, so that operations have a good chance of meeting on one conversation.
        auto live = [&]() -> uint32_t { return ids.empty() ? in.u32() % 64 : ids[in.u16() % ids.size()]; };
        ++depth;
        switch (code % 9) {
        case 0:
        case 1: { // a batch
            storage.clear();
            const int count = 1 + in.u8() % 64;
            for (int i = 0; i < count; ++i) {
                const uint8_t kind = in.u8() % 6;
                if (kind == 5) {
                    // About half the connects go to an id from live(), the others to an arbitrary
                    // one.
                    storage.push_back(connect_segment(in, in.u8() & 1 ? live() : in.u32()));
                    continue;
                }
                vq_ptcp::segment s;
                s.conv = kind == 1 ? in.u32() : live();
                s.seq = kind == 2 ? 0 : in.u32();
                s.ack = kind == 2 ? 0 : in.u32();
                s.flags = in.u8();
                s.wnd = in.u16();
                s.tsval = loop->clock().now_ms() - in.u8();
                // About half the echoed timestamps lie 0 to 65535 ahead of the clock, a time not
                // yet reached; the rest are arbitrary.
                s.tsecr = in.u8() & 1 ? loop->clock().now_ms() + in.u16() : in.u32();
                std::vector<uint8_t> b(vq_ptcp::HEADER_SIZE + in.u16() % 1500, 0x33);
                vq_ptcp::write_header(b.data(), s);
                if (kind == 3)
                    b.resize(in.u8() % vq_ptcp::HEADER_SIZE); // cut
                if (kind == 4)
                    for (auto& x : b)
                        x = in.u8();
                storage.push_back(std::move(b));
            }
            // A flood of connects for distinct ids now and then.
            if ((code & 0xf0) == 0xf0) {
                // Only codes 243, 244, 252 and 253 get here, having both the high bits and a
                // remainder of 0 or 1 by nine. The odd multiplier makes all 3000 ids distinct, so
                // a single batch offers far more connects than the passive limit of 1,024.
                const uint32_t base = in.u32();
                for (uint32_t c = 0; c < 3000; ++c)
                    storage.push_back(connect_segment(in, base + c * 2654435761u));
            }
            // Built after storage is complete, since growing the outer vector or changing a
            // segment could invalidate the pointers taken here.
            vq_ptcp_v0::segment_list list;
            for (const auto& b : storage)
                list.emplace_back(b.data(), b.size());
            io->notify_packet(list);
            break;
        }
        case 2:
            // Callbacks are legal while the clock runs, so the depth is lowered for the step and
            // raised again to balance the decrement after the switch.
            --depth;
            loop->step(in.u16() % 5000);
            ++depth;
            break;
        case 3: {
            // The signed 64-bit result can hold every 32-bit id as well as values that are not
            // ids, so only positive ones are used. Three in four of those connect at once; the
            // others stay unconnected unless a later operation picks them.
            const int64_t id = io->new_ptcp(in.u8() & 1 ? 0 : in.u32() % 64);
            if (id > 0 && (in.u8() & 3))
                io->connect(uint32_t(id));
            break;
        }
        case 4:
            io->connect(live());
            break;
        case 5:
            io->close_ptcp(live(), in.u8() & 1);
            break;
        case 6:
            io->send(live(), kSendBytes, in.u16() % sizeof kSendBytes);
            break;
        case 7: {
            uint8_t buf[2048];
            io->get_data(live(), buf, in.u16() % sizeof buf);
            break;
        }
        case 8:
            // Stopping is kept rare, about one draw in eight, so most of the run works on an
            // active multiplexer.
            if ((in.u8() & 7) == 0)
                io->stop(in.u8() & 1);
            break;
        }
        --depth;
        // Checked after every operation, so a limit exceeded only for a moment between two
        // operations is still caught. The second test bounds passive and other conversations
        // together.
        if (io->passive_count() > vq_ptcp_v0::ptcp_io::MAX_PASSIVE)
            std::abort();
        if (io->size() > vq_ptcp_v0::ptcp_io::MAX_CONVERSATIONS + vq_ptcp_v0::ptcp_io::MAX_PASSIVE)
            std::abort();
    }
    // One step with the multiplexer alive, then a long one after the reference is gone, gives
    // leftover timers and completions the chance to run without their owner before the loop is
    // cleared.
    loop->step(1000);
    io.reset();
    loop->step(70000);
    loop->clear();
    return 0;
}
