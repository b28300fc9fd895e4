#pragma once
// Drives two pseudo-TCP engines of one generation with fuzzed operations: deliveries,
// drops, reorderings, clock steps, sends, reads and closes. After every step each engine
// must keep its invariants: the advertised window never exceeds the receive ring's free
// space, m_snd_una is not after m_snd_nxt, the retransmission time-out stays within
// 100-60,000 ms, and the out-of-order data never outgrows the window.
//
// Inputs whose size has bit 1 set are checked streams: every byte either side sends is
// the pattern byte of its stream offset, and every byte Recv returns must be the pattern
// byte of the offset it stands at. In place of mutated and made-up datagrams such inputs
// get forged segments of a peer that knows the stream: true bytes at any sequence number
// (overlapping, ahead, behind, outside the window), resets at any sequence number,
// control segments with junk payload, and any acknowledgement and window. None of them may
// make Recv return a byte that was not sent at that offset. A control segment's payload
// takes sequence space: one taken at the receiver's next expected byte is passed over, so
// the stream the reader gets lacks the true bytes of that range (and only those).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <utility>
#include <vector>

#include "core/ptcp/ptcp_clock.h"
#include "core/ptcp/ptcp_segment.h"

namespace ptcp_fuzz {

class fuzz_clock final : public vq_ptcp::ptcp_clock {
public:
    uint32_t now_ms() override { return now; }
    uint32_t now = 0xfffff000u; // close to the wrap
};

struct reader {
    const uint8_t* p;
    std::size_t n;
    uint8_t byte() {
        if (!n)
            return 0;
        --n;
        return *p++;
    }
    uint16_t u16() { return uint16_t(byte() | (byte() << 8)); }
};

// The byte at `offset` of the stream sent by side `side` (0 or 1): it changes with every
// offset and differs between the sides, so a shifted, repeated or foreign byte shows.
inline uint8_t pattern(int side, uint64_t offset) {
    const uint64_t x = offset * 0x9e3779b97f4a7c15ull + uint64_t(side) * 0x5a5a5a5aull;
    return uint8_t(x >> 29);
}

// What one side's notify object collected, and what the checked stream knows of it.
struct wire {
    std::deque<std::vector<uint8_t>> out;
    bool base_known = false;
    uint32_t base_seq = 0; // the sequence number of stream offset 0
    void took(const uint8_t* p, std::size_t n) {
        if (!base_known) {
            vq_ptcp::segment s;
            if (vq_ptcp::parse_segment(p, n, s) == vq_ptcp::parse_result::ok && s.len > 0 &&
                !(s.flags & (vq_ptcp::FLAG_CTL | vq_ptcp::FLAG_RST))) {
                // The first data a side ever sends is the start of its stream.
                base_known = true;
                base_seq = s.seq;
            }
        }
        if (out.size() < 4096)
            out.emplace_back(p, p + n);
    }
};

struct stream_side {
    uint64_t sent = 0;     // bytes Send accepted
    uint64_t received = 0; // the stream offset of the next byte Recv returns
    // Ranges of the peer's stream (offset, length) that a control payload took the place
    // of at this side's next expected byte, in stream order: the reader passes over them.
    std::deque<std::pair<uint64_t, uint32_t>> passed_over;
    // Moves the read offset over a range passed over that starts there.
    void pass_over() {
        while (!passed_over.empty() && passed_over.front().first <= received) {
            if (passed_over.front().first == received)
                received += passed_over.front().second;
            passed_over.pop_front();
        }
    }
};

// `Engine` is one generation's PseudoTcp; `make(side)` builds side 0 or 1 with its
// notify object writing into the `wire` of that side; `equal_window` says whether the
// generation announces exactly its free space (one that reopens its window by steps after
// a read announces less).
template <typename Engine, typename Make>
int drive(const uint8_t* data, std::size_t size, fuzz_clock& clock, wire (&wires)[2], Make make,
          bool equal_window) {
    Engine a = make(0), b = make(1);
    Engine* sides[2] = {&a, &b};
    const bool checked = size & 2;
    for (Engine* t : sides) {
        t->set_mtu(200 + 1200 * (size & 1));
        t->update_mtu();
    }
    a.Connect();
    stream_side streams[2];
    std::vector<uint8_t> scratch, sink(70000);
    reader in{data, size};

    auto invariants = [equal_window](const Engine& t) {
        if (equal_window ? t.adv_wnd() != t.rcv_free_space() : t.adv_wnd() > t.rcv_free_space())
            std::abort();
        if (vq_ptcp::seq_before(t.snd_nxt(), t.snd_una()))
            std::abort();
        if (t.rx_rto() < 100 || t.rx_rto() > 60000)
            std::abort();
        if (t.ooo_bytes() > t.rcv_free_space())
            std::abort();
    };
    // As an owner writes: a segment's worth at a time, until the engine takes no more.
    auto send = [&](int side, std::size_t len) {
        Engine& t = *sides[side];
        while (len > 0 && t.mss() > 0) {
            const std::size_t chunk = std::min<std::size_t>(len, t.mss());
            scratch.resize(chunk);
            for (std::size_t i = 0; i < chunk; ++i)
                scratch[i] = pattern(side, streams[side].sent + i);
            const int n = t.Send(scratch.data(), chunk);
            if (n <= 0)
                break;
            streams[side].sent += uint64_t(n);
            len -= std::size_t(n);
        }
    };
    auto recv = [&](int side, std::size_t len) {
        const int n = sides[side]->Recv(sink.data(), len);
        if (n <= 0)
            return;
        stream_side& s = streams[side];
        for (int i = 0; i < n; ++i) {
            s.pass_over();
            if (checked && sink[std::size_t(i)] != pattern(1 - side, s.received))
                std::abort(); // a byte that was not sent at this offset
            ++s.received;
        }
    };
    // A segment from side `from` to side `to` that a peer knowing the stream could forge.
    auto forge = [&](int from, int to) {
        const wire& w = wires[from];
        if (!w.base_known)
            return;
        const Engine& rx = *sides[to];
        const uint8_t kind = in.byte();
        const int32_t shift = int32_t(in.u16()) - 32768;
        // Around the receiver's next expected byte, or anywhere in the sequence space.
        uint32_t seq = rx.rcv_nxt() + uint32_t(shift);
        if (kind & 0x80) {
            const uint32_t high = in.u16();
            seq = high << 16 | in.u16();
        }
        uint32_t len = in.u16() % 1400;
        // Before the stream's first byte lies the connect exchange, where a side that was
        // sent the connect again answers with connect segments of its own: a data byte
        // forged there would also stand where no stream byte was sent. Such a segment
        // keeps only its bytes from the stream's start on.
        const int32_t before_start = int32_t(w.base_seq - seq);
        if (before_start > 0) {
            const uint32_t cut = std::min<uint32_t>(len, uint32_t(before_start));
            seq += cut;
            len -= cut;
        }
        vq_ptcp::segment s;
        s.conv = 9;
        s.seq = seq;
        s.flags = uint8_t(((kind & 1) ? vq_ptcp::FLAG_RST : 0) | ((kind & 2) ? vq_ptcp::FLAG_CTL : 0) |
                          ((kind & 4) ? vq_ptcp::FLAG_RTX : 0));
        s.ack = (kind & 8) ? rx.snd_una() + uint32_t(in.u16()) - 0x8000u : rx.snd_una();
        s.wnd = in.u16();
        s.tsval = clock.now;
        s.tsecr = clock.now - in.byte();
        scratch.assign(vq_ptcp::HEADER_SIZE + len, 0);
        vq_ptcp::write_header(scratch.data(), s);
        const bool ctl = s.flags & vq_ptcp::FLAG_CTL;
        for (uint32_t i = 0; i < len; ++i) {
            // Data is the true byte of its offset, wherever that lies. Control payload is
            // junk that differs from the true byte at every offset, so none of it may reach
            // the stream; it mostly starts with the connect code (0), which a generation
            // with a connect exchange takes in established too.
            const uint8_t truth = pattern(from, uint64_t(uint32_t(seq + i - w.base_seq)));
            scratch[vq_ptcp::HEADER_SIZE + i] = !ctl ? truth : (i == 0 && !(kind & 0x10)) ? 0 : uint8_t(~truth);
        }
        const uint32_t next_before = rx.rcv_nxt();
        sides[to]->NotifyPacket(scratch.data(), scratch.size());
        // A control payload taken at the next expected byte moved it on past its length:
        // the reader passes over that range of the stream.
        if (ctl && len > 0 && seq == next_before && uint32_t(rx.rcv_nxt() - next_before) >= len)
            streams[to].passed_over.emplace_back(uint64_t(uint32_t(seq - w.base_seq)), len);
    };

    for (int step = 0; step < 20000 && in.n; ++step) {
        const uint8_t op = in.byte();
        const int ti = (op & 0x80) ? 1 : 0;
        Engine& t = *sides[ti];
        wire& from = wires[1 - ti]; // what the other side wrote, for t
        switch (op & 0x0f) {
        case 0: // clock step
            clock.now += uint32_t(in.byte()) * (in.byte() & 0x0f ? 7u : 997u);
            break;
        case 1: { // the owner's timer for t
            int32_t timeout = 0;
            t.clock_check(clock.now, timeout);
            if (timeout > 0)
                clock.now += uint32_t(timeout);
            t.NotifyClock(clock.now);
            break;
        }
        case 2: // deliver the peer's oldest segment
        case 3:
            if (!from.out.empty()) {
                const std::vector<uint8_t> seg = std::move(from.out.front());
                from.out.pop_front();
                t.NotifyPacket(seg.data(), seg.size());
            }
            break;
        case 4: // lose it
            if (!from.out.empty())
                from.out.pop_front();
            break;
        case 5: // duplicate or reorder
            if (from.out.size() >= 2)
                std::swap(from.out[0], from.out[1]);
            else if (!from.out.empty())
                t.NotifyPacket(from.out.front().data(), from.out.front().size());
            break;
        case 6: { // a mutated copy
            if (checked) {
                forge(1 - ti, ti);
                break;
            }
            if (from.out.empty())
                break;
            std::vector<uint8_t> m = from.out.front();
            const int flips = in.byte() & 7;
            for (int i = 0; i < flips && !m.empty(); ++i)
                m[in.u16() % m.size()] ^= in.byte();
            t.NotifyPacket(m.data(), m.size());
            break;
        }
        case 7: { // a datagram made of fuzz bytes, its conversation id mostly right
            if (checked) {
                forge(1 - ti, ti);
                break;
            }
            std::size_t len = in.u16() % 1500;
            len = len > in.n ? in.n : len;
            std::vector<uint8_t> d(in.p, in.p + len);
            in.p += len;
            in.n -= len;
            if (d.size() >= 4 && (op & 0x40)) {
                d[0] = d[1] = d[2] = 0;
                d[3] = 9;
            }
            t.NotifyPacket(d.data(), d.size());
            break;
        }
        case 8:
        case 9:
            send(ti, in.u16() % 4000);
            break;
        case 10:
        case 11:
            recv(ti, std::size_t(in.u16()) * 2);
            break;
        case 12:
            if ((op & 0x70) == 0x70)
                t.Close(op & 0x80);
            break;
        case 13: // hundreds of copies of one segment
            if (!from.out.empty())
                for (int i = 0; i < 200; ++i)
                    t.NotifyPacket(from.out.front().data(), from.out.front().size());
            break;
        default:
            recv(1 - ti, sink.size());
            break;
        }
        invariants(a);
        invariants(b);
    }
    return 0;
}

} // namespace ptcp_fuzz
