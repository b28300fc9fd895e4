// Drives a pseudo-TCP multiplexer with fuzzed batches (segments of live conversations,
// of unknown ones, opening segments, cut and random segments) interleaved with clock
// steps, opens, sends, reads, closes and stops, on a virtual clock. The multiplexer must
// never hold more than 1,024 passively opened conversations, and the owner's callbacks
// must never run inside a call into it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "core/ptcp/ptcp_segment.h"
#include "fuzz/ptcp_fuzz_loop.h"
#include "v1/ptcp/ptcp_io.h"

namespace {

using vq_ptcp_fuzz::fuzz_loop;
using vq_ptcp_fuzz::reader;

// Sends take a length modulo the array size, so 0 to 4095 bytes are read and never the whole
// array.
const uint8_t kSendBytes[4096] = {1};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    reader in{data, size};
    auto loop = std::make_shared<fuzz_loop>();
    // Nonzero while the harness is inside a call into the multiplexer. Both owner callbacks abort
    // on it, so they may run only from the loop, when the clock steps.
    int depth = 0;
    uint64_t sent = 0;
    const uint8_t setup = in.u8();
    // The result lies between 20 and 1519: a drawn value of 1500 wraps to 20.
    const uint16_t mtu = uint16_t(20 + (in.u16() % 1500));
    auto io = std::make_shared<vq_ptcp::ptcp_io>(
        loop, mtu,
        [&depth](uint32_t, vq_ptcp::ptcp_state) {
            if (depth)
                std::abort();
        },
        [&depth](uint32_t) {
            if (depth)
                std::abort();
        },
        setup & 1, uint16_t((setup >> 1) & 7), false);
    io->set_logger([](const std::string&) {});
    // Completion is posted instead of called here, because this callback can itself run inside the
    // multiplexer and a direct call would re-enter it. Every send is reported as successful.
    io->set_send_cb([&sent, &loop](pj::shared_buffer&, vq_ptcp::send_done_fn done) {
        ++sent;
        if (done)
            loop->post([done]() { done(true); });
    });

    // Owns the bytes of a batch. The segment list is built from pointers into these vectors, so it
    // is made only once storage has stopped growing and is handed over before the next clear.
    std::vector<std::vector<uint8_t>> storage;
    for (int op = 0; op < 2000 && in.n; ++op) {
        const uint8_t code = in.u8();
        // Taken afresh for each operation, so live() picks among the conversations that exist now,
        // or draws an arbitrary id when there are none.
        const std::vector<uint32_t> ids = io->ids();
        auto live = [&]() -> uint32_t { return ids.empty() ? in.u32() : ids[in.u16() % ids.size()]; };
        ++depth;
        switch (code % 8) {
        case 0:
        case 1: { // a batch
            storage.clear();
            const int count = 1 + in.u8() % 64;
            for (int i = 0; i < count; ++i) {
                // Kind 0 aims at a live conversation, 1 at an arbitrary id, 2 has zero sequence
                // and acknowledgement, 3 is cut below the header size, and 4 is overwritten with
                // input bytes.
                const uint8_t kind = in.u8() % 5;
                vq_ptcp::segment s;
                s.conv = kind == 1 ? in.u32() : live();
                s.seq = kind == 2 ? 0 : in.u32();
                s.ack = kind == 2 ? 0 : in.u32();
                s.flags = in.u8();
                s.wnd = in.u16();
                s.tsval = loop->clock().now_ms() - in.u8();
                s.tsecr = in.u32();
                std::size_t len = vq_ptcp::HEADER_SIZE + in.u16() % 1500;
                std::vector<uint8_t> b(len, 0x33);
                vq_ptcp::write_header(b.data(), s);
                if (kind == 3)
                    b.resize(in.u8() % vq_ptcp::HEADER_SIZE); // cut
                if (kind == 4)
                    for (auto& x : b)
                        x = in.u8();
                storage.push_back(std::move(b));
            }
            // A flood of opening segments now and then.
            if ((code & 0xf0) == 0xf0)
                for (uint32_t c = 0; c < 300; ++c) {
                    vq_ptcp::segment s;
                    // The odd multiplier gives each c a different product, so ids still spread
                    // when the input repeats a value. Four such floods offer 1200 segments, more
                    // than the passive limit.
                    s.conv = in.u32() ^ (c * 2654435761u);
                    std::vector<uint8_t> b(vq_ptcp::HEADER_SIZE + 1, 0x44);
                    vq_ptcp::write_header(b.data(), s);
                    storage.push_back(std::move(b));
                }
            vq_ptcp::segment_list list;
            for (const auto& b : storage)
                list.emplace_back(b.data(), b.size());
            io->notify_packet(list);
            break;
        }
        case 2:
            // The clock step is where callbacks are allowed, so the depth returns to zero around
            // it.
            --depth;
            loop->step(in.u16() % 5000);
            ++depth;
            break;
        case 3:
            io->new_ptcp(in.u8() & 1 ? 0 : in.u32());
            break;
        case 4:
            io->close_ptcp(live(), in.u8() & 1);
            break;
        case 5:
            io->send(live(), kSendBytes, in.u16() % sizeof kSendBytes);
            break;
        case 6: {
            uint8_t buf[2048];
            io->get_data(live(), buf, in.u16() % sizeof buf);
            break;
        }
        case 7:
            // About one draw in eight stops the multiplexer. The loop carries on, so later
            // operations also hit a stopped one.
            if ((in.u8() & 7) == 0)
                io->stop(in.u8() & 1);
            break;
        }
        --depth;
        if (io->passive_count() > vq_ptcp::ptcp_io::MAX_PASSIVE)
            std::abort();
        if (io->size() > vq_ptcp::ptcp_io::MAX_CONVERSATIONS + vq_ptcp::ptcp_io::MAX_PASSIVE)
            std::abort();
    }
    loop->step(1000);
    // The reference is dropped between two clock steps, so work still scheduled in the loop comes
    // due after the owner has let go.
    io.reset();
    loop->step(70000);
    loop->clear();
    return 0;
}
