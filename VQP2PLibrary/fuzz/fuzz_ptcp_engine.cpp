// Drives two pseudo-TCP engines with fuzzed operations: deliveries, drops, fuzzed and
// mutated datagrams, clock steps, sends, reads and closes. After every step each engine
// must keep its invariants: the advertised window equals the receive ring's free space,
// m_snd_una is not after m_snd_nxt, the retransmission time-out stays within 100-60,000
// ms, and the out-of-order data never outgrows the window.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "v1/ptcp/pseudo_tcp.h"

using vq_ptcp::PseudoTcp;

namespace {

class fuzz_clock final : public vq_ptcp::ptcp_clock {
public:
    uint32_t now_ms() override { return now; }
    uint32_t now = 0xfffff000u; // close to the wrap
};

class owner final : public vq_ptcp::IPseudoTcpNotify {
public:
    void OnTcpOpened() override {}
    void OnTcpReadReady() override {}
    void OnTcpWriteReady() override {}
    void OnTcpClosed() override {}
    void OnTcpClockChanged(uint32_t) override {}
    int TcpWritePacket(pj::shared_buffer& p) override {
        if (out.size() < 4096)
            out.emplace_back(p.data(), p.data() + p.size());
        return 0;
    }
    int TcpWritePacket(std::list<vq_ptcp::packet_buffer>&, bool) override { return 2; }
    void OnTcpNoData() override {}
    std::deque<std::vector<uint8_t>> out;
};

void check(const PseudoTcp& t) {
    if (t.adv_wnd() != t.rcv_free_space())
        std::abort();
    if (vq_ptcp::seq_before(t.snd_nxt(), t.snd_una()))
        std::abort();
    if (t.rx_rto() < 100 || t.rx_rto() > 60000)
        std::abort();
    if (t.ooo_bytes() > t.rcv_free_space())
        std::abort();
}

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz_clock clock;
    owner oa, ob;
    PseudoTcp a(&oa, 9, false, &clock), b(&ob, 9, false, &clock);
    for (PseudoTcp* t : {&a, &b}) {
        t->set_mtu(200 + 1200 * (size & 1));
        t->update_mtu();
    }
    a.Connect();
    std::vector<uint8_t> payload(65536, 0x5a), sink(70000);
    reader in{data, size};
    for (int step = 0; step < 20000 && in.n; ++step) {
        const uint8_t op = in.byte();
        PseudoTcp& t = (op & 0x80) ? b : a;
        PseudoTcp& peer = (op & 0x80) ? a : b;
        owner& from = (op & 0x80) ? oa : ob; // what the other side wrote, for t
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
                t.NotifyPacket(from.out.front().data(), from.out.front().size());
                from.out.pop_front();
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
        case 9: // send
            t.Send(payload.data(), in.u16() % 4000);
            break;
        case 10:
        case 11: // read
            t.Recv(sink.data(), std::size_t(in.u16()) * 2);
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
            peer.Recv(sink.data(), sink.size());
            break;
        }
        check(a);
        check(b);
    }
    return 0;
}
